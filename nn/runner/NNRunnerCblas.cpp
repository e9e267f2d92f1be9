#include "nn/runner/NNRunnerCblas.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/logger/Log.h"

namespace BasecallCore {

using skua::data_wrappers::MatView;

namespace {

// Activation rows are padded to whole 32-byte blocks so that every row
// starts aligned for the vector kernels.
std::int64_t PaddedWidth(std::int64_t width) { return (width + 7) / 8 * 8; }

[[noreturn]] void ThrowTooLarge(int rows) {
    throw std::runtime_error("Chunk of " + std::to_string(rows) +
                             " rows needs more buffer memory than can be addressed.");
}

// Sizes a buffer to exactly n floats. Growing a vector in place may double
// its capacity, and a runner keeps its buffers for its whole life; a buffer
// whose contents need not survive is freed before its successor is made, so
// that the two never coexist.
void Resize(NNRunnerCblas::Buffer& buffer, std::uint64_t n, bool keep) {
    if (n <= buffer.size()) {
        return;
    }
    if (keep) {
        buffer.reserve(n);
    } else {
        NNRunnerCblas::Buffer().swap(buffer);
    }
    buffer.resize(n);
}

std::uint64_t CheckedProduct(std::uint64_t a, std::uint64_t b, int rows) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        ThrowTooLarge(rows);
    }
    return product;
}

}  // namespace

NNRunnerCblas::NNRunnerCblas(std::shared_ptr<const NNCallerCblas> network, int rows)
    : caller(std::move(network)) {
    if (!caller) {
        throw std::runtime_error("Cannot create a network runner without a network.");
    }
    // The buffer each layer of a batch writes: a layer that can write over
    // its input stays in the buffer it reads.
    std::int64_t stride = inputWidth() == 1 ? 1 : PaddedWidth(inputWidth());
    int current = 0;
    for (const auto& layer : caller->layers) {
        const std::int64_t outStride = PaddedWidth(layer->size);
        if (!layer->WritesOver(stride, outStride)) {
            current = 1 - current;
        }
        batchTargets_.push_back(current);
        stride = outStride;
    }
    reserve(rows, 1, true);
    QLOG_VERBOSE << "Creating NNRunerCblas";
}

NNRunnerCblas::~NNRunnerCblas() = default;

const NNCaller& NNRunnerCblas::GetCaller() const { return *caller; }

int NNRunnerCblas::inputWidth() const {
    if (!caller->layers.empty()) {
        return caller->layers.front()->insize;
    }
    // A network without layers passes its input rows through unchanged.
    if (caller->featureFunction == FeatureFunction::Raw) {
        return 1;
    }
    return 4 * static_cast<int>(caller->eventWindow.size());
}

void NNRunnerCblas::Reserve(int rows) { reserve(rows, reservedChunks, true); }

void NNRunnerCblas::ReserveBatch(int rows, int count) { reserve(rows, count, false); }

void NNRunnerCblas::reserve(int rows, int count, bool keep) {
    count = std::max(count, 1);
    if (rows <= reservedRows && count <= reservedChunks) {
        return;
    }
    rows = std::max(rows, reservedRows);
    count = std::max(count, reservedChunks);
    // Sizes are worked out in 64 bits and refused when they overflow, so
    // that an absurd chunk fails cleanly instead of getting short buffers.
    const std::int64_t width = inputWidth();
    const std::uint64_t inputStride = width == 1 ? 1 : static_cast<std::uint64_t>(PaddedWidth(width));
    // need0 / need1: one chunk, layers writing the two buffers in turn;
    // slot0 / slot1: one chunk of a batch, recurrent layers of equal widths
    // writing over their input.
    std::uint64_t need0 = CheckedProduct(static_cast<std::uint64_t>(rows), inputStride, rows);
    std::uint64_t need1 = 0;
    std::uint64_t slot0 = need0;
    std::uint64_t slot1 = 0;
    std::uint64_t needWs = 0;
    int r = rows;
    for (std::size_t i = 0; i < caller->layers.size(); ++i) {
        const CblasLayer& layer = *caller->layers[i];
        // A runner reserved for batches still runs single chunks, whose
        // projections cover the whole chunk at once.
        needWs = std::max(needWs, layer.WorkspaceSize(r));
        if (count > 1) {
            needWs = std::max(needWs, layer.BatchWorkspaceSize(r, count));
        }
        r = std::max(0, layer.OutputLength(r));
        const std::uint64_t out =
            CheckedProduct(static_cast<std::uint64_t>(std::max<std::int64_t>(0, PaddedWidth(layer.size))),
                           static_cast<std::uint64_t>(r), rows);
        std::uint64_t& need = i % 2 == 0 ? need1 : need0;
        need = std::max(need, out);
        std::uint64_t& slot = batchTargets_[i] == 0 ? slot0 : slot1;
        slot = std::max(slot, out);
    }
    std::uint64_t total0 = need0;
    std::uint64_t total1 = need1;
    if (count > 1) {
        // Every chunk's slot starts on a 32-byte boundary.
        slot0 = (slot0 + 7) / 8 * 8;
        slot1 = (slot1 + 7) / 8 * 8;
        total0 = std::max(total0, CheckedProduct(slot0, static_cast<std::uint64_t>(count), rows));
        total1 = std::max(total1, CheckedProduct(slot1, static_cast<std::uint64_t>(count), rows));
    }
    const std::uint64_t limit = workspace.max_size();
    if (total0 > limit || total1 > limit || needWs > limit) {
        ThrowTooLarge(rows);
    }
    Resize(workspace, needWs, false);
    Resize(buffer0, total0, keep);
    Resize(buffer1, total1, keep);
    slot0_ = slot0;
    slot1_ = slot1;
    reservedRows = rows;
    reservedChunks = count;
}

