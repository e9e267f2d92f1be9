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
std::int64_t PaddedWidth(std::int64_t width) {
    return (width + 7) / 8 * 8;
}

[[noreturn]] void ThrowTooLarge(int rows) {
    throw std::runtime_error("Chunk of " + std::to_string(rows) +
                             " rows needs more buffer memory than can be addressed.");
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
    reserve(rows);
    QLOG_VERBOSE << "Creating NNRunerCblas";
}

NNRunnerCblas::~NNRunnerCblas() = default;

const NNCaller& NNRunnerCblas::GetCaller() const {
    return *caller;
}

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

void NNRunnerCblas::Reserve(int rows) {
    reserve(rows);
}

void NNRunnerCblas::reserve(int rows) {
    if (rows <= reservedRows) {
        return;
    }
    // Sizes are worked out in 64 bits and refused when they overflow, so
    // that an absurd chunk fails cleanly instead of getting short buffers.
    const std::int64_t width = inputWidth();
    const std::uint64_t inputStride = width == 1 ? 1 : static_cast<std::uint64_t>(PaddedWidth(width));
    std::uint64_t need0 = CheckedProduct(static_cast<std::uint64_t>(rows), inputStride, rows);
    std::uint64_t need1 = 0;
    std::uint64_t needWs = 0;
    int r = rows;
    for (std::size_t i = 0; i < caller->layers.size(); ++i) {
        const CblasLayer& layer = *caller->layers[i];
        needWs = std::max(needWs, layer.WorkspaceSize(r));
        r = std::max(0, layer.OutputLength(r));
        const std::uint64_t out = CheckedProduct(
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, PaddedWidth(layer.size))),
            static_cast<std::uint64_t>(r), rows);
        std::uint64_t& need = i % 2 == 0 ? need1 : need0;
        need = std::max(need, out);
    }
    const std::uint64_t limit = workspace.max_size();
    if (need0 > limit || need1 > limit || needWs > limit) {
        ThrowTooLarge(rows);
    }
    workspace.resize(needWs);
    buffer0.resize(need0);
    buffer1.resize(need1);
    reservedRows = rows;
}

MatView<float> NNRunnerCblas::GetInputView() {
    const std::int64_t width = inputWidth();
    const std::int64_t stride = width == 1 ? 1 : PaddedWidth(width);
    return MatView<float>(buffer0.data(), static_cast<std::uint64_t>(reservedRows),
                          static_cast<std::uint64_t>(width), stride, 1);
}

MatView<float> NNRunnerCblas::Run(int rows) {
    const MatView<float> whole = GetInputView();
    MatView<float> in = whole.Submatrix(0, 0, static_cast<std::uint64_t>(rows), whole.cols());
    // The submatrix test compares memory ranges only, which a runner that
    // has reserved nothing cannot answer.
    if (rows < 0 || rows > reservedRows) {
        throw std::out_of_range("Cannot run " + std::to_string(rows) +
                                " rows on a runner reserved for " + std::to_string(reservedRows) +
                                ".");
    }
    for (std::size_t i = 0; i < caller->layers.size(); ++i) {
        const CblasLayer& layer = *caller->layers[i];
        const int inRows = static_cast<int>(in.rows());
        const int outRows = std::max(0, layer.OutputLength(inRows));
        Buffer& target = i % 2 == 0 ? buffer1 : buffer0;
        MatView<float> out(target.data(), static_cast<std::uint64_t>(outRows),
                           static_cast<std::uint64_t>(std::max(0, layer.size)),
                           PaddedWidth(layer.size), 1);
        // Reserve has sized everything for the reserved rows; a layer that
        // asked for more here would write past the buffers.
        const std::uint64_t scratch = layer.WorkspaceSize(inRows);
        if (scratch > workspace.size() ||
            static_cast<std::uint64_t>(outRows) * static_cast<std::uint64_t>(out.row_stride()) >
                target.size()) {
            throw std::runtime_error("Layer " + std::to_string(i) +
                                     " needs more buffer space than the runner reserved.");
        }
        // Layers may accumulate into their workspace without clearing it.
        std::fill_n(workspace.begin(), scratch, 0.0f);
        layer.Forward(in, out, workspace.data());
        in = out;
    }
    return in;
}

}  // namespace BasecallCore
