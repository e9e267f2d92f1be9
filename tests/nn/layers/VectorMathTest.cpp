/*
 * Holds the vector kernels to scalar reference arithmetic: the element functions, the fused gated
 * update and bias-tanh, and the matrix product. Element functions get a relative tolerance against
 * the standard library, while batched against single calls, fused against separate steps, and
 * products against their chains must agree exactly. Tests that pass a KernelWidth repeat their
 * cases at the widest, AVX2 and SSE settings. Several calls use one buffer for input and output,
 * so working in place is part of what the kernels must support.
 */
#include "nn/layers/VectorMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace BasecallCore::VectorMath {
namespace {

// Values around every edge of the element functions, in a length that is
// not a multiple of the vector width so the tail path runs too.
std::vector<float> Sweep() {
    // Float exp overflows between 88.7 and 88.8, the sigmoid is cut to zero at -30, tanh must be
    // exactly 1 from 9 on, and exp(-104) is below half the smallest subnormal, so it rounds to
    // zero.
    std::vector<float> x = {0.0f,
                            -0.0f,
                            88.7f,
                            -88.7f,
                            88.8f,
                            -88.8f,
                            30.0f,
                            -30.0f,
                            -29.9f,
                            -30.1f,
                            1e-8f,
                            -1e-8f,
                            0.5f,
                            -0.5f,
                            9.0f,
                            -9.0f,
                            20.0f,
                            -104.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    // Adds 541 values to the 20 above. The total of 561 is odd, so some elements are left over
    // after the full vectors.
    for (float v = -100.0f; v <= 100.0f; v += 0.37f) {
        x.push_back(v);
    }
    return x;
}

// NaN must meet NaN, and infinities and zeros must match exactly, since a relative tolerance means
// nothing there. Other values may differ by 4e-7 of the expected one. The extra 1e-38 covers
// subnormal results: exp(-88.7) is about 3e-39, so a kernel returning 0 for it still passes.
void ExpectCloseRelative(float expected, float got, float x) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << "x = " << x;
    } else if (std::isinf(expected) || expected == 0.0f) {
        EXPECT_EQ(expected, got) << "x = " << x;
    } else {
        EXPECT_NEAR(expected, got, 4e-7f * std::fabs(expected) + 1e-38f) << "x = " << x;
    }
}

TEST(VectorMath, ExpTanhSigmoidMatchTheStandardLibrary) {
    std::vector<float> x = Sweep();
    x.push_back(std::nanf(""));
    const int n = static_cast<int>(x.size());
    std::vector<float> e(n), t(n), s(n);
    Exp(n, x.data(), e.data());
    Tanh(n, x.data(), t.data());
    Sigmoid(n, x.data(), s.data());
    for (int i = 0; i < n; ++i) {
        ExpectCloseRelative(std::exp(x[i]), e[i], x[i]);
        ExpectCloseRelative(std::tanh(x[i]), t[i], x[i]);
        // The comparison is false for NaN as well, so the reference expects 0 for NaN, just as for
        // -30 and below.
        const float sig = x[i] > -30.0f ? 1.0f / (1.0f + std::exp(-x[i])) : 0.0f;
        ExpectCloseRelative(sig, s[i], x[i]);
    }
}

// Each kernel width on this machine, densely over the range where tanh and
// the sigmoid are not yet saturated, and exactly +-1 where tanh is.
TEST(VectorMath, TanhAndSigmoidOfEveryKernelWidth) {
    std::vector<float> x = Sweep();
    for (float v = -10.0f; v <= 10.0f; v += 0.001f) {
        x.push_back(v);
    }
    const int n = static_cast<int>(x.size());
    for (const KernelWidth width : {KernelWidth::Widest, KernelWidth::Avx2, KernelWidth::Sse}) {
        SCOPED_TRACE(static_cast<int>(width));
        std::vector<float> t(n), s(n);
        Tanh(n, x.data(), t.data(), width);
        Sigmoid(n, x.data(), s.data(), width);
        for (int i = 0; i < n; ++i) {
            ExpectCloseRelative(std::tanh(x[i]), t[i], x[i]);
            // tanh(9) is about 1 - 3e-8, so the tolerance above would accept a neighbour of 1.
            // This check demands exactly 1 with the sign of x.
            if (std::fabs(x[i]) >= 9.0f) {
                EXPECT_EQ(std::copysign(1.0f, x[i]), t[i]) << x[i];
            }
            const float sig = x[i] > -30.0f ? 1.0f / (1.0f + std::exp(-x[i])) : 0.0f;
            ExpectCloseRelative(sig, s[i], x[i]);
        }
        // A single element cannot fill a vector, so this sends NaN through the tail path, in
        // place, at each width.
        float nan = std::nanf("");
        Tanh(1, &nan, &nan, width);
        EXPECT_TRUE(std::isnan(nan));
    }
}

