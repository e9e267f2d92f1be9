/*
 * Provides checked vector and matrix operations on views: the public functions compare shapes,
 * refuse null data that has a size, and then hand raw pointers to VectorMath or walk the elements
 * themselves. The matrix products meet in Product, a vector being treated as a matrix of one row.
 * Further helpers serve layers: one checks a batch's chunks, one picks the output rows of a
 * recurrent pass, and forwardRowBlocks runs a layer in small pieces through a workspace sized by
 * rowBlockWorkspace.
 */
#include "nn/layers/ElementOps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "nn/layers/VectorMath.h"

namespace BasecallCore {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

constexpr std::int64_t kMaxDim = std::numeric_limits<int>::max();

void CheckData(const float* data, std::uint64_t count) {
    if (data == nullptr && count > 0) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
}

// The product kernel takes row-major matrices with unit column stride and
// 32-bit sizes; other views are walked element by element, with the same
// fused multiply-add chain per element, so that any valid view gives the
// right product and the kernel's bits.
bool KernelMatrix(const MatView<float>& m) {
    // The limits guard the casts to int in Product, which would cut larger sizes.
    return m.col_stride() == 1 && m.rows() <= static_cast<std::uint64_t>(kMaxDim) &&
           m.cols() <= static_cast<std::uint64_t>(kMaxDim);
}

// out = in . W, or out += in . W when accumulating.
void Product(const MatView<float>& in, const MatView<float>& W, const MatView<float>& out, bool accumulate) {
    if (KernelMatrix(in) && KernelMatrix(W) && KernelMatrix(out)) {
        VectorMath::Product(static_cast<int>(out.rows()), static_cast<int>(W.cols()),
                            static_cast<int>(W.rows()), in.data(), in.row_stride(), W.data(), W.row_stride(),
                            out.data(), out.row_stride(), accumulate);
        return;
    }
    for (std::uint64_t r = 0; r < out.rows(); ++r) {
        for (std::uint64_t c = 0; c < out.cols(); ++c) {
            // The sum is built from zero and joins out in one final addition, so accumulating can
            // round differently from a chain started at out(r, c). With no rows in W it stays 0,
            // which is then stored or added.
            float sum = 0.0f;
            for (std::uint64_t k = 0; k < W.rows(); ++k) {
                sum = std::fma(in(r, k), W(k, c), sum);
            }
            out(r, c) = accumulate ? out(r, c) + sum : sum;
        }
    }
}

// y = x . A, or y += x . A: the product of a one-row matrix.
void VectorProduct(const VecView<float>& x, const MatView<float>& A, const VecView<float>& y,
                   bool accumulate) {
    CheckData(A.data(), A.rows() * A.cols());
    CheckData(x.data(), x.size());
    CheckData(y.data(), y.size());
    // The vector's stride becomes the column stride, so a strided vector takes Product's
    // element-by-element path. The row stride has no second row to lead to, but is kept at 1 or
    // more even for an empty vector.
    const MatView<float> row(x.data(), 1, x.size(),
                             static_cast<std::int64_t>(std::max<std::uint64_t>(x.size(), 1)), x.stride());
    const MatView<float> out(y.data(), 1, y.size(),
                             static_cast<std::int64_t>(std::max<std::uint64_t>(y.size(), 1)), y.stride());
    Product(row, A, out, accumulate);
}

}  // namespace

void elementAdd(const VecView<float>& y, const VecView<float>& x) {
    if (y.size() != x.size()) {
        throw std::runtime_error("Size mismatch error in elementAdd() function.");
    }
    if (y.stride() != 1 || x.stride() != 1) {
        throw std::runtime_error("Non-unit stride used in elementAdd() function.");
    }
    CheckData(y.data(), y.size());
    CheckData(x.data(), x.size());
    VectorMath::Add(static_cast<int>(y.size()), y.data(), x.data(), y.data());
}

