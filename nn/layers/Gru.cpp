#include "nn/layers/Gru.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "nn/layers/ElementOps.h"
#include "nn/layers/InputProjections.h"
#include "nn/layers/VectorMath.h"

namespace BasecallCore {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

constexpr std::int64_t RoundUp8(std::int64_t n) { return 8 * ((n + 7) / 8); }

// Chunks whose gated update one call makes.
constexpr int kUpdateGroup = 32;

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

std::uint64_t Gru::WorkspaceSize(int rows) const { return BatchWorkspaceSize(rows, 1); }

std::uint64_t Gru::BatchWorkspaceSize(int rows, int count) const {
    const std::uint64_t n = count > 0 ? static_cast<std::uint64_t>(count) : 0;
    const std::uint64_t L = RoundUp8(size);
    const std::uint64_t rowStride = gateWidth + L;
    // Per chunk: hidden state, recurrent products, reset-scaled state; then
    // the input projections.
    return n * (L + rowStride + L) +
           InputProjections::WorkspaceSize(insize, static_cast<std::int64_t>(rowStride), rows, count);
}

void Gru::ForwardBatch(const MatView<float>* in, MatView<float>* out, int count, float* workspace) const {
    // Every product here gives a chunk's rows the same bits whichever chunks
    // share its batch, and a chunk alone runs the same steps: which chunks
    // are called together depends on timing, and two runs of the same reads
    // must not differ.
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
    checkBatchChunks(in, out, count, S, "Batched GRU chunks must come longest first.",
                     "Size mismatch error in Gru::ForwardBatch() function.");
    for (int i = 0; i < count; ++i) {
        if (in[i].cols() != static_cast<std::uint64_t>(insize)) {
            throw std::runtime_error("Size mismatch error in matrixMultiply() function.");
        }
    }
    const std::uint64_t n = static_cast<std::uint64_t>(count);
    float* H = workspace;                      // n x L hidden states, in batch order
    float* products = H + n * L;               // n x rowStride recurrent products
    float* scaled = products + n * rowStride;  // n x L reset-scaled states
    InputProjections projections(in, count, iW, rowStride, forward, scaled + n * L);

    std::memset(H, 0, sizeof(float) * n * L);

    const float* bias = b.data();
    int active = count;
    for (std::uint64_t t = 0; t < longest; ++t) {
        while (active > 0 && in[active - 1].rows() <= t) {
            --active;
        }
        const int M = active;
        // Chunk i's input row at this step.
        const auto inputRow = [&](int i) { return forward ? t : in[i].rows() - 1 - t; };
        projections.Prepare(t, M);

        if (gruMod) {
            VectorMath::Product(M, G + S, S, H, L, sWAll.data(), sWAll.row_stride(), products, rowStride);
            // Bias first, then the recurrent term; the new state goes
            // straight to every plain output row, a group of chunks at a
            // time.
            for (int first = 0; first < M; first += kUpdateGroup) {
                const int rows = std::min(kUpdateGroup, M - first);
                std::array<float*, kUpdateGroup> copies{};
                for (int k = 0; k < rows; ++k) {
                    const int i = first + k;
                    VecView<float> outRow = out[i].row(forward ? t : out[i].rows() - 1 - t);
                    if (!residual && outRow.stride() == 1 && outRow.size() >= static_cast<std::uint64_t>(S)) {
                        copies[static_cast<std::size_t>(k)] = outRow.data();
                    }
                }
                VectorMath::GatedUpdate(rows, S, G, projections.Row(first), projections.ChunkStride(), bias,
                                        products + static_cast<std::uint64_t>(first) * rowStride, rowStride,
                                        H + first * L, L, copies.data());
                for (int k = 0; k < rows; ++k) {
                    const int i = first + k;
                    if (copies[static_cast<std::size_t>(k)] == nullptr) {
                        StoreStep(out[i].row(forward ? t : out[i].rows() - 1 - t), H + i * L, S, residual,
                                  in[i], inputRow(i));
                    }
                }
            }
            continue;
        }
        VectorMath::Product(M, 2 * S, S, H, L, sW.data(), sW.row_stride(), products, rowStride);
        for (int i = 0; i < M; ++i) {
            float* g = projections.Row(i);
            const float* hg = products + static_cast<std::uint64_t>(i) * rowStride;
            for (int j = 0; j < 2 * S; ++j) {
                g[j] = (g[j] + bias[j]) + hg[j];
            }
            VectorMath::Sigmoid(2 * S, g, g);
            VectorMath::Mul(S, g, H + i * L, scaled + i * L);
        }
        VectorMath::Product(M, S, S, scaled, L, sW2.data(), sW2.row_stride(), products + G, rowStride);
        for (int i = 0; i < M; ++i) {
            float* g = projections.Row(i);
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
            StoreStep(out[i].row(nOut), h, S, residual, in[i], inputRow(i));
        }
    }
}

void Gru::Forward(const MatView<float>& in, MatView<float>& out, float* workspace) const {
    MatView<float> rows = recurrentOutputRows(in, out, workspace, insize, size, forward);
    ForwardBatch(&in, &rows, 1, workspace);
}

}  // namespace BasecallCore
