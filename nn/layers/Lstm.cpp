#include "nn/layers/Lstm.h"

#include <algorithm>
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

int CheckedBlocksWidth(int insize, int size) {
    if (size < 0 || insize < 0) {
        throw std::runtime_error("Negative layer parameter dimension: LSTM layer " + std::to_string(insize) +
                                 " x " + std::to_string(size));
    }
    if (static_cast<std::int64_t>(size) * 4 + 8 > std::numeric_limits<int>::max()) {
        throw std::runtime_error("LSTM layer too large: size " + std::to_string(size));
    }
    return 4 * size;
}

// One step of the peephole cell once the four blocks of `a` (candidate,
// input, forget and output gate) hold their pre-activations: updates the
// cell state `c` and the output `h`; block 0 is left holding tanh(c).
inline void CellStep(int S, float* a, float* c, float* h, const float* peepIn, const float* peepForget,
                     const float* peepOut) {
    float* cell = a;
    float* inGate = a + S;
    float* forget = a + 2 * S;
    float* outGate = a + 3 * S;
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
      forward(!reverse) {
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

std::uint64_t Lstm::WorkspaceSize(int rows) const { return BatchWorkspaceSize(rows, 1); }

std::uint64_t Lstm::BatchWorkspaceSize(int rows, int count) const {
    const std::uint64_t n = count > 0 ? static_cast<std::uint64_t>(count) : 0;
    const std::uint64_t L = RoundUp8(size);
    const std::uint64_t rowStride = RoundUp8(4 * static_cast<std::int64_t>(size));
    // Per chunk: cell and output state, recurrent products; then the input
    // projections.
    return n * (2 * L + rowStride) +
           InputProjections::WorkspaceSize(insize, static_cast<std::int64_t>(rowStride), rows, count);
}

void Lstm::ForwardBatch(const MatView<float>* in, MatView<float>* out, int count, float* workspace) const {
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
    const std::int64_t L = RoundUp8(S);
    const std::int64_t rowStride = RoundUp8(4 * static_cast<std::int64_t>(S));
    const std::uint64_t longest = in[0].rows();
    checkBatchChunks(in, out, count, S, "Batched LSTM chunks must come longest first.",
                     "Size mismatch error in Lstm::ForwardBatch() function.");
    for (int i = 0; i < count; ++i) {
        if (in[i].cols() != static_cast<std::uint64_t>(insize)) {
            throw std::runtime_error("Size mismatch error in matrixMultiply() function.");
        }
    }
    const std::uint64_t n = static_cast<std::uint64_t>(count);
    float* C = workspace;         // n x L cell states, in batch order
    float* H = C + n * L;         // n x L output states
    float* products = H + n * L;  // n x rowStride recurrent products
    InputProjections projections(in, count, iW, rowStride, forward, products + n * rowStride);

    std::memset(C, 0, sizeof(float) * 2 * n * L);

    const float* bias = b.data();
    const float* peepIn = pIn.data();
    const float* peepForget = pForget.data();
    const float* peepOut = pOut.data();
    int active = count;
    for (std::uint64_t t = 0; t < longest; ++t) {
        while (active > 0 && in[active - 1].rows() <= t) {
            --active;
        }
        const int M = active;
        projections.Prepare(t, M);
        VectorMath::Product(M, 4 * S, S, H, L, sW.data(), sW.row_stride(), products, rowStride);
        for (int i = 0; i < M; ++i) {
            float* a = projections.Row(i);
            const float* ha = products + static_cast<std::uint64_t>(i) * rowStride;
            // Bias first, then the recurrent term.
            for (int j = 0; j < 4 * S; ++j) {
                a[j] = (a[j] + bias[j]) + ha[j];
            }
            float* c = C + i * L;
            float* h = H + i * L;
            CellStep(S, a, c, h, peepIn, peepForget, peepOut);

            const std::uint64_t nOut = forward ? t : out[i].rows() - 1 - t;
            VecView<float> outRow = out[i].row(nOut);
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
}

void Lstm::Forward(const MatView<float>& in, MatView<float>& out, float* workspace) const {
    MatView<float> rows = recurrentOutputRows(in, out, workspace, insize, size, forward);
    ForwardBatch(&in, &rows, 1, workspace);
}

}  // namespace BasecallCore