// Splits the columns of each row at `squashed`: BiasTanh treats those before it with x and scale,
// the rest just get x added. With 10 columns and squashed 6, rest is 4, and both the row pointer
// and x start at offset 6.
void elementAddTanh(const MatView<float>& y, const VecView<float>& x, int squashed, float scale) {
    if (y.cols() != x.size() || squashed < 0 || static_cast<std::uint64_t>(squashed) > y.cols()) {
        throw std::runtime_error("Size mismatch error in elementAddTanh() function.");
    }
    // A stride other than 1 does not matter with at most one column, as it is never stepped over.
    if ((y.col_stride() != 1 && y.cols() > 1) || (x.stride() != 1 && x.size() > 1) ||
        y.rows() > static_cast<std::uint64_t>(kMaxDim)) {
        throw std::runtime_error("Non-unit stride used in elementAddTanh() function.");
    }
    CheckData(y.data(), y.rows() * y.cols());
    CheckData(x.data(), x.size());
    const int rows = static_cast<int>(y.rows());
    VectorMath::BiasTanh(rows, squashed, x.data(), scale, y.data(), y.row_stride());
    const int rest = static_cast<int>(y.cols()) - squashed;
    for (int r = 0; r < rows && rest > 0; ++r) {
        float* row = y.data() + r * y.row_stride() + squashed;
        VectorMath::Add(rest, row, x.data() + squashed, row);
    }
}

void elementMultiply(const VecView<float>& y, const VecView<float>& x) {
    if (y.size() != x.size()) {
        throw std::runtime_error("Size mismatch error in elementMultiply() function.");
    }
    CheckData(y.data(), y.size());
    CheckData(x.data(), x.size());
    if (y.stride() == 1 && x.stride() == 1) {
        VectorMath::Mul(static_cast<int>(y.size()), y.data(), x.data(), y.data());
        return;
    }
    // The vector routine reads contiguous values; strided views go one by one.
    for (std::uint64_t i = 0; i < y.size(); ++i) {
        y[i] *= x[i];
    }
}

void elementAddMultiply(const VecView<float>& y, const VecView<float>& a, const VecView<float>& b) {
    if (y.size() != a.size() || y.size() != b.size()) {
        throw std::runtime_error("Size mismatch error in elementAddMultiply() function.");
    }
    if (y.stride() != 1 || a.stride() != 1 || b.stride() != 1) {
        throw std::runtime_error("Non-unit stride used in elementAddMultiply() function.");
    }
    CheckData(y.data(), y.size());
    CheckData(a.data(), a.size());
    CheckData(b.data(), b.size());
    float* out = y.data();
    const float* pa = a.data();
    const float* pb = b.data();
    for (std::uint64_t i = 0; i < y.size(); ++i) {
        out[i] += pa[i] * pb[i];
    }
}

void matrixMultiply(const MatView<float>& in, const MatView<float>& W, const MatView<float>& out) {
    // An n x k input times a k x m W gives an n x m out: 2 x 3 by 3 x 4 needs a 2 x 4 out.
    if (out.rows() != in.rows() || W.cols() != out.cols() || W.rows() != in.cols()) {
        throw std::runtime_error("Size mismatch error in matrixMultiply() function.");
    }
    CheckData(in.data(), in.rows() * in.cols());
    CheckData(W.data(), W.rows() * W.cols());
    CheckData(out.data(), out.rows() * out.cols());
    Product(in, W, out, false);
}

void matrixMultiply(const VecView<float>& x, const MatView<float>& A, const VecView<float>& y) {
    if (A.cols() != y.size() || A.rows() != x.size()) {
        throw std::runtime_error("Size mismatch error in matrixMultiply() function.");
    }
    VectorProduct(x, A, y, false);
}

void matrixMultiplyAdd(const VecView<float>& x, const MatView<float>& A, const VecView<float>& y) {
    if (A.cols() != y.size() || A.rows() != x.size()) {
        throw std::runtime_error("Size mismatch error in matrixMultiplyAdd() function.");
    }
    VectorProduct(x, A, y, true);
}

void checkBatchChunks(const MatView<float>* in, const MatView<float>* out, int count, int size,
                      const char* orderError, const char* sizeError) {
    for (int i = 0; i < count; ++i) {
        // Rows may stay equal or fall along the batch, so 5, 5, 3 passes and 3, 5 throws. The
        // chunks still running at a time step are then the first ones of the batch, with no gaps.
        if (i > 0 && in[i].rows() > in[i - 1].rows()) {
            throw std::runtime_error(orderError);
        }
        if (out[i].rows() != in[i].rows() || out[i].cols() != static_cast<std::uint64_t>(size)) {
            throw std::runtime_error(sizeError);
        }
    }
}

