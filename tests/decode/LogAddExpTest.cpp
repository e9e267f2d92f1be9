/*
 * Compares the single-precision exponential and logarithm helpers with the double-precision
 * library, then checks the four-lane log-sum-exp that combines terms lane by lane. Besides
 * accuracy, the cases fix the limits: underflow to zero, overflow to infinity, NaN passed through,
 * and sums whose terms are negative infinity.
 */
#include "decode/basecall/LogAddExp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace BasecallCore {
namespace {

TEST(LogAddExp, ExpAgreesWithTheLibraryToAFewUlps) {
    for (float x = -86.0f; x <= 88.0f; x += 0.01371f) {
        const double reference = std::exp(static_cast<double>(x));
        // The quotient measures relative error, which keeps one tolerance meaningful from about
        // 1e-37 to 1e38.
        EXPECT_NEAR(LogAddExp::Exp(x) / reference, 1.0, 4e-7) << x;
    }
    EXPECT_EQ(LogAddExp::Exp(0.0f), 1.0f);
    EXPECT_EQ(LogAddExp::Exp(-100.0f), 0.0f);
    EXPECT_EQ(LogAddExp::Exp(-std::numeric_limits<float>::infinity()), 0.0f);
    // The largest float is about exp(88.72), so 89 already overflows.
    EXPECT_EQ(LogAddExp::Exp(89.0f), std::numeric_limits<float>::infinity());
    EXPECT_EQ(LogAddExp::Exp(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(LogAddExp::Exp(std::numeric_limits<float>::quiet_NaN())));
}

TEST(LogAddExp, Log1pAgreesWithTheLibraryOnTheUnitInterval) {
    for (float e = 0.0f; e <= 1.0f; e += 0.000731f) {
        const double reference = std::log1p(static_cast<double>(e));
        EXPECT_NEAR(LogAddExp::Log1pUnit(e), reference, 2e-7 * reference + 1e-12) << e;
    }
    EXPECT_NEAR(LogAddExp::Log1pUnit(1.0f), std::log(2.0), 1e-7);
    // In float, 1 + 1e-20 rounds to 1, so taking the logarithm of that sum would give 0 instead of
    // 1e-20.
    EXPECT_NEAR(LogAddExp::Log1pUnit(1e-20f), 1e-20, 1e-27);
}

// Two terms: the log-add lae(x, y) = max + log1p(exp(-|x - y|)).
float LogAdd(float x, float y) {
    const __m128 terms[2] = {_mm_set1_ps(x), _mm_set1_ps(y)};
    // All four lanes hold the same pair, so reading the lowest lane is enough.
    return _mm_cvtss_f32(LogAddExp::LogSumExp4(terms));
}

TEST(LogAddExp, LogAddOfTwoTerms) {
    EXPECT_NEAR(LogAdd(0.0f, 0.0f), std::log(2.0), 1e-7);
    EXPECT_NEAR(LogAdd(3.0f, -1.0f), std::log(std::exp(3.0) + std::exp(-1.0)), 1e-6);
    EXPECT_EQ(LogAdd(3.0f, -1.0f), LogAdd(-1.0f, 3.0f));
    EXPECT_EQ(LogAdd(5.0f, -std::numeric_limits<float>::infinity()), 5.0f);
    // exp(1000) overflows a float; working with differences from the maximum keeps the result
    // finite, and exp(-1000) simply vanishes.
    EXPECT_EQ(LogAdd(1000.0f, 0.0f), 1000.0f);
}

TEST(LogAddExp, LogSumExpAgreesWithTheChainedLogAdd) {
    for (float x = 1.0f; x < 9.0f; x += 0.0173f) {
        const float log = _mm_cvtss_f32(LogAddExp::LogPositive4(_mm_set1_ps(x)));
        EXPECT_NEAR(log, std::log(static_cast<double>(x)), 3e-7 * std::log(static_cast<double>(x)) + 1e-7)
            << x;
    }
    const float inf = std::numeric_limits<float>::infinity();
    // Each lane is its own sum over the three vectors. Lane 1 is all negative infinity, where
    // subtracting the maximum from itself would give NaN, yet the result must stay negative
    // infinity.
    const __m128 terms[3] = {_mm_setr_ps(0.0f, -inf, 100.0f, -3.0f), _mm_setr_ps(0.0f, -inf, -100.0f, 2.0f),
                             _mm_setr_ps(0.0f, -inf, 1.0f, 0.5f)};
    alignas(16) float result[4];
    _mm_store_ps(result, LogAddExp::LogSumExp4(terms));
    EXPECT_NEAR(result[0], std::log(3.0), 1e-6);
    EXPECT_EQ(result[1], -inf);
    EXPECT_NEAR(result[2], 100.0f, 1e-5);
    EXPECT_NEAR(result[3], std::log(std::exp(-3.0) + std::exp(2.0) + std::exp(0.5)), 1e-6);
}

}  // namespace
}  // namespace BasecallCore
