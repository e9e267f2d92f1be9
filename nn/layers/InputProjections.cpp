#include "nn/layers/InputProjections.h"

#include <algorithm>
#include <cstring>

#include "nn/layers/VectorMath.h"

namespace BasecallCore {

using skua::data_wrappers::MatView;

namespace {

// From this many active chunks on, a step projects all of them at once.
constexpr int kStepChunks = 4;
// Steps a block projects ahead for fewer chunks.
constexpr int kBlockRows = 64;
// How far ahead a step's input rows are fetched into the cache.
constexpr int kPrefetchSteps = 4;

constexpr std::int64_t RoundUp8(std::int64_t n) { return 8 * ((n + 7) / 8); }

}  // namespace

std::uint64_t InputProjections::WorkspaceSize(int insize, std::int64_t rowStride, int rows, int count) {
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(count, 0));
    const std::uint64_t stride = static_cast<std::uint64_t>(std::max<std::int64_t>(rowStride, 0));
    const std::uint64_t perStep = n * (static_cast<std::uint64_t>(RoundUp8(std::max(insize, 0))) + stride);
    const std::uint64_t blocks = std::min<std::uint64_t>(n, kStepChunks - 1) *
                                 static_cast<std::uint64_t>(std::min(std::max(rows, 0), kBlockRows)) * stride;
    return std::max(perStep, blocks);
}

InputProjections::InputProjections(const MatView<float>* in, int count, const MatView<float>& W,
                                   std::int64_t rowStride, bool forward, float* workspace)
    : in_(in),
      W_(W),
      rowStride_(rowStride),
      forward_(forward),
      blockRows_(count > 0 ? static_cast<int>(std::min<std::uint64_t>(in[0].rows(), kBlockRows)) : 0),
      inputStride_(RoundUp8(static_cast<std::int64_t>(W.rows()))),
      inputs_(workspace),
      projections_(workspace + static_cast<std::uint64_t>(std::max(count, 0)) * inputStride_) {
    for (int i = 0; i < count; ++i) {
        unitColumns_ = unitColumns_ && in[i].col_stride() == 1;
    }
}

void InputProjections::Prepare(std::uint64_t t, int active) {
    const int width = static_cast<int>(W_.cols());
    const int insize = static_cast<int>(W_.rows());
    const auto inputRow = [&](int i) { return forward_ ? t : in_[i].rows() - 1 - t; };
    if (active >= kStepChunks || !unitColumns_) {
        for (int i = 0; i < active; ++i) {
            const MatView<float>& chunk = in_[i];
            const float* x = chunk.data() + static_cast<std::int64_t>(inputRow(i)) * chunk.row_stride();
            float* row = inputs_ + static_cast<std::uint64_t>(i) * inputStride_;
            if (unitColumns_) {
                std::memcpy(row, x, sizeof(float) * static_cast<std::size_t>(insize));
                // The chunks' rows lie in as many places as there are
                // chunks, too many streams for the processor to foresee:
                // the row of a few steps on is asked for now.
                const std::uint64_t ahead = static_cast<std::uint64_t>(kPrefetchSteps);
                if (t + ahead < chunk.rows()) {
                    const std::int64_t step = forward_ ? chunk.row_stride() : -chunk.row_stride();
                    const char* next =
                        reinterpret_cast<const char*>(x + static_cast<std::int64_t>(ahead) * step);
                    for (std::size_t byte = 0; byte < sizeof(float) * static_cast<std::size_t>(insize);
                         byte += 64) {
                        __builtin_prefetch(next + byte);
                    }
                }
            } else {
                for (int j = 0; j < insize; ++j) {
                    row[j] = x[j * chunk.col_stride()];
                }
            }
        }
        VectorMath::Product(active, width, insize, inputs_, inputStride_, W_.data(), W_.row_stride(),
                            projections_, rowStride_);
        base_ = projections_;
        chunkStride_ = static_cast<std::uint64_t>(rowStride_);
        // Once fewer chunks are left, blocks start afresh.
        blockEnd_ = 0;
        return;
    }
    if (t >= blockEnd_) {
        // Each chunk's input rows of the next steps, in step order: a
        // reverse layer's from its current row backwards. The blocks start
        // where the step inputs would, so both fit the workspace.
        blockStart_ = t;
        blockEnd_ = t + static_cast<std::uint64_t>(blockRows_);
        float* blocks = inputs_;
        for (int i = 0; i < active; ++i) {
            const MatView<float>& chunk = in_[i];
            const std::uint64_t steps = std::min<std::uint64_t>(blockEnd_, chunk.rows()) - t;
            const float* first = chunk.data() + static_cast<std::int64_t>(inputRow(i)) * chunk.row_stride();
            const std::int64_t lda = forward_ ? chunk.row_stride() : -chunk.row_stride();
            VectorMath::Product(static_cast<int>(steps), width, insize, first, lda, W_.data(),
                                W_.row_stride(),
                                blocks + static_cast<std::uint64_t>(i) * blockRows_ * rowStride_, rowStride_);
        }
    }
    base_ = inputs_ + (t - blockStart_) * rowStride_;
    chunkStride_ = static_cast<std::uint64_t>(blockRows_) * rowStride_;
}

}  // namespace BasecallCore
