// The qualities of the paired calls on held-out simulated pairs (made apart
// from the pairs the calibration was fitted on): the errors they predict
// match the errors the calls make, and the quality filter passes the pairs
// whose accuracy says they should pass. Both depend on the bundled models;
// tools/pair_calibration.py fits the configuration again when one changes.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "apps/basecaller_1d2/Support.h"

namespace {

using namespace pair_test;

const fs::path kHeldOut = fs::path(QUARRO_TEST_DATA_DIR) / "pairs_heldout";

// The error rate below which a pair should pass a filter at 7: the mean
// quality of a call is the quality of its mean error.
const double kPassingError = std::pow(10.0, -0.7);

TEST(Basecaller1D2Calibration, HeldOutPairsGetHonestQualities) {
    TempFolder dir;
    const fs::path run1 = dir.Path() / "run1";
    const ProgramResult basecall = BasecallWithFast5(dir, kHeldOut, run1);
    ASSERT_EQ(basecall.code, 0) << basecall.err;
    const fs::path save = dir.Path() / "pairs";
    const ProgramResult r = RunPairs(
        dir,
        {"-c", "dna_qro001_1d2.cfg", "--data_path", kDataPath, "-i", (run1 / "workspace").string(), "-f",
         (run1 / "sequencing_summary.txt").string(), "-s", save.string(), "--disable_pings", "--quiet"},
        save);
    ASSERT_EQ(r.code, 0) << r.err << r.log;

    const auto pairs = TruePairs(kHeldOut);
    const auto truth = ReadTruth(kHeldOut);
    std::map<std::string, std::string> qualities;
    const auto calls = ReadFastq(save, nullptr, &qualities);
    std::map<std::string, bool> passes;
    for (const auto& row : ReadTable(save / "sequencing_summary.txt")) {
        passes[row.at("read_id1")] = row.at("passes_filtering") == "TRUE";
    }

    double predicted = 0.0;
    double measured = 0.0;
    double bases = 0.0;
    std::size_t passing = 0;
    std::size_t accurate = 0;
    std::size_t agreeing = 0;
    std::size_t called = 0;
    for (const auto& [first, second] : pairs) {
        const auto call = calls.find(first);
        if (call == calls.end()) {
            continue;
        }
        ++called;
        for (const char q : qualities.at(first)) {
            predicted += std::pow(10.0, -(q - 33) / 10.0);
        }
        const auto errors = static_cast<double>(EditDistance(call->second, truth.at(first)));
        measured += errors;
        bases += static_cast<double>(call->second.size());
        const bool good = errors / static_cast<double>(call->second.size()) <= kPassingError;
        passing += passes.at(first) ? 1 : 0;
        accurate += good ? 1 : 0;
        agreeing += passes.at(first) == good ? 1 : 0;
    }
    // Nearly every true pair is called: the least label agreement may lose
    // one whose single-read calls are poor.
    EXPECT_GE(static_cast<double>(called), 0.9 * static_cast<double>(pairs.size()));
    ASSERT_GT(bases, 0.0);
    const double predictedMean = predicted / bases;
    const double measuredMean = measured / bases;
    EXPECT_NEAR(predictedMean / measuredMean, 1.0, 0.2)
        << "predicted mean error " << predictedMean << ", measured " << measuredMean;
    // The filter passes about as many pairs as are accurate enough, and
    // mostly the same ones.
    EXPECT_NEAR(static_cast<double>(passing), static_cast<double>(accurate),
                0.1 * static_cast<double>(called));
    EXPECT_GE(static_cast<double>(agreeing), 0.9 * static_cast<double>(called));
}

}  // namespace
