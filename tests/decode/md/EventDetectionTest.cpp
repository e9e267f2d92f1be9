/*
 * Runs the segmentation of a raw signal into events on synthetic step signals whose level changes
 * are known. DetectEvents is checked end to end for short, flat, clean, noisy and strided input
 * and for refused arguments. Its building blocks are checked on small arrays: cumulative sums feed
 * a windowed t-statistic or mean difference, and boundaries are then picked from the peaks of two
 * such curves. The last cases cover the simpler jump finder, which uses a single window and
 * threshold.
 */
#include "decode/md/EventDetection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "decode/md/SignalJumps.h"

namespace {

using BasecallMD::DetectEvents;
using skua::data_wrappers::VecView;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The view does not own the samples, so the vector must outlive it; a temporary must not be
// passed.
VecView<const float> View(const std::vector<float>& x) { return VecView<const float>(x); }

// Levels held for the given lengths, with seeded Gaussian noise.
std::vector<float> Steps(const std::vector<std::pair<float, int>>& levels, float noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, noise);
    std::vector<float> x;
    for (const auto& [level, length] : levels) {
        for (int i = 0; i < length; ++i) {
            // With noise 0 nothing is drawn and the levels are exact, which the clean-step cases
            // need for their exact boundaries and means.
            x.push_back(level + (noise > 0.0f ? dist(rng) : 0.0f));
        }
    }
    return x;
}

// Events must cover the n samples without gaps or overlaps: they start at 0, each begins where the
// one before ends, and the lengths add up to n.
void ExpectTiling(const Common::EventData<Common::Deep>& events, std::size_t n) {
    // A fatal check, because the next line reads the first event.
    ASSERT_GT(events.size(), 0U);
    EXPECT_EQ(events.start[0], 0);
    // Written as `i + 1 < size` because `size - 1` would wrap around for an unsigned size of 0.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events.start[i] + events.length[i], events.start[i + 1]);
    }
    EXPECT_EQ(std::accumulate(events.length.begin(), events.length.end(), std::int64_t{0}),
              static_cast<std::int64_t>(n));
}

TEST(DetectEvents, ShortSignalIsOneEvent) {
    const std::vector<float> x = {1.0f, 3.0f, 5.0f, 7.0f};  // n = 4 <= 2 * 2
    const auto events = DetectEvents(View(x), 2, 1, 0.1, 0.1, 0.01);
    EXPECT_THAT(events.start, ElementsAre(0));
    EXPECT_THAT(events.length, ElementsAre(4));
    EXPECT_FLOAT_EQ(events.mean[0], 4.0f);
    // The squared deviations 9, 1, 1, 9 are divided by n = 4, not by n - 1, which gives 5.
    EXPECT_FLOAT_EQ(events.stdv[0], std::sqrt(5.0f));

    const std::vector<float> zeros(6, 0.0f);
    const auto flat = DetectEvents(View(zeros), 3, 3, 1.0, 1.0, 0.1);
    EXPECT_THAT(flat.length, ElementsAre(6));
    EXPECT_EQ(flat.stdv[0], 0.0f);  // this path has no 1e-4 floor
}

TEST(DetectEvents, LongFlatSignalIsOneEventWithFlooredDeviation) {
    const std::vector<float> zeros(100, 0.0f);
    const auto events = DetectEvents(View(zeros), 5, 10, 1.0, 1.0, 0.1);
    EXPECT_THAT(events.start, ElementsAre(0));
    EXPECT_THAT(events.length, ElementsAre(100));
    // Beyond the short-signal path a deviation of 0 is reported as 1e-4.
    EXPECT_FLOAT_EQ(events.stdv[0], 1e-4f);
}

TEST(DetectEvents, CleanStepGivesTwoEventsMeetingAtTheStep) {
    const std::vector<float> x = Steps({{0.0f, 60}, {10.0f, 60}}, 0.0f, 1);
    const auto events = DetectEvents(View(x), 4, 8, 5.0, 5.0, 1.0);
    // Both windows respond to the same step, yet it must yield a single boundary, placed on the
    // first sample of the new level.
    EXPECT_THAT(events.start, ElementsAre(0, 60));
    EXPECT_THAT(events.length, ElementsAre(60, 60));
    EXPECT_FLOAT_EQ(events.mean[0], 0.0f);
    EXPECT_FLOAT_EQ(events.mean[1], 10.0f);
    EXPECT_FLOAT_EQ(events.stdv[1], 1e-4f);
}