// The fused gated update against the plain formula, for row lengths with
// and without a partial block, at every kernel width.
TEST(VectorMath, GatedUpdateMatchesItsFormula) {
    for (const int S : {1, 5, 16, 64, 70}) {
        // Offset of the third section of a row. Sections start at 0, S and C, each S long, and the
        // 3 elements before C belong to none. For S = 5, C is 13 and the sections are 0 to 4, 5 to
        // 9 and 13 to 17.
        const int C = 2 * S + 3;
        std::vector<float> x(C + S), b(C + S), u(C + S), h0(S);
        for (int j = 0; j < C + S; ++j) {
            x[j] = 2.5f * std::sin(0.7f * j);
            b[j] = 0.3f * std::cos(1.3f * j);
            u[j] = 1.7f * std::sin(0.11f * j + 1.0f);
        }
        for (int j = 0; j < S; ++j) {
            h0[j] = 0.9f * std::cos(0.5f * j);
        }
        for (const KernelWidth width : {KernelWidth::Widest, KernelWidth::Avx2, KernelWidth::Sse}) {
            SCOPED_TRACE(::testing::Message() << "S " << S << " width " << static_cast<int>(width));
            // Fresh copies for each width, because the call updates h in place and x is handed
            // over as a writable buffer. The -7 filling makes an element missing from the copy
            // stand out.
            std::vector<float> xs = x, h = h0, copy(S, -7.0f);
            float* copies[] = {copy.data()};
            GatedUpdate(1, S, C, xs.data(), 0, b.data(), u.data(), 0, h.data(), 0, copies, width);
            EXPECT_EQ(copy, h);
            for (int j = 0; j < S; ++j) {
                // The reference is computed in double, so nearly all of the difference comes from
                // the float kernel. The first section gives r, the second z and the third c, where
                // r scales only the u term. The new state is z * old + (1 - z) * c, so z near 1
                // keeps the old state.
                const double r = 1.0 / (1.0 + std::exp(-(double(x[j]) + b[j] + u[j])));
                const double z = 1.0 / (1.0 + std::exp(-(double(x[S + j]) + b[S + j] + u[S + j])));
                const double c = std::tanh(double(x[C + j]) + b[C + j] + r * u[C + j]);
                EXPECT_NEAR(z * h0[j] + (1.0 - z) * c, h[j], 2e-6) << j;
            }
            // Three chunks in one call, their rows apart by strides of
            // their own, each gets what it gets alone; the second writes
            // no copy.
            const std::int64_t xStride = C + S + 3, uStride = C + S + 5, hStride = S + 2;
            // The three strides differ from each other and from the row lengths. For S = 5 they
            // are 21, 23 and 7, so a kernel that mixes them up reads the wrong elements.
            std::vector<float> xs3(3 * xStride), us3(3 * uStride), hs3(3 * hStride), copy3(S, -7.0f);
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < C + S; ++j) {
                    // Scaling by 1, 0.7 and 0.4 gives each chunk its own data, so results landing
                    // in the wrong chunk are noticed.
                    xs3[i * xStride + j] = x[j] * (1.0f - 0.3f * i);
                    us3[i * uStride + j] = u[j] + 0.1f * i;
                }
                for (int j = 0; j < S; ++j) hs3[i * hStride + j] = h0[j] - 0.2f * i;
            }
            // Taken before the call, because the single runs below must start from the same x and
            // the same old state, which the batched call overwrites.
            const std::vector<float> xsBefore = xs3, hsBefore = hs3;
            // A null entry means that its chunk writes no copy. Here only chunk 2 has a target.
            float* copies3[] = {nullptr, nullptr, copy3.data()};
            GatedUpdate(3, S, C, xs3.data(), xStride, b.data(), us3.data(), uStride, hs3.data(), hStride,
                        copies3, width);
            for (int i = 0; i < 3; ++i) {
                std::vector<float> xi(xsBefore.begin() + i * xStride, xsBefore.begin() + i * xStride + C + S);
                std::vector<float> hi(hsBefore.begin() + i * hStride, hsBefore.begin() + i * hStride + S);
                // The whole copies argument may be null too. The u rows come straight from us3, so
                // this comparison relies on the batched call leaving them as they were.
                GatedUpdate(1, S, C, xi.data(), 0, b.data(), us3.data() + i * uStride, 0, hi.data(), 0,
                            nullptr, width);
                EXPECT_TRUE(std::equal(hi.begin(), hi.end(), hs3.begin() + i * hStride)) << "chunk " << i;
            }
            EXPECT_TRUE(std::equal(copy3.begin(), copy3.end(), hs3.begin() + 2 * hStride));
        }
    }
}

