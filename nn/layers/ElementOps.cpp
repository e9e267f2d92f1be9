#include "nn/layers/ElementOps.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "nn/layers/VectorMath.h"

namespace BasecallCore {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

constexpr std::int64_t kMaxBlasDim = std::numeric_limits<int>::max();

void CheckData(const float* data, std::uint64_t count) {
    if (data == nullptr && count > 0) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
}

// BLAS takes row-major matrices with unit column stride, a leading dimension
// of at least the column count and 32-bit sizes; other views are walked
// element by element so that any valid view still gives the right product.
bool BlasMatrix(const MatView<float>& m) {
    const std::int64_t minLd = m.cols() > 1 ? static_cast<std::int64_t>(m.cols()) : 1;
    return m.col_stride() == 1 && m.row_stride() >= minLd && m.row_stride() <= kMaxBlasDim &&
           m.rows() <= static_cast<std::uint64_t>(kMaxBlasDim) &&
           m.cols() <= static_cast<std::uint64_t>(kMaxBlasDim);
}

bool BlasVector(const VecView<float>& v) {
    return v.stride() > 0 && v.stride() <= kMaxBlasDim && v.size() <= static_cast<std::uint64_t>(kMaxBlasDim);
}

// y = x . A + beta * y, beta being 0 or 1.
void VectorProduct(const VecView<float>& x, const MatView<float>& A, const VecView<float>& y, float beta) {
    CheckData(A.data(), A.rows() * A.cols());
    CheckData(x.data(), x.size());
    CheckData(y.data(), y.size());
    if (BlasMatrix(A) && BlasVector(x) && BlasVector(y)) {
        VectorMath::Sgemv(true, static_cast<int>(A.rows()), static_cast<int>(A.cols()), 1.0f, A.data(),
                          static_cast<int>(A.row_stride()), x.data(), static_cast<int>(x.stride()), beta,
                          y.data(), static_cast<int>(y.stride()));
        return;
    }
    for (std::uint64_t j = 0; j < A.cols(); ++j) {
        float sum = 0.0f;
        for (std::uint64_t i = 0; i < A.rows(); ++i) {
            sum += x[i] * A(i, j);
        }
        y[j] = beta == 0.0f ? sum : y[j] + sum;
    }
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

void elementAddTanh(const VecView<float>& y, const VecView<float>& x, int squashed, float scale) {
    if (y.size() != x.size() || squashed < 0 || static_cast<std::uint64_t>(squashed) > y.size()) {
        throw std::runtime_error("Size mismatch error in elementAddTanh() function.");
    }
    if (y.stride() != 1 || x.stride() != 1) {
        throw std::runtime_error("Non-unit stride used in elementAddTanh() function.");
    }
    CheckData(y.data(), y.size());
    CheckData(x.data(), x.size());
    VectorMath::BiasTanh(squashed, x.data(), scale, y.data());
    const int rest = static_cast<int>(y.size()) - squashed;
    VectorMath::Add(rest, y.data() + squashed, x.data() + squashed, y.data() + squashed);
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
    if (out.rows() != in.rows() || W.cols() != out.cols() || W.rows() != in.cols()) {
        throw std::runtime_error("Size mismatch error in matrixMultiply() function.");
    }
    CheckData(in.data(), in.rows() * in.cols());
    CheckData(W.data(), W.rows() * W.cols());
    CheckData(out.data(), out.rows() * out.cols());
    if (BlasMatrix(in) && BlasMatrix(W) && BlasMatrix(out)) {
        VectorMath::Sgemm(false, false, static_cast<int>(out.rows()), static_cast<int>(W.cols()),
                          static_cast<int>(W.rows()), 1.0f, in.data(), static_cast<int>(in.row_stride()),
                          W.data(), static_cast<int>(W.row_stride()), 0.0f, out.data(),
                          static_cast<int>(out.row_stride()));
        return;
    }
    for (std::uint64_t r = 0; r < out.rows(); ++r) {
        for (std::uint64_t c = 0; c < out.cols(); ++c) {
            float sum = 0.0f;
            for (std::uint64_t k = 0; k < W.rows(); ++k) {
                sum += in(r, k) * W(k, c);
            }
            out(r, c) = sum;
        }
    }
}

void matrixMultiply(const VecView<float>& x, const MatView<float>& A, const VecView<float>& y) {
    if (A.cols() != y.size() || A.rows() != x.size()) {
        throw std::runtime_error("Size mismatch error in matrixMultiply() function.");
    }
    VectorProduct(x, A, y, 0.0f);
}

void matrixMultiplyAdd(const VecView<float>& x, const MatView<float>& A, const VecView<float>& y) {
    if (A.cols() != y.size() || A.rows() != x.size()) {
        throw std::runtime_error("Size mismatch error in matrixMultiplyAdd() function.");
    }
    VectorProduct(x, A, y, 1.0f);
}

void checkBatchChunks(const MatView<float>* in, const MatView<float>* out, int count, int size,
                      const char* orderError, const char* sizeError) {
    for (int i = 0; i < count; ++i) {
        if (i > 0 && in[i].rows() > in[i - 1].rows()) {
            throw std::runtime_error(orderError);
        }
        if (out[i].rows() != in[i].rows() || out[i].cols() != static_cast<std::uint64_t>(size)) {
            throw std::runtime_error(sizeError);
        }
    }
}

void projectBlock(const MatView<float>* in, int active, std::uint64_t first, int block,
                  const MatView<float>& W, std::int64_t rowStride, bool forward, float* out) {
    for (int i = 0; i < active; ++i) {
        const std::uint64_t rows = in[i].rows();
        if (first >= rows) {
            continue;
        }
        const std::uint64_t end = std::min<std::uint64_t>(first + static_cast<std::uint64_t>(block), rows);
        const std::uint64_t count = end - first;
        const std::uint64_t lo = forward ? first : rows - end;
        const MatView<float> P(out + static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(block) *
                                         static_cast<std::uint64_t>(rowStride),
                               count, W.cols(), rowStride, 1);
        matrixMultiply(in[i].Submatrix(lo, 0, count, in[i].cols()), W, P);
    }
}

namespace {

constexpr int kRowBlock = 64;

std::int64_t PaddedWidth(int width) { return 8 * ((static_cast<std::int64_t>(std::max(width, 0)) + 7) / 8); }

}  // namespace

std::uint64_t rowBlockWorkspace(int rows, int size) {
    return static_cast<std::uint64_t>(std::min(std::max(rows, 0), kRowBlock)) *
           static_cast<std::uint64_t>(PaddedWidth(size));
}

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
            const std::uint64_t n = std::min<std::uint64_t>(kRowBlock, rows - first);
            MatView<float> block(workspace, n, static_cast<std::uint64_t>(layer.size),
                                 PaddedWidth(layer.size), 1);
            layer.Forward(in[i].Submatrix(first, 0, n, in[i].cols()), block, nullptr);
            for (std::uint64_t r = 0; r < n; ++r) {
                const VecView<float> from = block.row(r);
                const VecView<float> to = out[i].row(first + r);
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
    const float sum = VectorMath::Sasum(n, v.data(), 1);
    VectorMath::Sscal(n, 1.0f / sum, v.data(), 1);
}

}  // namespace BasecallCore
