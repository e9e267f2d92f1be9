#include "nn/layers/Lstm.h"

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

int CheckedBlocksWidth(int insize, int size)
{
    if (size < 0 || insize < 0) {
        throw std::runtime_error("Negative layer parameter dimension: LSTM layer " + std::to_string(insize) +
                                 " x " + std::to_string(size));
    }
    if (static_cast<std::int64_t>(size) * 4 + 8 > std::numeric_limits<int>::max()) {
        throw std::runtime_error("LSTM layer too large: size " + std::to_string(size));
    }
    return 4 * size;
}

}  // namespace

Lstm::Lstm(int insize, int size, const LstmParams& params, bool reverse)
    : CblasLayer(insize, size),
      iW(AllocateMatrix(iwBuffer_, insize, CheckedBlocksWidth(insize, size))),
      sW(AllocateMatrix(swBuffer_, size, 4 * size)),
      b(AllocateVector(bBuffer_, 4 * size)),
      pIn(AllocateVector(pInBuffer_, size)),
      pForget(AllocateVector(pForgetBuffer_, size)),
      pOut(AllocateVector(pOutBuffer_, size)),
      forward(!reverse)
{
    // Block k of the stored arrays comes from this entry of params.
    constexpr int kEntryOfBlock[4] = {3, 1, 0, 2};
    const int S = size;
    for (int k = 0; k < 4; ++k) {
        const GateParams& gate = params[kEntryOfBlock[k]];
        CopyMatrix(gate.iW, ColumnBlock(iW, k * S, S));
        CopyMatrix(gate.sW, ColumnBlock(sW, k * S, S));
        CopyVector(gate.b, b.Slice(static_cast<std::uint64_t>(k) * S, S));
    }
    CopyVector(params[1].p, pIn);
    CopyVector(params[0].p, pForget);
    CopyVector(params[2].p, pOut);
}

std::uint64_t Lstm::WorkspaceSize(int rows) const
{
    const std::uint64_t L = RoundUp8(size);
    const std::uint64_t rowStride = RoundUp8(4 * static_cast<std::int64_t>(size));
    return 2 * L + (rows > 0 ? static_cast<std::uint64_t>(rows) : 0) * rowStride;
}

void Lstm::Forward(const MatView<float>& in, MatView<float>& out, float* workspace) const
{
    const std::uint64_t T = in.rows();
    const int S = size;
    const std::int64_t L = RoundUp8(S);
    const std::int64_t rowStride = RoundUp8(4 * static_cast<std::int64_t>(S));
    if (workspace == nullptr) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
    float* c = workspace;
    float* h = workspace + L;
    float* projections = workspace + 2 * L;

    // Input part of every step at once: P = in . iW + b.
    const MatView<float> P(projections, T, static_cast<std::uint64_t>(4 * S), rowStride, 1);
    matrixMultiply(in, iW, P);
    for (std::uint64_t t = 0; t < T; ++t) {
        float* a = projections + t * rowStride;
        VectorMath::Add(4 * S, a, b.data(), a);
    }

    std::memset(c, 0, sizeof(float) * S);
    std::memset(h, 0, sizeof(float) * S);
    const float* peepIn = pIn.data();
    const float* peepForget = pForget.data();
    const float* peepOut = pOut.data();
    const int ld = static_cast<int>(sW.row_stride());
    for (std::uint64_t t = 0; t < T; ++t) {
        const std::uint64_t nIn = forward ? t : T - 1 - t;
        float* a = projections + nIn * rowStride;
        float* cell = a;          // block 0: candidate, later tanh(c')
        float* inGate = a + S;    // block 1
        float* forget = a + 2 * S;  // block 2
        float* outGate = a + 3 * S;  // block 3

        VectorMath::Sgemv(true, S, 4 * S, 1.0f, sW.data(), ld, h, 1, 1.0f, a, 1);

        // Input and forget gates see the previous cell state; they lie side
        // by side, so one call squashes both.
        for (int j = 0; j < S; ++j) {
            inGate[j] += peepIn[j] * c[j];
            forget[j] += peepForget[j] * c[j];
        }
        VectorMath::Sigmoid(2 * S, inGate, inGate);
        VectorMath::Tanh(S, cell, cell);
        for (int j = 0; j < S; ++j) {
            c[j] *= forget[j];
            c[j] += cell[j] * inGate[j];
        }
        VectorMath::Tanh(S, c, cell);
        // The output gate's peephole sees the new cell state.
        for (int j = 0; j < S; ++j) {
            outGate[j] += peepOut[j] * c[j];
        }
        VectorMath::Sigmoid(S, outGate, outGate);
        for (int j = 0; j < S; ++j) {
            h[j] = cell[j] * outGate[j];
        }

        const std::int64_t nOut = forward ? static_cast<std::int64_t>(t)
                                          : static_cast<std::int64_t>(out.rows()) - 1 - static_cast<std::int64_t>(t);
        VecView<float> outRow = out.row(static_cast<std::uint64_t>(nOut));
        outRow.Resize(static_cast<std::uint64_t>(S));
        if (outRow.stride() == 1) {
            std::memcpy(outRow.data(), h, sizeof(float) * S);
        } else {
            for (int j = 0; j < S; ++j) {
                outRow[j] = h[j];
            }
        }
    }
}

}  // namespace BasecallCore
