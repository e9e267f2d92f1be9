#include "nn/layers/Gru.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "nn/layers/ElementOps.h"
#include "nn/layers/VectorMath.h"

namespace BasecallCore {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

constexpr std::int64_t RoundUp8(std::int64_t n)
{
    return 8 * ((n + 7) / 8);
}

int CheckedGateWidth(int insize, int size, bool residual)
{
    if (size < 0 || insize < 0) {
        throw std::runtime_error("Negative layer parameter dimension: GRU layer " + std::to_string(insize) +
                                 " x " + std::to_string(size));
    }
    // The residual connection adds the input row to the output row.
    if (residual && insize != size) {
        throw std::runtime_error("Residual GRU layer needs equal input and output sizes, got insize " +
                                 std::to_string(insize) + " and size " + std::to_string(size));
    }
    // Every column count of the layer must stay a valid int.
    if (static_cast<std::int64_t>(size) * 3 + 8 > std::numeric_limits<int>::max()) {
        throw std::runtime_error("GRU layer too large: size " + std::to_string(size));
    }
    return static_cast<int>(RoundUp8(2 * static_cast<std::int64_t>(size)));
}

}  // namespace

Gru::Gru(int insize, int size, const GruParams& params, bool reverse, bool gruMod, bool residual)
    : CblasLayer(insize, size),
      gateWidth(CheckedGateWidth(insize, size, residual)),
      iW(AllocateMatrix(iwBuffer_, insize, gateWidth + size)),
      sW(AllocateMatrix(swBuffer_, size, 2 * size)),
      sW2(AllocateMatrix(sw2Buffer_, size, size)),
      b(AllocateVector(bBuffer_, gateWidth + size)),
      forward(!reverse),
      gruMod(gruMod),
      residual(residual)
{
    const int S = size;
    const int G = gateWidth;
    CopyMatrix(params[0].iW, ColumnBlock(iW, 0, S));
    CopyMatrix(params[1].iW, ColumnBlock(iW, S, S));
    CopyMatrix(params[2].iW, ColumnBlock(iW, G, S));
    CopyMatrix(params[0].sW, ColumnBlock(sW, 0, S));
    CopyMatrix(params[1].sW, ColumnBlock(sW, S, S));
    CopyMatrix(params[2].sW, sW2);
    CopyVector(params[0].b, b.Slice(0, S));
    CopyVector(params[1].b, b.Slice(S, S));
    CopyVector(params[2].b, b.Slice(G, S));
}

std::uint64_t Gru::WorkspaceSize(int rows) const
{
    const std::uint64_t L = RoundUp8(size);
    const std::uint64_t rowStride = gateWidth + L;
    return 2 * L + (rows > 0 ? static_cast<std::uint64_t>(rows) : 0) * rowStride;
}

void Gru::Forward(const MatView<float>& in, MatView<float>& out, float* workspace) const
{
    const std::uint64_t T = in.rows();
    const int S = size;
    const int G = gateWidth;
    const std::int64_t L = RoundUp8(S);
    const std::int64_t rowStride = G + L;
    if (workspace == nullptr) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
    float* h = workspace;
    float* scratch = workspace + L;
    float* projections = workspace + 2 * L;

    // Input part of every step at once: P = in . iW + b, one row per input
    // row. It does not depend on the hidden state.
    const MatView<float> P(projections, T, static_cast<std::uint64_t>(G + S), rowStride, 1);
    matrixMultiply(in, iW, P);
    for (std::uint64_t t = 0; t < T; ++t) {
        float* g = projections + t * rowStride;
        VectorMath::Add(G + S, g, b.data(), g);
    }

    std::memset(h, 0, sizeof(float) * S);
    const int ldS = static_cast<int>(sW.row_stride());
    const int ldS2 = static_cast<int>(sW2.row_stride());
    for (std::uint64_t t = 0; t < T; ++t) {
        const std::uint64_t nIn = forward ? t : T - 1 - t;
        float* g = projections + nIn * rowStride;
        float* r = g;
        float* z = g + S;
        float* c = g + G;

        // Gate recurrence, then both gates squashed together.
        VectorMath::Sgemv(true, S, 2 * S, 1.0f, sW.data(), ldS, h, 1, 1.0f, g, 1);
        VectorMath::Sigmoid(2 * S, g, g);

        if (gruMod) {
            VectorMath::Sgemv(true, S, S, 1.0f, sW2.data(), ldS2, h, 1, 0.0f, scratch, 1);
            for (int j = 0; j < S; ++j) {
                c[j] += scratch[j] * r[j];
            }
        } else {
            VectorMath::Mul(S, r, h, r);
            VectorMath::Sgemv(true, S, S, 1.0f, sW2.data(), ldS2, r, 1, 1.0f, c, 1);
        }
        VectorMath::Tanh(S, c, c);
        for (int j = 0; j < S; ++j) {
            h[j] = z[j] * (h[j] - c[j]) + c[j];
        }

        const std::int64_t nOut = forward ? static_cast<std::int64_t>(t)
                                          : static_cast<std::int64_t>(out.rows()) - 1 - static_cast<std::int64_t>(t);
        VecView<float> outRow = out.row(static_cast<std::uint64_t>(nOut));
        outRow.Resize(static_cast<std::uint64_t>(S));
        if (residual) {
            const VecView<float> x = in.row(nIn);
            for (int j = 0; j < S; ++j) {
                outRow[j] = h[j] + x[j];
            }
        } else if (outRow.stride() == 1) {
            std::memcpy(outRow.data(), h, sizeof(float) * S);
        } else {
            for (int j = 0; j < S; ++j) {
                outRow[j] = h[j];
            }
        }
    }
}

}  // namespace BasecallCore
