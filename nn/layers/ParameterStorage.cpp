/*
 * Sets up zero-filled parameter storage and copies given weights into it. The allocators size a
 * buffer owned by the caller and return a view into it, so the view holds only while that buffer
 * is neither resized nor destroyed. A layer can allocate one wide matrix, take a column block of
 * it for each gate and copy that gate's weights through the block.
 */
#include "nn/layers/ParameterStorage.h"

#include <stdexcept>
#include <string>

namespace BasecallCore {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

void CheckDimension(int value) {
    if (value < 0) {
        throw std::runtime_error("Negative layer parameter dimension: " + std::to_string(value));
    }
}

}  // namespace

MatView<float> AllocateMatrix(AlignedFloats& buffer, int rows, int cols) {
    CheckDimension(rows);
    CheckDimension(cols);
    // 100 columns give a stride of 128: the 28 floats after each row are zero and lie outside the
    // view.
    const std::int64_t rowStride = PaddedRowStride(cols);
    buffer.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(rowStride), 0.0f);
    float* data = buffer.empty() ? nullptr : buffer.data();
    return MatView<float>(data, static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols), rowStride,
                          1);
}

VecView<float> AllocateVector(AlignedFloats& buffer, int n) {
    CheckDimension(n);
    buffer.assign(static_cast<std::size_t>(n), 0.0f);
    return VecView<float>(buffer);
}

MatView<float> ColumnBlock(const MatView<float>& m, int first, int count) {
    return m.Submatrix(0, static_cast<std::uint64_t>(first), m.rows(), static_cast<std::uint64_t>(count));
}

void CopyMatrix(const MatView<float>& src, const MatView<float>& dst) {
    if (src.rows() != dst.rows() || src.cols() != dst.cols()) {
        throw std::runtime_error("MatView sizes don't match.");
    }
    // A null source is accepted only when it has no values to read.
    if (src.rows() > 0 && src.cols() > 0 && src.data() == nullptr) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
    for (std::uint64_t r = 0; r < src.rows(); ++r) {
        for (std::uint64_t c = 0; c < src.cols(); ++c) {
            dst(r, c) = src(r, c);
        }
    }
}

void CopyVector(const VecView<float>& src, const VecView<float>& dst) {
    // A shorter source would be read past its end.
    if (src.size() != dst.size()) {
        throw std::runtime_error("VecView sizes don't match.");
    }
    for (std::uint64_t i = 0; i < src.size(); ++i) {
        dst[i] = src[i];
    }
}

}  // namespace BasecallCore
