#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/any.hpp>
#include <gtest/gtest.h>

#include "TelemetryTestSupport.h"
#include "telemetry/BasecallTelemetry.h"
#include "telemetry/TelemetryStats.h"

namespace {

using DataSource::BasecallTelemetry;
using DataSource::TelemetryHistogram;
using DataSource::TelemetryReadStats;
using TelemetryTest::CalledRead;
using TelemetryTest::MakeSimpleRead;
using TelemetryTest::ReadMetadata;
using TelemetryTest::TestParams;

using Bins = std::map<float, std::int32_t>;

TEST(TelemetryHistogram, ValuesLandInTheirLowerEdgeBins) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        TelemetryHistogram TelemetryReadStats::*histogram;
        float value;
        float edge;
    };
    const Case cases[] = {
        {"qscore inside", &TelemetryReadStats::qscore_dist, 7.3f, 7.0f},
        {"qscore below min", &TelemetryReadStats::qscore_dist, -1.0f, 0.0f},
        {"qscore at max", &TelemetryReadStats::qscore_dist, 100.0f, 100.0f},
        {"qscore above max", &TelemetryReadStats::qscore_dist, 150.0f, 100.0f},
        {"qscore minus infinity", &TelemetryReadStats::qscore_dist, -inf, 0.0f},
        {"single-precision division", &TelemetryReadStats::open_pore_length_dist, 4.95f, 4.9f},
        {"infinite speed", &TelemetryReadStats::speed_dist, inf, 1999.0f},
        {"zero speed", &TelemetryReadStats::speed_dist, 0.0f, 1.0f},
        {"length", &TelemetryReadStats::seq_len_events_dist, 2400.0f, 2000.0f},
        {"ratio", &TelemetryReadStats::seq_len_ratio_dist, 1.25f, 1.2f},
    };
    for (const auto& c : cases) {
        TelemetryReadStats stats;
        TelemetryHistogram& histogram = stats.*c.histogram;
        histogram.Add(c.value);
        ASSERT_EQ(histogram.bins.size(), 1u) << c.what;
        EXPECT_FLOAT_EQ(histogram.bins.begin()->first, c.edge) << c.what;
        EXPECT_EQ(histogram.bins.begin()->second, 1) << c.what;
    }
}