TEST(DetectEvents, NoisyStepsAreFoundAndTileTheSignal) {
    const std::vector<float> x =
        Steps({{80.0f, 40}, {95.0f, 30}, {70.0f, 50}, {88.0f, 25}, {60.0f, 45}}, 1.5f, 7);
    // The number of events is left open, since noise can lift the statistic above the low first
    // threshold of 1.4 elsewhere. Only the tiling, a start near each real change and the means are
    // required.
    const auto events = DetectEvents(View(x), 3, 6, 1.4, 9.0, 0.2);
    ExpectTiling(events, x.size());
    // Each level change is found within a few samples.
    for (const std::int64_t change : {40, 70, 120, 145}) {
        const bool found = std::any_of(events.start.begin(), events.start.end(),
                                       [change](std::int64_t s) { return std::llabs(s - change) <= 2; });
        EXPECT_TRUE(found) << "no event starts near " << change;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        double sum = 0.0;
        // Recomputes the mean directly from the samples in start to start + length, end excluded,
        // so an event whose bounds and mean disagree is caught.
        for (std::int64_t k = events.start[i]; k < events.start[i] + events.length[i]; ++k) {
            sum += x[static_cast<std::size_t>(k)];
        }
        EXPECT_NEAR(events.mean[i], sum / static_cast<double>(events.length[i]), 1e-3);
    }
}

TEST(DetectEvents, ThresholdsAboveEveryStatisticGiveOneEvent) {
    // The noise matters: with exact levels the spread in both windows would fall to its tiny
    // floor, and the statistic at the step would exceed even 1e9.
    const std::vector<float> x = Steps({{0.0f, 50}, {10.0f, 50}}, 0.5f, 3);
    const auto events = DetectEvents(View(x), 4, 8, 1e9, 1e9, 0.1);
    EXPECT_THAT(events.start, ElementsAre(0));
    EXPECT_THAT(events.length, ElementsAre(100));
}

TEST(DetectEvents, StridedViewIsReadInViewOrder) {
    std::vector<float> interleaved;
    for (const float v : Steps({{0.0f, 60}, {10.0f, 60}}, 0.0f, 1)) {
        interleaved.push_back(v);
        // The filler lies between the viewed samples. Reading the memory without the stride would
        // mix -1000 into every window and hide the step at 60.
        interleaved.push_back(-1000.0f);
    }
    const VecView<const float> everyOther(interleaved.data(), interleaved.size() / 2, 2);
    const auto events = DetectEvents(everyOther, 4, 8, 5.0, 5.0, 1.0);
    EXPECT_THAT(events.start, ElementsAre(0, 60));
}

TEST(DetectEvents, GuardedInputs) {
    // An empty signal gives an empty table, not an exception.
    EXPECT_EQ(DetectEvents(VecView<const float>(), 3, 6, 1.0, 1.0, 0.1).size(), 0U);
    const std::vector<float> x(10, 1.0f);
    // Each window is set to 0 in turn, so both have to be validated.
    for (const auto& [w1, w2] : {std::pair<std::uint64_t, std::uint64_t>{0, 3}, {3, 0}}) {
        try {
            DetectEvents(View(x), w1, w2, 1.0, 1.0, 0.1);
            ADD_FAILURE() << "window of 0 accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("window lengths of at least 1"));
        }
    }
    // A view of 2^31 samples is refused before any of them is read.
    const float one = 1.0f;
    // The view claims 2^31 samples but only one float backs it, so the length check has to come
    // before any loop over the data. That length is one more than a 32-bit signed integer can
    // hold.
    const VecView<const float> huge(&one, std::uint64_t{1} << 31, 1);
    EXPECT_THROW(DetectEvents(huge, 3, 6, 1.0, 1.0, 0.1), std::runtime_error);
    // Windows far beyond the signal take the one-event path without
    // wrapping around.
    EXPECT_EQ(DetectEvents(View(x), ~std::uint64_t{0}, 1, 1.0, 1.0, 0.1).size(), 1U);
}

