/*
 * Checks how DataTrimmer finds where the template starts in a raw signal and which median and MAD
 * it stores for scaling. Tests build a read from synthetic samples, derive a trimmer from a
 * Settings object, run Preprocess and inspect the `info` fields it wrote into the read. The model
 * stride ties the parts together: it sets the block size of the "dna" search and the shortest read
 * accepted. Expected values are worked out by hand, apart from a random run that checks bounds and
 * a run on simulated reads with known starts.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/DataTrimmer.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"
#include "pipeline/SimulatedReads.h"

namespace {

using AsyncCaller::ReadHolder1D;
using BasecallPipeline::DataTrimmer;
using BasecallPipeline::RawMad;
using BasecallPipeline::RawMedian;

// Defaults for one trimmer, so that a test states just the values it changes. Copying an object
// and altering one field gives a variant, as the "rna" cases do.
struct Settings {
    std::uint64_t max_search_len = 1000;
    std::uint64_t trim_min_events = 3;
    float trim_threshold = 2.0f;
    std::string strategy = "dna";
    std::uint64_t dmean_win_size = 10;
    float dmean_threshold = 10.0f;
    float jump_threshold = 1.0f;
    bool pt_scaling = false;
    float pt_median_offset = 2.5f;
    float adapter_pt_range_scale = 5.0f;
    float pt_required_adapter_drop = 30.0f;
    std::uint64_t pt_minimum_read_start_index = 30;
    bool estimate_scaling = true;
    float scaling_med = 90.0f;
    float scaling_mad = 12.0f;

    DataTrimmer Make() const {
        // The arguments are positional and neighbours often share a type, so two swapped floats or
        // integers would compile without complaint. Keep this order in step with the constructor.
        return DataTrimmer(max_search_len, trim_min_events, trim_threshold, strategy, dmean_win_size,
                           dmean_threshold, jump_threshold, pt_scaling, pt_median_offset,
                           adapter_pt_range_scale, pt_required_adapter_drop, pt_minimum_read_start_index,
                           estimate_scaling, scaling_med, scaling_mad);
    }
};

// `offset` and `scale` turn a raw sample x into (x + offset) * scale, the unit in which medians
// and MADs are expected. The defaults leave samples as they are.
ReadHolder1D MakeRead(std::vector<std::int16_t> raw, std::uint64_t stride = 5, std::int16_t offset = 0,
                      float scale = 1.0f) {
    ReadHolder1D read;
    read.SetRawData(raw, offset, true, scale);
    read.model_stride = stride;
    return read;
}

// Blocks of `stride` samples, each block at the given level plus a small
// repeating ripple, so that the block statistics have some spread.
std::vector<std::int16_t> Blocks(const std::vector<int>& levels, std::uint64_t stride = 5) {
    std::vector<std::int16_t> raw;
    for (std::size_t b = 0; b < levels.size(); ++b) {
        for (std::uint64_t i = 0; i < stride; ++i) {
            // The ripple depends on the block and not on the sample, so a block is flat inside and
            // the spread lies between blocks: a level of 100 gives 100, 101, 102, 100 and so on.
            raw.push_back(static_cast<std::int16_t>(levels[b] + static_cast<int>(b % 3)));
        }
    }
    return raw;
}

TEST(RawMedianAndMad, HistogramSelection) {
    const std::vector<std::int16_t> a = {10, 20, 30, 40};
    const std::vector<std::int16_t> b = {10, 10, 30, 40};
    const std::vector<std::int16_t> c = {1, 2, 3, 4, 100};
    const std::vector<std::int16_t> d = {-7, -3, -3, 5};
    // Four distinct values give the upper of the middle pair, 30, not the mean 25. When the lower
    // half is a repeated value, as in `b`, the result is the mean of that value and the next one
    // present: (10 + 30) / 2 = 20.
    EXPECT_EQ(RawMedian(a.data(), a.size()), 30.0f);
    EXPECT_EQ(RawMedian(b.data(), b.size()), 20.0f);
    EXPECT_EQ(RawMedian(c.data(), c.size()), 3.0f);
    EXPECT_EQ(RawMedian(d.data(), d.size()), -3.0f);
    // A length of zero yields 0 without needing a sample.
    EXPECT_EQ(RawMedian(a.data(), 0), 0.0f);
    // The deviations from 3 are 2, 1, 0, 1 and 97. Their median is 1, so the outlier of 100 has no
    // effect.
    EXPECT_EQ(RawMad(c.data(), c.size(), 3.0f), 1.0f);
    // A half-integer median: deviations are |x - m| + 1/2, taken back after.
    const std::vector<std::int16_t> e = {10, 10, 31, 40};
    EXPECT_EQ(RawMedian(e.data(), e.size()), 20.5f);
    // The deviations 10.5, 10.5, 10.5 and 19.5 are counted as 11, 11, 11 and 20. The median 11
    // less the half gives 10.5.
    EXPECT_EQ(RawMad(e.data(), e.size(), 20.5f), 10.5f);
}

TEST(DataTrimmer, RefusesWhatItCannotTrim) {
    // One sample fewer than the default stride of 5, so not even one block can be formed.
    ReadHolder1D shorter = MakeRead({1, 2, 3, 4});
    try {
        Settings().Make().Preprocess(shorter);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Data of length less than the model stride passed to "
                     "DataTrimmer::Preprocess() method.");
    }
    AsyncCaller::ReadHolderMD pair;
    try {
        Settings().Make().Preprocess(pair);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Attempting to use DataTrimmer on multi-dimensional read.");
    }
    // Names have to match exactly: case, a trailing blank and near relatives all count as unknown.
    for (const char* strategy : {"DNA", "None", "rna ", "pt"}) {
        Settings s;
        s.strategy = strategy;
        ReadHolder1D read = MakeRead(Blocks(std::vector<int>(200, 100)));
        // A recognisable value, to show that the refusal comes before the trimmer writes to the
        // read.
        read.info.template_start = 7;
        try {
            s.Make().Preprocess(read);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("trim_strategy not recognised: ") + strategy);
        }
        EXPECT_EQ(read.info.template_start, 7u);  // unchanged
    }
}

TEST(DataTrimmer, DnaFindsTheEndOfTheHighLeader) {
    Settings s;
    s.trim_min_events = 3;
    std::vector<int> levels(200, 100);
    for (int b = 0; b < 4; ++b) {
        levels[b] = 400;
    }
    ReadHolder1D read = MakeRead(Blocks(levels), 5, 10, 0.5f);
    EXPECT_TRUE(s.Make().Preprocess(read));
    // Four high blocks of 5 samples end at sample 20, and the remaining 980 of the 1000 samples
    // are the template.
    EXPECT_EQ(read.info.template_start, 20u);
    EXPECT_EQ(read.info.template_length, 980u);
    // The level of the template: samples 100-102, median 101 -> (101+10)/2.
    EXPECT_FLOAT_EQ(read.info.median, 55.5f);
    // With `estimate_scaling` on, the scaling values follow the estimate instead of the configured
    // 90.
    EXPECT_FLOAT_EQ(read.info.scaling_median, 55.5f);
    EXPECT_FALSE(read.info.pt_scaled);
}

TEST(DataTrimmer, DnaEdgeCases) {
    struct Case {
        const char* name;
        std::vector<int> levels;
        std::uint64_t max_search_len;
        std::uint64_t expected;
    };
    std::vector<int> short_leader(100, 100);
    // Two high blocks in a read of just 100 blocks: the expected start is 0, so a read this short
    // keeps its leader.
    short_leader[0] = short_leader[1] = 400;
    std::vector<int> zero_search(200, 100);
    zero_search[0] = zero_search[1] = 400;
    std::vector<int> single_highs(300, 100);
    // The gaps between these blocks are two low blocks long, one short of the three that
    // `trim_min_events` asks for. Blocks 9 to 11 are the first that suffice, so the start is 9 * 5
    // = 45.
    for (int b : {2, 5, 8}) {  // never two high blocks in a row
        single_highs[b] = 400;
    }
    std::vector<int> late(300, 100);
    // Half of 300 blocks is 150, so the search covers blocks 0 to 149 and this leader begins at
    // the first block outside it. The 1000 of `max_search_len` is not what stops it.
    late[150] = late[151] = 400;  // beyond the search limit of B / 2 blocks
    const std::vector<Case> cases = {
        {"100 blocks", short_leader, 1000, 0},
        {"no search", zero_search, 0, 0},
        // The search starts at block 0; the first run of three low blocks
        // follows the high block 8.
        {"single high blocks", single_highs, 1000, 45},
        {"leader beyond the limit", late, 1000, 0},
    };
    for (const Case& c : cases) {
        Settings s;
        s.max_search_len = c.max_search_len;
        ReadHolder1D read = MakeRead(Blocks(c.levels));
        EXPECT_TRUE(s.Make().Preprocess(read)) << c.name;
        EXPECT_EQ(read.info.template_start, c.expected) << c.name;
    }
    // The shortest read that is accepted: its length equals the stride. It is kept whole.
    ReadHolder1D one_block = MakeRead({5, 5, 5, 5, 5});
    EXPECT_TRUE(Settings().Make().Preprocess(one_block));
    EXPECT_EQ(one_block.info.template_start, 0u);
    EXPECT_EQ(one_block.info.template_length, 5u);
}

TEST(DataTrimmer, NoneAndRna) {
    Settings none;
    none.strategy = "none";
    none.pt_scaling = true;
    ReadHolder1D read = MakeRead({10, 20, 30, 40, 50, 60}, 5, 0, 2.0f);
    EXPECT_TRUE(none.Make().Preprocess(read));
    EXPECT_EQ(read.info.template_start, 0u);
    // The template keeps all six samples, although the stride is 5: the length is not cut to whole
    // strides.
    EXPECT_EQ(read.info.template_length, 6u);
    EXPECT_FLOAT_EQ(read.info.median, 80.0f);  // raw median 40
    // Deviations from 40 are 30, 20, 10, 0, 10 and 20. The upper of the middle pair is 20, and the
    // scale of 2 makes it 40.
    EXPECT_FLOAT_EQ(read.info.mad, 40.0f);     // raw MAD 20
    // Adapter scaling was requested, but neither this strategy nor "rna" below applies it.
    EXPECT_FALSE(read.info.pt_scaled);

    Settings rna;
    rna.strategy = "rna";
    rna.pt_scaling = true;
    rna.dmean_win_size = 10;
    rna.dmean_threshold = 20.0f;
    rna.jump_threshold = 1.0f;
    std::vector<std::int16_t> raw(300, 100);
    for (std::size_t i = 120; i < 300; ++i) {
        raw[i] = 200;  // one rise at sample 120
    }
    read = MakeRead(raw);
    EXPECT_TRUE(rna.Make().Preprocess(read));
    // Two adjacent windows of 10 already differ by 30 at sample 113, where three high samples have
    // entered the second one. The start still has to be 120, where the difference peaks at 100.
    EXPECT_EQ(read.info.template_start, 120u);
    EXPECT_FALSE(read.info.pt_scaled);

    Settings limited = rna;
    limited.max_search_len = 120;  // the rise starts at the limit
    // A new read for each variant, so that a start of 120 left by an earlier run cannot hide or
    // cause a failure.
    read = MakeRead(raw);
    limited.Make().Preprocess(read);
    EXPECT_EQ(read.info.template_start, 0u);

    Settings wide = rna;
    // Two windows of 151 need 302 samples and the read has 300, so nothing can be compared and
    // nothing is trimmed.
    wide.dmean_win_size = 151;  // no position has two full windows
    read = MakeRead(raw);
    wide.Make().Preprocess(read);
    EXPECT_EQ(read.info.template_start, 0u);

    Settings zero = rna;
    // A window without samples has no mean, so this setting must leave the read untrimmed.
    zero.dmean_win_size = 0;
    read = MakeRead(raw);
    zero.Make().Preprocess(read);
    EXPECT_EQ(read.info.template_start, 0u);

    std::vector<std::int16_t> fall(300, 200);
    for (std::size_t i = 120; i < 300; ++i) {
        fall[i] = 100;  // a fall is no jump
    }
    read = MakeRead(fall);
    rna.Make().Preprocess(read);
    // The means differ by 100 here too, well over the threshold of 20, but with the opposite sign.
    // A test on the absolute difference would trim at 120.
    EXPECT_EQ(read.info.template_start, 0u);
}

TEST(DataTrimmer, OverrideScalingKeepsTheEstimates) {
    Settings s;
    s.strategy = "none";
    s.estimate_scaling = false;
    ReadHolder1D read = MakeRead({10, 20, 30, 40, 50, 60});
    s.Make().Preprocess(read);
    // The measured median stays available in `median`, while the configured values go to the
    // scaling fields alone.
    EXPECT_FLOAT_EQ(read.info.median, 40.0f);
    EXPECT_FLOAT_EQ(read.info.scaling_median, 90.0f);
    EXPECT_FLOAT_EQ(read.info.scaling_mad, 12.0f);
}

// polyT (80 / 80.5 pA), then adapter (150 pA), then template around 80 pA.
std::vector<std::int16_t> AdapterRead() {
    std::vector<std::int16_t> raw;
    for (int i = 0; i < 100; ++i) {
        raw.push_back(static_cast<std::int16_t>(160 + i % 2));
    }
    for (int i = 0; i < 100; ++i) {
        raw.push_back(300);
    }
    for (int i = 0; i < 1800; ++i) {
        // 37 and 41 share no factor, so the remainder takes each value from 0 to 40 once in 41
        // samples. The raw values spread evenly over 140 to 180, and their median of 160 is 80 pA
        // at a scale of 0.5.
        raw.push_back(static_cast<std::int16_t>(140 + (i * 37) % 41));
    }
    return raw;
}

TEST(DataTrimmer, AdapterScaling) {
    Settings s;
    s.pt_scaling = true;
    ReadHolder1D read = MakeRead(AdapterRead(), 5, 0, 0.5f);
    EXPECT_TRUE(s.Make().Preprocess(read));
    // The trim point is the end of the adapter, after 100 polyT and 100 adapter samples.
    EXPECT_EQ(read.info.template_start, 200u);
    ASSERT_TRUE(read.info.pt_scaled);
    EXPECT_FLOAT_EQ(read.info.median, 80.0f + 2.5f);
    // The adapter stands 70 pA above the polyT, which passes the required 30, and 70 / 5 gives a
    // MAD of 14. The median is the polyT level plus the configured offset.
    EXPECT_FLOAT_EQ(read.info.mad, (150.0f - 80.0f) / 5.0f);
    EXPECT_FLOAT_EQ(read.info.pt_median, read.info.median);
    EXPECT_FLOAT_EQ(read.info.pt_mad, read.info.mad);
    // Samples alternate between 80 and 80.5 pA, so they lie 0.25 from their mean.
    EXPECT_NEAR(read.info.pt_stdv, 0.25f, 1e-3f);
    EXPECT_FLOAT_EQ(read.info.scaling_median, read.info.median);

    // Too early a trim point for the detection: template statistics instead.
    s.pt_minimum_read_start_index = 200;
    read = MakeRead(AdapterRead(), 5, 0, 0.5f);
    // Planted to show that the polyT fields are not written when the detection is passed over.
    read.info.pt_median = -1.0f;
    s.Make().Preprocess(read);
    EXPECT_FALSE(read.info.pt_scaled);
    EXPECT_FLOAT_EQ(read.info.pt_median, -1.0f);
    EXPECT_NEAR(read.info.median, 80.0f, 1.5f);
}

TEST(DataTrimmer, ArbitrarySignalsStayInBounds) {
    std::mt19937 rng(23);
    for (int trial = 0; trial < 300; ++trial) {
        Settings s;
        // Divisors 3 and 2 share no factor, so over the 300 trials each strategy runs with adapter
        // scaling both on and off.
        s.strategy = std::vector<std::string>{"dna", "rna", "none"}[trial % 3];
        s.pt_scaling = trial % 2 == 0;
        s.trim_min_events = rng() % 5;
        // The range includes 0, as do those of the other random settings, so degenerate values are
        // tried too.
        s.dmean_win_size = rng() % 40;
        s.pt_minimum_read_start_index = rng() % 50;
        s.pt_required_adapter_drop = static_cast<float>(rng() % 60);
        // At least 5 samples, while the stride drawn below is at most 5, so no trial falls under
        // the minimum length that Preprocess refuses.
        std::vector<std::int16_t> raw(5 + rng() % 3000);
        for (auto& x : raw) {
            // Every fourth trial uses the full 16-bit range, negative values included, which
            // stretches the value histogram far beyond that of a normal signal.
            x = static_cast<std::int16_t>(trial % 4 == 0 ? rng() : 400 + rng() % 200);
        }
        const std::size_t n = raw.size();
        ReadHolder1D read = MakeRead(raw, 1 + rng() % 5, static_cast<std::int16_t>(rng() % 20), 0.3f);
        s.Make().Preprocess(read);
        EXPECT_LE(read.info.template_start + read.info.template_length, n);
    }
}

TEST(DataTrimmer, FindsTheTemplateOfSimulatedReads) {
    const auto reads = PipelineTest::LoadSimulatedReads();
    // An empty set would let the loop below pass without checking anything.
    ASSERT_FALSE(reads.empty());
    Settings s;  // the bundled configuration's trimming
    s.trim_threshold = 5.0f;
    s.trim_min_events = 3;
    s.max_search_len = 1000;
    for (const auto& simulated : reads) {
        ReadHolder1D read = MakeRead(simulated.raw, 5, simulated.offset, simulated.pa_scale);
        EXPECT_TRUE(s.Make().Preprocess(read));
        // Both starts are made signed because the one found may lie before the true one, and an
        // unsigned difference would wrap around.
        const auto found = static_cast<std::int64_t>(read.info.template_start);
        const auto truth = static_cast<std::int64_t>(simulated.template_start);
        // 25 samples are five blocks at this stride, the error allowed in either direction.
        EXPECT_LE(std::llabs(found - truth), 25) << simulated.read_id << ": " << found << " vs " << truth;
        EXPECT_EQ(read.info.template_length, simulated.raw.size() - read.info.template_start);
    }
}

}  // namespace
