/*
 * Checks which activation names are accepted and what the vectorised activations give at zero, at
 * large negative inputs and for NaN. The v_ functions rewrite their array in place, so each result
 * is read from the slot its input was put in.
 */
#include "nn/layers/Activation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nn/layers/LayerTestUtil.h"

namespace BasecallCore {
namespace {

TEST(Activation, NamesMapToCodes) {
    const struct {
        const char* name;
        int code;
    } cases[] = {{"identity", 0}, {"tanh", 1}, {"sigmoid", 2}, {"logistic", 2}, {"relu", 3}, {"elu", 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, static_cast<int>(ActivationFromName(c.name))) << c.name;
    }
    // The lookup is exact: other case, a trailing space and an empty name are refused, and the
    // message repeats the name as given.
    for (const char* bad : {"Tanh", "TANH", "", "softmax", "tanh "}) {
        test::ExpectThrowWithMessage<std::runtime_error>([&] { ActivationFromName(bad); },
                                                         std::string("Unknown activation: ") + bad);
    }
}

TEST(Activation, EdgeValues) {
    const float nan = std::nanf("");
    // Sigmoid is exactly 0 at -30 and below, while -29.9 still gives about 1.03e-13. NaN becomes 0
    // here, whereas relu and elu keep it.
    std::vector<float> sig = {-30.0f, -31.0f, -29.9f, 0.0f, nan};
    v_sigmoid(sig.data(), 5);
    EXPECT_EQ(0.0f, sig[0]);
    EXPECT_EQ(0.0f, sig[1]);
    EXPECT_NEAR(1.03e-13f, sig[2], 0.01e-13f);
    EXPECT_EQ(0.5f, sig[3]);
    EXPECT_EQ(0.0f, sig[4]);

    std::vector<float> relu = {-0.5f, 0.0f, 2.0f, nan};
    v_relu(relu.data(), 4);
    EXPECT_EQ(0.0f, relu[0]);
    EXPECT_EQ(2.0f, relu[2]);
    EXPECT_TRUE(std::isnan(relu[3]));

    // More than one block of the vectorised exp.
    std::vector<float> elu(70, 2.0f);
    elu[0] = -1.0f;
    elu[69] = -1.0f;
    elu[5] = nan;
    v_elu(elu.data(), 70);
    EXPECT_NEAR(std::exp(-1.0f) - 1.0f, elu[0], 1e-7f);
    EXPECT_NEAR(std::exp(-1.0f) - 1.0f, elu[69], 1e-7f);
    EXPECT_EQ(2.0f, elu[1]);
    EXPECT_TRUE(std::isnan(elu[5]));

    // tanh(-20) differs from -1 by about 1e-17, far less than a float can show, so the comparison
    // is exact.
    std::vector<float> th = {0.0f, 1.0f, -20.0f};
    v_tanh(th.data(), 3);
    EXPECT_EQ(0.0f, th[0]);
    EXPECT_NEAR(std::tanh(1.0f), th[1], 1e-7f);
    EXPECT_EQ(-1.0f, th[2]);

    std::vector<float> id = {-3.0f, nan};
    v_identity(id.data(), 2);
    EXPECT_EQ(-3.0f, id[0]);
}

}  // namespace
}  // namespace BasecallCore
