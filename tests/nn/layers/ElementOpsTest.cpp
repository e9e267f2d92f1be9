/*
 * Checks the vector and matrix primitives that work in place on views. The first test chains calls
 * on one vector, so each expected result builds on the one before. The second drives every listed
 * size or stride error and then confirms that the output buffers kept their values. The last
 * compares the matrix products with plain loops for two memory layouts of the same weights.
 */
#include "nn/layers/ElementOps.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nn/layers/LayerTestUtil.h"

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using test::ExpectThrowWithMessage;

TEST(ElementOps, ElementWiseResults) {
    std::vector<float> y = {1, 2, 3}, x = {10, 20, 30}, a = {2, 2, 2};
    elementAdd(VecView<float>(y), VecView<float>(x));
    EXPECT_EQ((std::vector<float>{11, 22, 33}), y);
    elementMultiply(VecView<float>(y), VecView<float>(a));
    EXPECT_EQ((std::vector<float>{22, 44, 66}), y);
    // Adds the product of the last two arguments to the first: 22 + 2 * 10 = 42, 44 + 2 * 20 = 84
    // and 66 + 2 * 30 = 126.
    elementAddMultiply(VecView<float>(y), VecView<float>(a), VecView<float>(x));
    EXPECT_EQ((std::vector<float>{42, 84, 126}), y);

    // elementMultiply takes strided views: every other value of z.
    std::vector<float> z = {1, 9, 2, 9, 3, 9};
    elementMultiply(VecView<float>(z.data(), 3, 2), VecView<float>(a));
    EXPECT_EQ((std::vector<float>{2, 9, 4, 9, 6, 9}), z);

    std::vector<float> v = {1, -3, 4};
    // The divisor is the sum of absolute values, 1 + 3 + 4 = 8, so signs survive: 1 / 8 = 0.125
    // and -3 / 8 = -0.375. A signed sum would be 2 and give 0.5 for the first value.
    normalizeVector(VecView<float>(v));
    EXPECT_FLOAT_EQ(0.125f, v[0]);
    EXPECT_FLOAT_EQ(-0.375f, v[1]);
}

TEST(ElementOps, FailuresLeaveOutputUntouched) {
    std::vector<float> y = {1, 2, 3, 4}, x = {1, 1, 1, 1, 1, 1};
    // y2s has the same size as x2 but stride 2, so it passes the size check and reaches the stride
    // check.
    const VecView<float> y3(y.data(), 3, 1), x2(x.data(), 2, 1), y2s(y.data(), 2, 2), x3(x.data(), 3, 1);
    std::vector<float> w(6, 1.0f), out(6, 5.0f);
    const MatView<float> w23(w.data(), 2, 3), in32(x.data(), 3, 2), out32(out.data(), 3, 2);
    const MatView<float> in22(x.data(), 2, 2), out22(out.data(), 2, 2);
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { elementAdd(y3, x2); }, "Size mismatch error in elementAdd() function."},
        {[&] { elementAdd(y2s, x2); }, "Non-unit stride used in elementAdd() function."},
        {[&] { elementMultiply(y3, x2); }, "Size mismatch error in elementMultiply() function."},
        {[&] { elementAddMultiply(y3, x3, x2); }, "Size mismatch error in elementAddMultiply() function."},
        {[&] { elementAddMultiply(y2s, x2, x2); }, "Non-unit stride used in elementAddMultiply() function."},
        {[&] { normalizeVector(y2s); }, "Non-unit stride used in normalizeVector() function."},
        // out rows != in rows; W rows != in cols; W cols != out cols.
        {[&] { matrixMultiply(in32, w23, out22); }, "Size mismatch error in matrixMultiply() function."},
        {[&] { matrixMultiply(in22, MatView<float>(w.data(), 3, 2), out22); },
         "Size mismatch error in matrixMultiply() function."},
        {[&] { matrixMultiply(in32, w23, out32); }, "Size mismatch error in matrixMultiply() function."},
        {[&] { matrixMultiply(x3, w23, y3); }, "Size mismatch error in matrixMultiply() function."},
        {[&] { matrixMultiplyAdd(x2, w23, x2); }, "Size mismatch error in matrixMultiplyAdd() function."},
    };
    // The calls run in sequence on the same buffers, so a single comparison after the loop covers
    // all of them.
    for (const auto& c : cases) {
        ExpectThrowWithMessage<std::runtime_error>(c.call, c.message);
    }
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4}), y);
    EXPECT_EQ(std::vector<float>(6, 5.0f), out);
}

TEST(ElementOps, ProductsMatchPlainLoopsForAnyLayout) {
    // in 2 x 3, W 3 x 4; W given once row-major (library path) and once as
    // a transposed view (element-by-element path).
    std::vector<float> in = {1, 2, 3, -1, 0.5f, 2};
    std::vector<float> w(12), wt(12);
    // Fills both buffers with the same logical matrix: element (k, c) sits at k * 4 + c in w and
    // at c * 3 + k in wt.
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 4; ++c) w[k * 4 + c] = wt[c * 3 + k] = 0.1f * (k + 1) - 0.2f * c;
    std::vector<float> expected(8, 0.0f);
    // Reference product; for r = 0, c = 0 it is 1 * 0.1 + 2 * 0.2 + 3 * 0.3 = 1.4.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 3; ++k) expected[r * 4 + c] += in[r * 3 + k] * w[k * 4 + c];

    for (const MatView<float>& W : {MatView<float>(w.data(), 3, 4), MatView<float>(wt.data(), 3, 4, 1, 3)}) {
        std::vector<float> out(16, -1.0f);
        // The output rows are 4 wide but 8 apart, so a product that ignored the row stride would
        // put the second row at out[4].
        matrixMultiply(MatView<float>(in.data(), 2, 3), W, MatView<float>(out.data(), 2, 4, 8, 1));
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(expected[r * 4 + c], out[r * 8 + c]);
        EXPECT_EQ(-1.0f, out[4]);  // padding beyond the row untouched

        std::vector<float> y(4, 0.0f);
        matrixMultiply(VecView<float>(in.data(), 3, 1), W, VecView<float>(y));
        for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(expected[c], y[c]);
        // Adds the second input row's product to what y already holds, so y becomes the sum of
        // both expected rows; for column 0 that is 1.4 + 0.6 = 2.
        matrixMultiplyAdd(VecView<float>(in.data() + 3, 3, 1), W, VecView<float>(y));
        for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(expected[c] + expected[4 + c], y[c]);
    }
}

}  // namespace
}  // namespace BasecallCore