// The fused bias, tanh and scale give the bits of the three steps apart,
// partial blocks included, on every row of a matrix and nothing between the
// rows.
TEST(VectorMath, BiasTanhIsAddThenTanhThenScale) {
    for (const int n : {1, 15, 40, 64}) {
        const int rows = 3, stride = n + 5;
        std::vector<float> x(static_cast<std::size_t>(rows) * stride), b(n);
        // The 5 padding elements of each row are filled as well. Comparing the whole buffers below
        // then also shows that the gaps were not written.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = 3.0f * std::sin(0.9f * i);
        for (int i = 0; i < n; ++i) b[i] = 0.5f * std::cos(0.4f * i);
        for (const KernelWidth width : {KernelWidth::Widest, KernelWidth::Avx2, KernelWidth::Sse}) {
            std::vector<float> fused = x, apart = x;
            BiasTanh(rows, n, b.data(), 5.0f, fused.data(), stride, width);
            for (int r = 0; r < rows; ++r) {
                // The order matters: the bias goes in before tanh and the scale comes after it, so
                // results lie within -5 and 5.
                float* row = apart.data() + r * stride;
                Add(n, row, b.data(), row);
                Tanh(n, row, row, width);
                for (int i = 0; i < n; ++i) row[i] *= 5.0f;
            }
            EXPECT_EQ(fused, apart) << "n " << n << " width " << static_cast<int>(width);
        }
    }
}

TEST(VectorMath, SigmoidCutOffAndNaN) {
    const float nan = std::nanf("");
    std::vector<float> x = {-30.0f, -31.0f, -29.9f, 0.0f, nan, -1000.0f, 1000.0f};
    Sigmoid(static_cast<int>(x.size()), x.data(), x.data());  // in place
    EXPECT_EQ(0.0f, x[0]);
    EXPECT_EQ(0.0f, x[1]);
    // Just above the cut-off the true value is still returned: exp(-29.9) is about 1.03e-13. At
    // -30 itself the result is already 0.
    EXPECT_NEAR(1.03e-13f, x[2], 0.01e-13f);
    EXPECT_EQ(0.5f, x[3]);
    // The sigmoid turns NaN into 0, unlike Exp and Tanh, which pass it on. Code behind a sigmoid
    // therefore cannot count on NaN to reveal bad input.
    EXPECT_EQ(0.0f, x[4]);
    EXPECT_EQ(0.0f, x[5]);
    EXPECT_EQ(1.0f, x[6]);
}

TEST(VectorMath, ExpEdgesAndNaN) {
    std::vector<float> x = {88.7f, 89.0f, -200.0f, std::nanf("")};
    Exp(static_cast<int>(x.size()), x.data(), x.data());
    // exp(88.7) is about 3.3e38, just below the largest float of about 3.4e38. exp(89) is about
    // 4.5e38 and must become infinity.
    EXPECT_TRUE(std::isfinite(x[0]));
    EXPECT_TRUE(std::isinf(x[1]));
    EXPECT_EQ(0.0f, x[2]);
    EXPECT_TRUE(std::isnan(x[3]));
    Tanh(0, nullptr, nullptr);  // nothing to do, nothing touched
}

TEST(VectorMath, AddMulScalAsum) {
    // Nine elements are one more than an 8-float vector, so index 8 checks the tail.
    std::vector<float> a = {1, -2, 3, -4, 5, -6, 7, -8, 9};
    std::vector<float> b = {2, 2, 2, 2, 2, 2, 2, 2, 2};
    std::vector<float> r(9);
    Add(9, a.data(), b.data(), r.data());
    EXPECT_EQ(3.0f, r[0]);
    EXPECT_EQ(11.0f, r[8]);
    Mul(9, a.data(), b.data(), r.data());
    EXPECT_EQ(-4.0f, r[1]);
    EXPECT_EQ(45.0f, Sasum(9, a.data(), 1));
    // The count is the number of elements taken, not the span: 5 elements at stride 2 reach index
    // 8.
    EXPECT_EQ(25.0f, Sasum(5, a.data(), 2));  // 1 + 3 + 5 + 7 + 9
    Sscal(9, 0.5f, a.data(), 1);
    EXPECT_EQ(4.5f, a[8]);
    EXPECT_EQ(0.0f, Sasum(0, a.data(), 1));
}