MatView<float> recurrentOutputRows(const MatView<float>& in, const MatView<float>& out,
                                   const float* workspace, int insize, int size, bool forward) {
    if (workspace == nullptr) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
    if (in.cols() != static_cast<std::uint64_t>(insize)) {
        throw std::runtime_error("Size mismatch error in matrixMultiply() function.");
    }
    // Also keeps the subtraction below from wrapping, as the row counts are unsigned.
    if (out.rows() < in.rows()) {
        throw std::out_of_range("row index out of bounds.");
    }
    if (out.cols() < static_cast<std::uint64_t>(size)) {
        throw std::runtime_error("Cannot enlarge VecView");
    }
    // A longer out is filled from the top by a forward pass and down to the bottom by a reversed
    // one: with 10 output rows for 8 input rows they start at row 0 and row 2.
    const std::uint64_t first = forward ? 0 : out.rows() - in.rows();
    return out.Submatrix(first, 0, in.rows(), static_cast<std::uint64_t>(size));
}

namespace {

constexpr int kRowBlock = 64;

// Rounds up to a multiple of 8: 13 gives 20 / 8 = 2, so 16, and 16 stays 16. Widening before the +
// 7 avoids overflow near the largest int.
std::int64_t PaddedWidth(int width) { return 8 * ((static_cast<std::int64_t>(std::max(width, 0)) + 7) / 8); }

}  // namespace

// One block is enough because forwardRowBlocks reuses it: 100 rows of width 13 need 64 * 16 = 1024
// floats, 10 rows 160.
std::uint64_t rowBlockWorkspace(int rows, int size) {
    return static_cast<std::uint64_t>(std::min(std::max(rows, 0), kRowBlock)) *
           static_cast<std::uint64_t>(PaddedWidth(size));
}

// Suits layers whose output row depends on nothing but the same input row, since the layer sees at
// most 64 rows at a time, and which need no workspace, since they get nullptr. A block is finished
// in the workspace before its out rows are written, so out may lie over the input rows of that
// block; later input rows survive as long as the output has not advanced into them.
void forwardRowBlocks(const CblasLayer& layer, const MatView<float>* in, MatView<float>* out, int count,
                      float* workspace) {
    for (int i = 0; i < count; ++i) {
        const std::uint64_t rows = in[i].rows();
        if (out[i].rows() != rows || out[i].cols() != static_cast<std::uint64_t>(layer.size)) {
            throw std::runtime_error("Size mismatch error in matrixMultiply() function.");
        }
        if (rows > 0 && workspace == nullptr) {
            throw std::runtime_error("Cannot view nullptr with size > 0");
        }
        for (std::uint64_t first = 0; first < rows; first += kRowBlock) {
            // 150 rows run as 64, 64 and 22.
            const std::uint64_t n = std::min<std::uint64_t>(kRowBlock, rows - first);
            MatView<float> block(workspace, n, static_cast<std::uint64_t>(layer.size),
                                 PaddedWidth(layer.size), 1);
            layer.Forward(in[i].Submatrix(first, 0, n, in[i].cols()), block, nullptr);
            for (std::uint64_t r = 0; r < n; ++r) {
                const VecView<float> from = block.row(r);
                const VecView<float> to = out[i].row(first + r);
                if (to.stride() == 1) {
                    std::memcpy(to.data(), from.data(), sizeof(float) * from.size());
                    continue;
                }
                for (std::uint64_t c = 0; c < from.size(); ++c) {
                    to[c] = from[c];
                }
            }
        }
    }
}

void normalizeVector(const VecView<float>& v) {
    if (v.stride() != 1) {
        throw std::runtime_error("Non-unit stride used in normalizeVector() function.");
    }
    CheckData(v.data(), v.size());
    const int n = static_cast<int>(v.size());
    // The values 1 and 3 sum to 4 and become 0.25 and 0.75.
    const float sum = VectorMath::Sasum(n, v.data(), 1);
    VectorMath::Sscal(n, 1.0f / sum, v.data(), 1);
}

}  // namespace BasecallCore