TEST(EventHelpers, SumsStatisticAndMeanDifference) {
    const std::vector<float> x = {1, 1, 1, 1, 5, 5, 5, 5};
    std::vector<double> s;
    std::vector<double> q;
    BasecallMD::CumulativeSums(View(x), s, q);
    // Entry i includes sample i and there is no leading zero, so the sum of samples a to b is s[b]
    // - s[a - 1], with nothing to subtract when a is 0. The squares go from 4 to 4 + 25 = 29 at
    // index 4.
    EXPECT_THAT(s, ElementsAre(1, 2, 3, 4, 9, 14, 19, 24));
    EXPECT_THAT(q, ElementsAre(1, 2, 3, 4, 29, 54, 79, 104));

    std::vector<double> t;
    BasecallMD::ComputeTStatistic(VecView<const double>(s), VecView<const double>(q), t, 2);
    ASSERT_EQ(t.size(), 8U);
    // Zero within w of either end; flat windows hit the 1e-20 floor.
    EXPECT_EQ(t[0], 0.0);
    EXPECT_EQ(t[1], 0.0);
    EXPECT_EQ(t[6], 0.0);
    EXPECT_EQ(t[7], 0.0);
    // Position i compares the w samples before it with the w samples from it on. At 4 the window
    // sums are 2 and 10, whose squared difference is 64, and neither window has any spread.
    EXPECT_DOUBLE_EQ(t[4], std::sqrt(64.0 / 1e-20));
    // The windows {1, 1} and {1, 5} have sums 2 and 6 and squared deviations adding up to 8, so
    // the result is sqrt(16 / 8).
    EXPECT_DOUBLE_EQ(t[3], std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(t[5], std::sqrt(2.0));
    EXPECT_EQ(t[2], 0.0);

    std::vector<double> d;
    BasecallMD::ComputeMeanDifference(VecView<const double>(s), d, 2);
    // The same windows with means in place of sums: at 3 the means are 1 and 3, at 4 they are 1
    // and 5.
    EXPECT_THAT(d, ElementsAre(0, 0, 0, 2, 4, 2, 0, 0));
    EXPECT_THROW(BasecallMD::ComputeMeanDifference(VecView<const double>(s), d, 0), std::runtime_error);
    EXPECT_THROW(BasecallMD::ComputeTStatistic(VecView<const double>(s), VecView<const double>(q), t, 0),
                 std::runtime_error);
}

TEST(EventHelpers, SecondDetectorIsHeldBackByTheFirst) {
    // The first detector peaks above t1 at 3 and holds the second back up
    // to 3 + w1: with w1 = 4 the second one's peak at 6 is never seen.
    const std::vector<double> t1 = {0, 1, 2, 9, 2, 1, 0, 0, 0, 0};
    const std::vector<double> t2 = {0, 0, 0, 0, 0, 1, 8, 1, 0, 0};
    std::vector<std::int64_t> starts;
    BasecallMD::FindEventBoundaries(VecView<const double>(t1), VecView<const double>(t2), starts, 4, 2, 5.0,
                                    5.0, 0.5);
    EXPECT_THAT(starts, ElementsAre(0, 3));
    starts.clear();
    // With w1 = 1 the hold ends at 4, before the second curve rises to its peak of 8 at 6, so both
    // boundaries are found. The leading 0 opens the first event.
    BasecallMD::FindEventBoundaries(VecView<const double>(t1), VecView<const double>(t2), starts, 1, 2, 5.0,
                                    5.0, 0.5);
    EXPECT_THAT(starts, ElementsAre(0, 3, 6));
}

TEST(SignalJumps, StartsAndSegmentMeans) {
    const std::vector<float> x = Steps({{2.0f, 10}, {6.0f, 10}, {1.0f, 10}}, 0.0f, 1);
    std::vector<float> means;
    std::vector<std::int64_t> starts;
    BasecallMD::findSignalJumps(x.data(), x.size(), means, starts, 3, 1.0f);
    // With window 3 the mean difference around the first change is 2.67 at 9, 4 at 10 and 2.67 at
    // 11, so the start falls on the largest value, not on the first one above the threshold.
    EXPECT_THAT(starts, ElementsAre(0, 10, 20));
    EXPECT_THAT(means, ElementsAre(2.0f, 6.0f, 1.0f));

    // A jump still open when the scan ends is kept.
    const std::vector<float> rising = Steps({{0.0f, 6}, {9.0f, 3}}, 0.0f, 1);
    // The differences are 3, 6 and 9 at positions 4, 5 and 6, and 6 is the last position with a
    // full window after it, so the curve never drops back below the threshold. The vectors still
    // hold the previous result, which must be replaced, not extended.
    BasecallMD::FindJumpBoundaries(View(rising), 3, 1.0f, starts, means);
    EXPECT_THAT(starts, ElementsAre(0, 6));

    BasecallMD::FindJumpBoundaries(VecView<const float>(), 3, 1.0f, starts, means);
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(means.empty());
    EXPECT_THROW(BasecallMD::FindJumpBoundaries(View(x), 0, -1.0f, starts, means), std::runtime_error);
}

TEST(SignalJumps, EventsFromJumpsFillLengthsAndDeviations) {
    // 0.1 has no exact binary form, so a variance computed as mean square minus squared mean can
    // come out slightly negative, and its square root would be NaN.
    std::vector<float> x = Steps({{0.1f, 12}, {6.0f, 8}}, 0.0f, 1);
    // 8 and 4 around the level of 6 keep the mean of the 8 samples at 6 and give a variance of (4
    // + 4) / 8 = 1, without moving the jump away from 12.
    x[13] = 8.0f;
    x[14] = 4.0f;
    const auto bare = BasecallMD::EventsFromJumps(View(x), 3, 1.0f, false);
    EXPECT_THAT(bare.start, ElementsAre(0, 12));
    // Without the last argument set, the lengths stay 0, so such a table cannot be used to address
    // samples.
    EXPECT_THAT(bare.length, ElementsAre(0, 0));

    const auto events = BasecallMD::EventsFromJumps(View(x), 3, 1.0f, true);
    EXPECT_THAT(events.start, ElementsAre(0, 12));
    EXPECT_THAT(events.length, ElementsAre(12, 8));
    EXPECT_FLOAT_EQ(events.mean[1], 6.0f);
    // A flat segment of 0.1: rounding must not turn its deviation into NaN.
    EXPECT_FALSE(std::isnan(events.stdv[0]));
    EXPECT_NEAR(events.stdv[0], 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(events.stdv[1], 1.0f);
}

}  // namespace