TEST(TelemetryHistogram, NotANumberHasNoBin) {
    TelemetryReadStats stats;
    stats.qscore_dist.Add(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(stats.qscore_dist.bins.empty());
}

class TelemetryStatsTest : public ::testing::Test {
protected:
    std::unique_ptr<BasecallTelemetry> Make(unsigned long segment_minutes = 60, bool is_1d2 = false) {
        params.ping_segment_duration = segment_minutes;
        return std::make_unique<BasecallTelemetry>("1.2.3", params, "unused-save-path", is_1d2);
    }
    TestParams params;
};

TEST_F(TelemetryStatsTest, ScenarioMatchesHandComputedValues) {
    auto telemetry = Make();
    TelemetryTest::FeedScenario(*telemetry);

    ASSERT_EQ(telemetry->runs.size(), 2u);
    const auto& a = telemetry->runs.at("run_a");
    ASSERT_EQ(a.segments.size(), 2u);
    const auto& a1 = a.segments.at(1);
    const auto& a2 = a.segments.at(2);

    EXPECT_EQ(a.reads_per_channel, (std::map<std::int32_t, std::int32_t>{{7, 1}, {12, 2}}));
    EXPECT_EQ(a1.reads_per_channel, (std::map<std::int32_t, std::int32_t>{{7, 1}, {12, 1}}));
    EXPECT_EQ(a2.reads_per_channel, (std::map<std::int32_t, std::int32_t>{{12, 1}}));
    EXPECT_FLOAT_EQ(a1.latest_run_time, 503.0f);
    EXPECT_FLOAT_EQ(a2.latest_run_time, 3752.0f);
    EXPECT_FLOAT_EQ(a.open_pore_level.sum, 640.0f);
    EXPECT_EQ(a.open_pore_level.count, 3);
    EXPECT_FLOAT_EQ(a1.open_pore_level.sum, 430.0f);
    EXPECT_FLOAT_EQ(a.sampling_rate, 4000.0f);

    const TelemetryReadStats& s1 = a1.stats;
    EXPECT_EQ(s1.exit_status_dist,
              (std::map<std::string, std::int32_t>{{"pass", 1}, {"fail:qscore_filter", 1}}));
    EXPECT_EQ(s1.seq_len_bases_sum, 1800u);
    EXPECT_EQ(s1.read_len_events_sum, 3200u);
    EXPECT_EQ(s1.qscore_dist.bins, (Bins{{5.0f, 1}, {9.0f, 1}}));
    EXPECT_FLOAT_EQ(s1.qscore_sum.sum, 14.2f);
    EXPECT_EQ(s1.qscore_sum.count, 2);
    EXPECT_EQ(s1.speed_dist.bins, (Bins{{299.0f, 1}, {499.0f, 1}}));
    EXPECT_EQ(s1.seq_len_events_dist.bins, (Bins{{0.0f, 1}, {2000.0f, 1}}));
    EXPECT_EQ(s1.seq_len_bases_dist.bins, (Bins{{0.0f, 1}, {1000.0f, 1}}));
    EXPECT_FLOAT_EQ(s1.strand_median_pa.sum, 150.0f);
    EXPECT_FLOAT_EQ(s1.strand_sd_pa.sum, 18.0f);

    const TelemetryReadStats& c = a.cumulative;
    EXPECT_EQ(c.exit_status_dist,
              (std::map<std::string, std::int32_t>{{"pass", 2}, {"fail:qscore_filter", 1}}));
    EXPECT_EQ(c.seq_len_bases_sum, 3800u);
    EXPECT_EQ(c.read_len_events_sum, 4000u);
    EXPECT_EQ(c.speed_dist.bins, (Bins{{299.0f, 1}, {499.0f, 1}, {999.0f, 1}}));
    EXPECT_EQ(c.qscore_dist.bins, (Bins{{5.0f, 1}, {9.0f, 1}, {12.0f, 1}}));
    EXPECT_EQ(a2.stats.exit_status_dist, (std::map<std::string, std::int32_t>{{"pass", 1}}));

    const auto& b = telemetry->runs.at("run_b");
    const TelemetryReadStats& bs = b.segments.at(1).stats;
    EXPECT_EQ(bs.exit_status_dist, (std::map<std::string, std::int32_t>{{"fail:basecall_failed", 1}}));
    EXPECT_EQ(bs.qscore_dist.bins, (Bins{{100.0f, 1}}));
    EXPECT_TRUE(std::isinf(bs.qscore_sum.sum));
    EXPECT_EQ(bs.speed_dist.bins, (Bins{{1.0f, 1}}));
    EXPECT_EQ(bs.seq_len_events_dist.bins, (Bins{{8000.0f, 1}}));
    EXPECT_EQ(b.cumulative.read_len_events_sum, 8000u);
}

TEST_F(TelemetryStatsTest, SegmentNumbersFollowWholeMinutes) {
    struct Case {
        unsigned long segment_minutes;
        double end_seconds;
        std::int32_t segment;
    };
    const Case cases[] = {{60, 59.9 * 60, 1}, {60, 60 * 60, 2}, {60, 0, 1},
                          {1, 150, 3},        {1, 59, 1},       {30, 95 * 60, 4}};
    for (const auto& c : cases) {
        auto telemetry = Make(c.segment_minutes);
        const auto end = static_cast<std::uint64_t>(c.end_seconds * 4000.0);
        telemetry->RegisterRead(ReadMetadata("r", std::string("1")), 0, end, 4000.0f);
        const auto& segments = telemetry->runs.at("r").segments;
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments.begin()->first, c.segment)
            << c.end_seconds << " s with " << c.segment_minutes << "-minute segments";
    }
}