MatView<float> NNRunnerCblas::GetInputView() { return GetInputView(0); }

MatView<float> NNRunnerCblas::GetInputView(int chunk) {
    if (chunk < 0 || chunk >= reservedChunks) {
        throw std::out_of_range("Chunk " + std::to_string(chunk) + " of a runner reserved for " +
                                std::to_string(reservedChunks) + " chunks.");
    }
    const std::int64_t width = inputWidth();
    const std::int64_t stride = width == 1 ? 1 : PaddedWidth(width);
    return MatView<float>(buffer0.data() + static_cast<std::uint64_t>(chunk) * slot0_,
                          static_cast<std::uint64_t>(reservedRows), static_cast<std::uint64_t>(width), stride,
                          1);
}

const std::vector<MatView<float>>& NNRunnerCblas::RunBatch(const std::vector<int>& rows) {
    const int count = static_cast<int>(rows.size());
    if (count > reservedChunks) {
        throw std::out_of_range("Cannot run " + std::to_string(count) + " chunks on a runner reserved for " +
                                std::to_string(reservedChunks) + ".");
    }
    for (const int r : rows) {
        if (r < 0 || r > reservedRows) {
            throw std::out_of_range("Cannot run " + std::to_string(r) + " rows on a runner reserved for " +
                                    std::to_string(reservedRows) + ".");
        }
    }
    results_.clear();
    // A runner reserved for batches runs every batch, even of one chunk,
    // through the batch path, so that a chunk's outputs do not depend on the
    // company it was called in.
    if (count == 1 && reservedChunks == 1) {
        results_.push_back(Run(rows[0]));
        return results_;
    }
    // Longest first, so that the recurrent layers' active chunks stay a
    // prefix of the batch as shorter chunks finish. Every layer keeps that
    // order: output lengths grow with input lengths.
    order_.resize(rows.size());
    for (int i = 0; i < count; ++i) {
        order_[static_cast<std::size_t>(i)] = i;
    }
    std::stable_sort(order_.begin(), order_.end(), [&rows](int a, int b) {
        return rows[static_cast<std::size_t>(a)] > rows[static_cast<std::size_t>(b)];
    });
    in_.clear();
    for (const int chunk : order_) {
        const MatView<float> whole = GetInputView(chunk);
        in_.push_back(whole.Submatrix(0, 0, static_cast<std::uint64_t>(rows[static_cast<std::size_t>(chunk)]),
                                      whole.cols()));
    }
    for (std::size_t i = 0; i < caller->layers.size(); ++i) {
        const CblasLayer& layer = *caller->layers[i];
        Buffer& target = batchTargets_[i] == 0 ? buffer0 : buffer1;
        const std::uint64_t slot = batchTargets_[i] == 0 ? slot0_ : slot1_;
        out_.clear();
        int longest = 0;
        for (std::size_t j = 0; j < order_.size(); ++j) {
            const int inRows = static_cast<int>(in_[j].rows());
            longest = std::max(longest, inRows);
            const int outRows = std::max(0, layer.OutputLength(inRows));
            if (static_cast<std::uint64_t>(outRows) * static_cast<std::uint64_t>(PaddedWidth(layer.size)) >
                slot) {
                throw std::runtime_error("Layer " + std::to_string(i) +
                                         " needs more buffer space than the runner reserved.");
            }
            out_.emplace_back(target.data() + static_cast<std::uint64_t>(order_[j]) * slot,
                              static_cast<std::uint64_t>(outRows),
                              static_cast<std::uint64_t>(std::max(0, layer.size)), PaddedWidth(layer.size),
                              1);
        }
        if (layer.BatchWorkspaceSize(longest, count) > workspace.size()) {
            throw std::runtime_error("Layer " + std::to_string(i) +
                                     " needs more buffer space than the runner reserved.");
        }
        layer.ForwardBatch(in_.data(), out_.data(), count, workspace.data());
        in_.swap(out_);
    }
    results_.resize(rows.size());
    for (std::size_t j = 0; j < order_.size(); ++j) {
        results_[static_cast<std::size_t>(order_[j])] = in_[j];
    }
    return results_;
}

MatView<float> NNRunnerCblas::Run(int rows) {
    const MatView<float> whole = GetInputView();
    MatView<float> in = whole.Submatrix(0, 0, static_cast<std::uint64_t>(rows), whole.cols());
    // The submatrix test compares memory ranges only, which a runner that
    // has reserved nothing cannot answer.
    if (rows < 0 || rows > reservedRows) {
        throw std::out_of_range("Cannot run " + std::to_string(rows) + " rows on a runner reserved for " +
                                std::to_string(reservedRows) + ".");
    }
    for (std::size_t i = 0; i < caller->layers.size(); ++i) {
        const CblasLayer& layer = *caller->layers[i];
        const int inRows = static_cast<int>(in.rows());
        const int outRows = std::max(0, layer.OutputLength(inRows));
        Buffer& target = i % 2 == 0 ? buffer1 : buffer0;
        MatView<float> out(target.data(), static_cast<std::uint64_t>(outRows),
                           static_cast<std::uint64_t>(std::max(0, layer.size)), PaddedWidth(layer.size), 1);
        // Reserve has sized everything for the reserved rows; a layer that
        // asked for more here would write past the buffers.
        const std::uint64_t scratch = layer.WorkspaceSize(inRows);
        if (scratch > workspace.size() ||
            static_cast<std::uint64_t>(outRows) * static_cast<std::uint64_t>(out.row_stride()) >
                target.size()) {
            throw std::runtime_error("Layer " + std::to_string(i) +
                                     " needs more buffer space than the runner reserved.");
        }
        layer.Forward(in, out, workspace.data());
        in = out;
    }
    return in;
}

}  // namespace BasecallCore
