#include "nn/layers/Gru.h"

#include <algorithm>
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

constexpr std::int64_t RoundUp8(std::int64_t n) { return 8 * ((n + 7) / 8); }

// Steps whose input projections a batch computes at once: long enough for
// an efficient product, short enough that the projections of a whole batch
// stay small and in cache.
constexpr int kBatchBlock = 64;

int CheckedGateWidth(int insize, int size, bool residual) {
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

// Writes one step's hidden state `h` (S values) to its output row; a
// residual layer adds the input row the step read.
inline void StoreStep(VecView<float> outRow, const float* h, int S, bool residual, const MatView<float>& in,
                      std::uint64_t nIn) {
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

}  // namespace

Gru::Gru(int insize, int size, const GruParams& params, bool reverse, bool gruMod, bool residual)
    : CblasLayer(insize, size),
      gateWidth(CheckedGateWidth(insize, size, residual)),
      iW(AllocateMatrix(iwBuffer_, insize, gateWidth + size)),
      sW(AllocateMatrix(swBuffer_, size, 2 * size)),
      sW2(AllocateMatrix(sw2Buffer_, size, size)),
      sWAll(AllocateMatrix(swAllBuffer_, size, gateWidth + size)),
      b(AllocateVector(bBuffer_, gateWidth + size)),
      forward(!reverse),
      gruMod(gruMod),
      residual(residual) {
    const int S = size;
    const int G = gateWidth;
    CopyMatrix(params[0].iW, ColumnBlock(iW, 0, S));
    CopyMatrix(params[1].iW, ColumnBlock(iW, S, S));
    CopyMatrix(params[2].iW, ColumnBlock(iW, G, S));
    CopyMatrix(params[0].sW, ColumnBlock(sW, 0, S));
    CopyMatrix(params[1].sW, ColumnBlock(sW, S, S));
    CopyMatrix(params[2].sW, sW2);
    CopyMatrix(params[0].sW, ColumnBlock(sWAll, 0, S));
    CopyMatrix(params[1].sW, ColumnBlock(sWAll, S, S));
    CopyMatrix(params[2].sW, ColumnBlock(sWAll, G, S));
    CopyVector(params[0].b, b.Slice(0, S));
    CopyVector(params[1].b, b.Slice(S, S));
    CopyVector(params[2].b, b.Slice(G, S));
}

std::uint64_t Gru::WorkspaceSize(int rows) const {
    const std::uint64_t L = RoundUp8(size);
    const std::uint64_t rowStride = gateWidth + L;
    return 2 * L + (rows > 0 ? static_cast<std::uint64_t>(rows) : 0) * rowStride;
}

std::uint64_t Gru::BatchWorkspaceSize(int rows, int count) const {
    const std::uint64_t n = count > 0 ? static_cast<std::uint64_t>(count) : 0;
    const std::uint64_t L = RoundUp8(size);
    const std::uint64_t rowStride = gateWidth + L;
    // Per chunk: hidden state, recurrent products, reset-scaled state; then
    // the projections of every chunk's rows.
    return n * (L + rowStride + L) +
           n * static_cast<std::uint64_t>(std::min(std::max(rows, 0), kBatchBlock)) * rowStride;
}

void Gru::ForwardBatch(const MatView<float>* in, MatView<float>* out, int count, float* workspace) const {
    // A batch of one chunk takes the matrix-product path too: a chunk's
    // outputs must not depend on how many chunks happened to share its batch
    // (the matrix-vector path rounds differently), or two runs of the same
    // reads could differ.
    if (count < 1) {
        return;
    }
    if (workspace == nullptr) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
    const int S = size;
    const int G = gateWidth;
    const std::int64_t L = RoundUp8(S);
    const std::int64_t rowStride = G + L;
    const std::uint64_t longest = in[0].rows();
    // Rows of each chunk's projection block; no more than the longest chunk
    // has, as the workspace was sized.
    const int block = static_cast<int>(std::min<std::uint64_t>(longest, kBatchBlock));
    checkBatchChunks(in, out, count, S, "Batched GRU chunks must come longest first.",
                     "Size mismatch error in Gru::ForwardBatch() function.");
    const std::uint64_t n = static_cast<std::uint64_t>(count);
    float* H = workspace;                      // n x L hidden states, in batch order
    float* products = H + n * L;               // n x rowStride recurrent products
    float* scaled = products + n * rowStride;  // n x L reset-scaled states
    float* projections = scaled + n * L;       // chunk i's block at i * block * rowStride

    std::memset(H, 0, sizeof(float) * n * L);

    const float* bias = b.data();
    int active = count;
    for (std::uint64_t t = 0; t < longest; ++t) {
        while (active > 0 && in[active - 1].rows() <= t) {
            --active;
        }
        const int M = active;
        // Chunk i's input row at this step, and the row of its projections.
        const auto inputRow = [&](int i) { return forward ? t : in[i].rows() - 1 - t; };
        const auto gatesOf = [&](int i, std::uint64_t nIn) {
            return projections +
                   (static_cast<std::uint64_t>(i) * block + blockRow(in[i].rows(), t, nIn, forward, block)) *
                       rowStride;
        };
        if (t % static_cast<std::uint64_t>(block) == 0) {
            projectBlock(in, M, t, block, iW, rowStride, forward, projections);
        }
        if (gruMod) {
            VectorMath::Sgemm(false, false, M, G + S, S, 1.0f, H, static_cast<int>(L), sWAll.data(),
                              static_cast<int>(sWAll.row_stride()), 0.0f, products,
                              static_cast<int>(rowStride));
        } else {
            VectorMath::Sgemm(false, false, M, 2 * S, S, 1.0f, H, static_cast<int>(L), sW.data(),
                              static_cast<int>(sW.row_stride()), 0.0f, products, static_cast<int>(rowStride));
        }
        if (gruMod) {
            // Bias first, then the recurrent term: the order of the
            // one-chunk path, which adds the bias to the projections.
            for (int i = 0; i < M; ++i) {
                const std::uint64_t nIn = inputRow(i);
                float* g = gatesOf(i, nIn);
                float* h = H + i * L;
                VectorMath::GatedUpdate(S, G, g, bias, products + static_cast<std::uint64_t>(i) * rowStride,
                                        h);
                const std::uint64_t nOut = forward ? t : out[i].rows() - 1 - t;
                StoreStep(out[i].row(nOut), h, S, residual, in[i], nIn);
            }
            continue;
        }
        for (int i = 0; i < M; ++i) {
            const std::uint64_t nIn = inputRow(i);
            float* g = gatesOf(i, nIn);
            const float* hg = products + static_cast<std::uint64_t>(i) * rowStride;
            for (int j = 0; j < 2 * S; ++j) {
                g[j] = (g[j] + bias[j]) + hg[j];
            }
            VectorMath::Sigmoid(2 * S, g, g);
            VectorMath::Mul(S, g, H + i * L, scaled + i * L);
        }
        VectorMath::Sgemm(false, false, M, S, S, 1.0f, scaled, static_cast<int>(L), sW2.data(),
                          static_cast<int>(sW2.row_stride()), 0.0f, products + G,
                          static_cast<int>(rowStride));
        for (int i = 0; i < M; ++i) {
            const std::uint64_t nIn = inputRow(i);
            float* g = gatesOf(i, nIn);
            const float* z = g + S;
            float* c = g + G;
            const float* hc = products + static_cast<std::uint64_t>(i) * rowStride + G;
            const float* cb = bias + G;
            for (int j = 0; j < S; ++j) {
                c[j] = (c[j] + cb[j]) + hc[j];
            }
            VectorMath::Tanh(S, c, c);
            float* h = H + i * L;
            for (int j = 0; j < S; ++j) {
                h[j] = z[j] * (h[j] - c[j]) + c[j];
            }

            const std::uint64_t nOut = forward ? t : out[i].rows() - 1 - t;
            StoreStep(out[i].row(nOut), h, S, residual, in[i], nIn);
        }
    }
}

void Gru::Forward(const MatView<float>& in, MatView<float>& out, float* workspace) const {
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

        const std::int64_t nOut =
            forward ? static_cast<std::int64_t>(t)
                    : static_cast<std::int64_t>(out.rows()) - 1 - static_cast<std::int64_t>(t);
        StoreStep(out.row(static_cast<std::uint64_t>(nOut)), h, S, residual, in, nIn);
    }
}

}  // namespace BasecallCore
