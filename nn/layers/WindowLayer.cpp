/*
 * Copies windows of input rows into single wide output rows, with zeros where a window reaches
 * past the input. The constructor fixes the row width, and refuses bad shapes, before anything
 * else runs. OutputLength turns a row count into a window count, which Forward uses both as its
 * loop bound and to check that the output view is large enough. Neither method changes the layer.
 */
#include "nn/layers/WindowLayer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace BasecallCore {

using skua::data_wrappers::MatView;

namespace {

// The width of an output row, refusing shapes that would overflow it or
// divide by zero later.
int CheckedWindowSize(int insize, int winlen, int stride) {
    if (insize < 0 || winlen < 1 || stride < 1) {
        throw std::runtime_error("Invalid window layer shape: insize " + std::to_string(insize) +
                                 ", winlen " + std::to_string(winlen) + ", stride " + std::to_string(stride));
    }
    // Two 32-bit factors cannot overflow a 64-bit product, so the test below sees the true width.
    // An insize of 0 passes and gives rows of width 0.
    const std::int64_t size = static_cast<std::int64_t>(insize) * winlen;
    if (size > std::numeric_limits<int>::max()) {
        throw std::runtime_error("Window layer too large: insize " + std::to_string(insize) + ", winlen " +
                                 std::to_string(winlen));
    }
    return static_cast<int>(size);
}

}  // namespace

// The check runs while the base class's arguments are worked out, so a stride of 0 throws before
// OutputLength could divide by it.
WindowLayer::WindowLayer(int insize, int winlen, int stride, int padLeft, int padRight)
    : CblasLayer(insize, CheckedWindowSize(insize, winlen, stride)),
      winlen(winlen),
      stride(stride),
      padLeft(padLeft),
      padRight(padRight) {}

int WindowLayer::OutputLength(int rows) const {
    // Worked out in 64 bits so that no row count can overflow; C++ division
    // truncates toward zero as the 32-bit form would.
    const std::int64_t span = static_cast<std::int64_t>(padLeft) + padRight + rows - winlen;
    // With 10 rows, winlen 5, stride 3 and padding 2 + 2, span is 9 and length 4: the windows
    // start at rows -2, 1, 4 and 7.
    const std::int64_t length = span / stride + 1;
    return static_cast<int>(
        std::clamp<std::int64_t>(length, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void WindowLayer::Forward(const MatView<float>& in, MatView<float>& out, float* /*workspace*/) const {
    const std::int64_t inRows = static_cast<std::int64_t>(in.rows());
    const int T = OutputLength(static_cast<int>(in.rows()));
    // With no window to write, the call returns before the shape checks and leaves out untouched.
    if (T < 1) {
        return;
    }
    // Reading or writing past either view would touch foreign memory.
    if (in.cols() != static_cast<std::uint64_t>(insize) || out.rows() < static_cast<std::uint64_t>(T) ||
        out.cols() < static_cast<std::uint64_t>(size)) {
        throw std::runtime_error("Size mismatch error in WindowLayer::Forward() function.");
    }
    // A null input is accepted when it has no rows or no features, since nothing is then read from
    // it.
    if (in.data() == nullptr && inRows > 0 && insize > 0) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
    if (out.data() == nullptr && size > 0) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
    const float* source = in.data();
    const std::int64_t inRow = in.row_stride();
    const std::int64_t inCol = in.col_stride();
    const std::int64_t outCol = out.col_stride();
    for (int i = 0; i < T; ++i) {
        float* row = out.data() + static_cast<std::int64_t>(i) * out.row_stride();
        for (int j = 0; j < winlen; ++j) {
            const std::int64_t r = static_cast<std::int64_t>(i) * stride - padLeft + j;
            const bool inside = r >= 0 && r < inRows;
            // Outside the input the pointer stays at the start, so no address beyond the view is
            // ever formed; the loop then writes zeros without reading x.
            const float* x = source + (inside ? r * inRow : 0);
            for (int k = 0; k < insize; ++k) {
                // With winlen 5, the value of feature 1 at window position 2 goes to column 1 * 5
                // + 2 = 7.
                row[(static_cast<std::int64_t>(k) * winlen + j) * outCol] = inside ? x[k * inCol] : 0.0f;
            }
        }
    }
}

}  // namespace BasecallCore