// Each element of a product is one fused multiply-add chain over k in order
// (a plain multiply and add per step in the 128-bit kernels), whatever the
// shape: one row or many, panels with partial last vectors, padded and
// unpadded strides, and nothing beyond the N columns of C is written.
TEST(VectorMath, ProductOfEveryWidthIsOneChainPerElement) {
    struct Shape {
        int M, N, K;
        int pad;  // extra floats at the end of every row of A, B and C
    };
    // The last shape has K = 0, an empty sum: C must become zero without accumulate and stay
    // unchanged with it.
    const Shape shapes[] = {{1, 1, 1, 0},     {1, 192, 64, 0}, {1, 288, 96, 3},  {1, 300, 5, 0},
                            {2, 17, 3, 1},    {3, 40, 64, 0},  {5, 16, 19, 2},   {7, 240, 80, 0},
                            {8, 4, 1, 0},     {9, 33, 7, 5},   {20, 192, 64, 0}, {21, 20, 1024, 0},
                            {32, 288, 96, 0}, {33, 15, 2, 1},  {4, 8, 0, 0}};
    for (const Shape& shape : shapes) {
        const int M = shape.M, N = shape.N, K = shape.K;
        const int lda = K + shape.pad, ldb = N + shape.pad, ldc = N + shape.pad;
        SCOPED_TRACE(testing::Message() << M << " x " << K << " . " << K << " x " << N);
        // The one extra float keeps B from being empty when K is 0.
        std::vector<float> A(static_cast<std::size_t>(M) * lda), B(static_cast<std::size_t>(K) * ldb + 1);
        for (std::size_t i = 0; i < A.size(); ++i) A[i] = std::sin(0.37f * static_cast<float>(i) + 0.1f);
        for (std::size_t i = 0; i < B.size(); ++i) B[i] = std::cos(0.11f * static_cast<float>(i)) * 0.7f;
        std::vector<float> start(static_cast<std::size_t>(M) * ldc);
        for (std::size_t i = 0; i < start.size(); ++i) start[i] = 0.25f * static_cast<float>(i % 13) - 1.0f;
        for (const bool accumulate : {false, true}) {
            for (const KernelWidth width : {KernelWidth::Widest, KernelWidth::Avx2, KernelWidth::Sse}) {
                // The reference must round as the kernel does: fma rounds once per step, a
                // separate multiply and add twice. Without AVX2 the wider settings are expected to
                // give the 128-bit result, so they use the plain chain as well.
                const bool fused = width != KernelWidth::Sse ? HasAvx2() : false;
                std::vector<float> C = start;
                Product(M, N, K, A.data(), lda, B.data(), ldb, C.data(), ldc, accumulate, width);
                int wrong = 0;
                for (int i = 0; i < M; ++i) {
                    for (int j = 0; j < ldc; ++j) {
                        const float before = start[static_cast<std::size_t>(i) * ldc + j];
                        float want = before;
                        // Columns from N up to ldc are padding and must keep their starting value.
                        if (j < N) {
                            float sum = 0.0f;
                            for (int k = 0; k < K; ++k) {
                                const float a = A[static_cast<std::size_t>(i) * lda + k];
                                const float b = B[static_cast<std::size_t>(k) * ldb + j];
                                sum = fused ? std::fma(a, b, sum) : sum + a * b;
                            }
                            // The chain starts at zero and the old value is added once at the end.
                            // Starting the chain from the old value would round differently and
                            // fail the bit comparison.
                            want = accumulate ? before + sum : sum;
                        }
                        const float got = C[static_cast<std::size_t>(i) * ldc + j];
                        // Comparing bytes tells +0 from -0, which == does not. Counting the
                        // mismatches gives one failure per case instead of one per element.
                        wrong += std::memcmp(&got, &want, sizeof(float)) != 0 ? 1 : 0;
                    }
                }
                EXPECT_EQ(wrong, 0) << "accumulate " << accumulate << ", width " << static_cast<int>(width);
            }
        }
    }
}

// Every runner thread makes its own products at the same time as the others;
// they share nothing but the read-only operands.
TEST(VectorMath, ConcurrentProductsMatchTheOneThreadProduct) {
    const int M = 1000, N = 16, K = 19;
    std::vector<float> A(M * K), B(K * N), expected(M * N);
    for (int i = 0; i < M * K; ++i) {
        A[i] = std::sin(0.37f * i);
    }
    for (int i = 0; i < K * N; ++i) {
        B[i] = std::cos(0.11f * i);
    }
    // The reference is finished before any thread starts, so the threads only read it.
    Product(M, N, K, A.data(), K, B.data(), N, expected.data(), N);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            std::vector<float> C(M * N);
            for (int call = 0; call < 200; ++call) {
                // C is reused for 200 calls and must match each time, so a product without the
                // accumulate argument has to overwrite its output.
                Product(M, N, K, A.data(), K, B.data(), N, C.data(), N);
                if (std::memcmp(C.data(), expected.data(), C.size() * sizeof(float)) != 0) {
                    ++wrong;
                }
            }
        });
    }
    // The threads hold references to the locals of this test, so they must end before those go
    // away, and the count is final only after the last join.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace BasecallCore::VectorMath