TEST_F(TelemetryStatsTest, UnplaceableReadTimesAreRefusedBeforeAnyChange) {
    auto telemetry = Make();
    for (const float rate : {0.0f, -4000.0f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(telemetry->RegisterRead(ReadMetadata("r", std::string("1")), 100, 10, rate),
                     std::runtime_error)
            << rate;
    }
    EXPECT_TRUE(telemetry->runs.empty());
    EXPECT_FALSE(telemetry->AddPairingStats("r", std::numeric_limits<float>::infinity(), 1.0f, 0.1f));
    EXPECT_TRUE(telemetry->runs.empty());
}

TEST_F(TelemetryStatsTest, ZeroSegmentDurationIsRefusedAtStartUp) {
    params.ping_segment_duration = 0;
    EXPECT_THROW(BasecallTelemetry("1", params, "unused-save-path", false), std::runtime_error);
}

TEST_F(TelemetryStatsTest, FirstReadOfARunGivesItsIdentity) {
    auto telemetry = Make();
    auto first = ReadMetadata("r", std::string("1"));
    first["tracking_id"]["asic_temp"] = 31.5;  // numbers are written as text
    first["tracking_id"]["device_count"] = 3L;
    telemetry->RegisterRead(first, 10, 0, 4000.0f);

    auto later = ReadMetadata("r", std::string("2"));
    later["tracking_id"]["flow_cell_id"] = std::string("OTHER");
    later["context_tags"]["experiment_kit"] = std::string("rna");
    telemetry->RegisterRead(later, 10, 0, 4000.0f);

    const auto& run = telemetry->runs.at("r");
    EXPECT_EQ(run.tracking_id, nlohmann::json({{"asic_temp", "31.5"},
                                               {"device_count", "3"},
                                               {"exp_script_name", "sequencing_run.py"},
                                               {"flow_cell_id", "FAK00001"},
                                               {"run_id", "r"}}));
    EXPECT_EQ(run.context_tags, nlohmann::json({{"experiment_kit", "genomic_dna"}}));
}

TEST_F(TelemetryStatsTest, ReadWithoutContextTagsHasEmptyTags) {
    auto telemetry = Make();
    auto metadata = ReadMetadata("r", std::string("1"));
    metadata.erase("context_tags");
    EXPECT_TRUE(telemetry->RegisterRead(metadata, 10, 0, 4000.0f));
    EXPECT_EQ(telemetry->runs.at("r").context_tags, nlohmann::json::object());
}

TEST_F(TelemetryStatsTest, ChannelsFromTextAndIntegerAgree) {
    auto telemetry = Make();
    telemetry->RegisterRead(ReadMetadata("r", std::string(" 12 trailing")), 10, 0, 4000.0f);
    telemetry->RegisterRead(ReadMetadata("r", 12L), 10, 0, 4000.0f);
    telemetry->RegisterRead(ReadMetadata("r", 4294967297L), 10, 0, 4000.0f);  // 2^32 + 1
    EXPECT_EQ(telemetry->runs.at("r").reads_per_channel,
              (std::map<std::int32_t, std::int32_t>{{1, 1}, {12, 2}}));
}

TEST_F(TelemetryStatsTest, UnreadableMetadataThrowsAndChangesNothing) {
    auto telemetry = Make();
    auto no_tracking = ReadMetadata("r", std::string("1"));
    no_tracking.erase("tracking_id");
    auto no_channel = ReadMetadata("r", std::string("1"));
    no_channel.erase("channel_id");
    auto numeric_run = ReadMetadata("r", std::string("1"));
    numeric_run["tracking_id"]["run_id"] = 5L;
    // Each refusal names its field and what it holds.
    struct Case {
        DataAPI::AttributeGroups metadata;
        std::string error;
    };
    const std::vector<Case> cases = {
        {no_tracking, "Meta data is missing 'tracking_id' field."},
        {no_channel, "Meta data is missing 'channel_id' field."},
        {ReadMetadata("r", std::string("x")),
         "Meta data field 'channel_id/channel_number' is not a channel number: it holds the text \"x\"."},
        {ReadMetadata("r", std::string("99999999999")),
         "Meta data field 'channel_id/channel_number' is not a channel number: it holds the text "
         "\"99999999999\"."},
        {ReadMetadata("r", 1.5),
         "Meta data field 'channel_id/channel_number' is not a number of the required "
         "kind: it holds the 64-bit float 1.5."},
        {numeric_run, "Meta data field 'tracking_id/run_id' is not a text: it holds the 64-bit integer 5."},
    };
    for (const Case& c : cases) {
        try {
            telemetry->RegisterRead(c.metadata, 10, 0, 4000.0f);
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_TRUE(telemetry->runs.empty());
}

TEST_F(TelemetryStatsTest, CalledReadsOfUnknownRunsOrSegmentsAreSkipped) {
    auto telemetry = Make();
    telemetry->RegisterRead(ReadMetadata("r", std::string("1")), 4000, 0, 4000.0f);
    const auto unknown_run = MakeSimpleRead("other", 0, 4000, 4000, 5, 100, 9.0f);
    // Ends at 61 minutes: segment 2, which no registered read reached.
    const auto unknown_segment = MakeSimpleRead("r", 61 * 60 * 4000, 4000, 4000, 5, 100, 9.0f);
    for (int repeat = 0; repeat < 2; ++repeat) {
        EXPECT_FALSE(telemetry->AddCalledRead(unknown_run));
        EXPECT_FALSE(telemetry->AddCalledRead(unknown_segment));
    }
    EXPECT_EQ(telemetry->runs.size(), 1u);
    EXPECT_TRUE(telemetry->runs.at("r").cumulative.exit_status_dist.empty());
    EXPECT_TRUE(telemetry->AddCalledRead(MakeSimpleRead("r", 0, 4000, 4000, 5, 100, 9.0f)));
}

TEST_F(TelemetryStatsTest, ReadWithoutModelStrideOrTemplateStillCounts) {
    auto telemetry = Make();
    telemetry->RegisterRead(ReadMetadata("r", std::string("1")), 4000, 0, 4000.0f);
    EXPECT_TRUE(telemetry->AddCalledRead(MakeSimpleRead("r", 0, 4000, 0, 0, 50, 9.0f)));
    const auto& stats = telemetry->runs.at("r").cumulative;
    EXPECT_EQ(stats.read_len_events_sum, 0u);
    EXPECT_EQ(stats.speed_dist.bins, (Bins{{1999.0f, 1}}));  // 50 bases in no time
}

TEST_F(TelemetryStatsTest, LoaderAndOutputThreadsFeedItConcurrently) {
    auto telemetry = Make();
    constexpr int kThreads = 4;
    constexpr int kReads = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&telemetry, t] {
            for (int i = 0; i < kReads; ++i) {
                telemetry->RegisterRead(ReadMetadata("r", static_cast<long>(t)), 4000, 0, 4000.0f);
                telemetry->AddCalledRead(MakeSimpleRead("r", 0, 4000, 4000, 5, 100, 9.0f));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto& run = telemetry->runs.at("r");
    EXPECT_EQ(run.open_pore_level.count, kThreads * kReads);
    EXPECT_EQ(run.reads_per_channel.size(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(run.cumulative.seq_len_bases_sum, 100u * kThreads * kReads);
}

TEST_F(TelemetryStatsTest, PairedProgramCountsPairsAndNoOpenPoreLevel) {
    auto telemetry = Make(60, true);
    telemetry->RegisterRead(ReadMetadata("r", std::string("1")), 4000, 0, 4000.0f);
    EXPECT_TRUE(telemetry->AddPairingStats("p", 30.0f, 1.25f, 4.95f));
    EXPECT_TRUE(telemetry->AddPairingStats("p", 3700.0f, 0.5f, 0.0f));

    AsyncCaller::ReadHolderMD pair;
    pair.info1.run_id = "r";
    pair.info1.duration = 4000;
    pair.info1.sampling_rate = 4000.0f;
    pair.sequence.assign(700, 'C');
    pair.mean_qscore = 11.0f;
    pair.passes_filtering = true;
    EXPECT_TRUE(telemetry->AddCalledRead(pair));

    const auto& r = telemetry->runs.at("r");
    EXPECT_EQ(r.open_pore_level.count, 0);
    EXPECT_EQ(r.cumulative.candidate_pairs_count, 1u);
    EXPECT_EQ(r.cumulative.seq_len_bases_sum, 700u);
    EXPECT_EQ(r.cumulative.exit_status_dist.at("pass"), 1);
    EXPECT_TRUE(r.cumulative.speed_dist.bins.empty());

    const auto& p = telemetry->runs.at("p");  // created by pairing statistics alone
    ASSERT_EQ(p.segments.size(), 2u);
    EXPECT_EQ(p.cumulative.potential_candidate_pairs_count, 2u);
    EXPECT_EQ(p.segments.at(1).stats.potential_candidate_pairs_count, 1u);
    EXPECT_EQ(p.segments.at(2).stats.seq_len_ratio_dist.bins.size(), 1u);
    EXPECT_EQ(p.cumulative.open_pore_length_dist.bins.size(), 2u);
}

}  // namespace
