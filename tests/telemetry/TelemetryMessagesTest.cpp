/*
 * Checks the telemetry messages that BasecallTelemetry builds and the JSON document it writes.
 * Tests feed it reads through the scenario helper or RegisterRead, then either call SendPings and
 * read the file back, or take the telemetry mutex and inspect the result of BuildMessages
 * directly. Ids and time stamps differ from run to run, so they are masked before the document is
 * compared with the golden file. Further tests cover paired reads, invalid text and documents that
 * cannot be written.
 */
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "TelemetryTestSupport.h"
#include "telemetry/BasecallTelemetry.h"

namespace {

using DataSource::BasecallTelemetry;
using nlohmann::json;
using TelemetryTest::TempDir;
using TelemetryTest::TestParams;

// A file that cannot be opened gives an empty string, not an error. The golden file test therefore
// asserts that its reference is not empty before comparing.
std::string ReadFile(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The per-execution values replaced by fixed marks.
std::string Normalised(const std::string& document) {
    // Only well-formed values are masked: the third group must start with 4 and the fourth with 8,
    // 9, a or b, as in a version 4 UUID. Anything else stays in the text and makes the golden
    // comparison fail. The key name is captured and put back through $1.
    static const std::regex uuid(
        R"re("(msg_id|analysis_id)": "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")re");
    static const std::regex stamp(R"re("time_stamp": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")re");
    std::string text = std::regex_replace(document, uuid, R"("$1": "<uuid>")");
    return std::regex_replace(text, stamp, R"("time_stamp": "<time>")");
}

// GoogleTest builds a new fixture for each test, so parameters and output folder are not shared
// between tests.
class TelemetryMessagesTest : public ::testing::Test {
protected:
    std::unique_ptr<BasecallTelemetry> Make(bool is_1d2 = false) {
        return std::make_unique<BasecallTelemetry>("1.2.3", params, dir.path.string(), is_1d2);
    }
    std::string Document() { return ReadFile(dir.path / "sequencing_telemetry.js"); }

    TestParams params;
    TempDir dir;
};

TEST_F(TelemetryMessagesTest, DocumentMatchesGoldenFile) {
    auto telemetry = Make();
    TelemetryTest::FeedScenario(*telemetry);
    telemetry->SendPings();
    const std::string document = Document();
    const std::string golden =
        ReadFile(boost::filesystem::path(QUARRO_TEST_DATA_DIR) / "telemetry" / "sequencing_telemetry.js");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(Normalised(document), golden);
    EXPECT_NE(document.back(), '\n');

    const json parsed = json::parse(document);
    ASSERT_TRUE(parsed.is_array());
    std::vector<std::string> order;
    for (const auto& message : parsed) {
        order.push_back(message["run_id"].get<std::string>() + "/" +
                        message["aggregation"].get<std::string>() + "/" +
                        std::to_string(message["segment_number"].get<int>()));
    }
    // Runs are grouped, with their segments in rising order and the cumulative message last.
    // Segment numbers are not closed up: run_b goes from 1 to 3 because it has no message for
    // segment 2.
    EXPECT_EQ(order, (std::vector<std::string>{"run_a/segment/1", "run_a/segment/2", "run_a/cumulative/1",
                                               "run_b/segment/1", "run_b/segment/3", "run_b/cumulative/1"}));
}

TEST_F(TelemetryMessagesTest, NothingRegisteredGivesAnEmptyArray) {
    auto telemetry = Make();
    telemetry->SendPings();
    EXPECT_EQ(Document(), "[]");
}

TEST_F(TelemetryMessagesTest, EveryMessageHasItsOwnIdAndTheSharedAnalysisId) {
    auto telemetry = Make();
    TelemetryTest::FeedScenario(*telemetry);
    std::vector<json> messages;
    {
        // BuildMessages is called with the telemetry mutex already held by the caller, whereas
        // SendPings is called without it.
        std::lock_guard<std::mutex> lock(telemetry->mutex);
        messages = telemetry->BuildMessages();
    }
    ASSERT_EQ(messages.size(), 6u);
    std::set<std::string> ids;
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (const auto& message : messages) {
        ids.insert(message["tracking_id"]["msg_id"].get<std::string>());
        EXPECT_TRUE(std::regex_match(message["tracking_id"]["time_stamp"].get<std::string>(), stamp));
        EXPECT_FALSE(message.contains("msg_id"));
        EXPECT_FALSE(message.contains("time_stamp"));
        EXPECT_EQ(message["analysis_id"], messages.front()["analysis_id"]);
    }
    // The set drops repeated ids, so equal sizes mean that all six are different.
    EXPECT_EQ(ids.size(), messages.size());
    // The statistics are left as they were.
    EXPECT_EQ(telemetry->runs.at("run_a").cumulative.seq_len_bases_sum, 3800u);
}

TEST_F(TelemetryMessagesTest, PairedMessagesCarryPairStatisticsOnly) {
    auto telemetry = Make(true);
    telemetry->RegisterRead(TelemetryTest::ReadMetadata("r", std::string("5")), 4000, 0, 4000.0f);
    telemetry->AddPairingStats("r", 1.0f, 0.8f, 0.25f);
    std::vector<json> messages;
    {
        std::lock_guard<std::mutex> lock(telemetry->mutex);
        messages = telemetry->BuildMessages();
    }
    // One read gives two messages, one for its segment and one cumulative, and both must carry the
    // same pair statistics.
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& message : messages) {
        EXPECT_FALSE(message.contains("levels_sums"));
        EXPECT_FALSE(message.contains("reads_per_channel_dist"));
        EXPECT_FALSE(message.contains("channel_count"));
        EXPECT_FALSE(message.contains("basecall_1d"));
        EXPECT_EQ(message["read_count"], 1);
        const json& stats = message["basecall_1d2"];
        EXPECT_EQ(stats["component_index"], 2);
        EXPECT_EQ(stats["potential_candidate_pairs_count"], 1u);
        // The ratio 0.8f is widened to double, which gives 0.800000011920929 instead of 0.8; 0.25
        // is exact in binary and needs no such care.
        EXPECT_EQ(stats["seq_len_ratio_bases_dist"],
                  json::parse(R"([{"count":1,"ratio":0.800000011920929}])"));
        EXPECT_EQ(stats["open_pore_length_seconds_dist"], json::parse(R"([{"count":1,"length":0.25}])"));
        EXPECT_TRUE(stats["qscore_sum"]["mean"].is_number_float());  // NaN, written as null
        EXPECT_EQ(stats["exit_status_dist"], json::object());
    }
}

TEST_F(TelemetryMessagesTest, InvalidTextFromReadFilesIsReplaced) {
    auto telemetry = Make();
    auto metadata = TelemetryTest::ReadMetadata("r", std::string("1"));
    // Neither byte is valid UTF-8 where it stands. Each one is replaced by U+FFFD, the bytes EF BF
    // BD, while the text and the space around them survive.
    metadata["context_tags"]["sample_note"] = std::string("caf\xE9 \xFF");
    telemetry->RegisterRead(metadata, 4000, 0, 4000.0f);
    telemetry->SendPings();
    const json parsed = json::parse(Document());
    EXPECT_EQ(parsed.at(0)["context_tags"]["sample_note"], "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

// The document is an output of the run: one that cannot be opened, or is
// cut short by a full disk (here /dev/full), fails with its path and why.
TEST_F(TelemetryMessagesTest, ADocumentThatCannotBeWrittenWholeFails) {
    struct Case {
        std::filesystem::path save;
        std::string error;
    };
    const std::filesystem::path base = dir.path.string();
    const std::filesystem::path full = base / "full";
    // This folder must exist so that opening succeeds and the failure comes from writing. The link
    // below has to carry the exact temporary name, or the document would go to an ordinary file
    // and no error would occur.
    std::filesystem::create_directories(full);
    // The document is written under its temporary name first.
    std::filesystem::create_symlink("/dev/full", full / ".sequencing_telemetry.js.partial");
    for (const Case& c : {Case{base / "missing" / "folder", "Could not open the telemetry document '"},
                          Case{full, "Could not write the telemetry document '"}}) {
        auto telemetry = std::make_unique<BasecallTelemetry>("1", params, c.save.string(), false);
        try {
            telemetry->SendPings();
            ADD_FAILURE() << c.save;
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            // Searching backwards from position 0 tests for a prefix only. The message must name
            // the final path, not the temporary one, and the reason after the colon is left open.
            EXPECT_EQ(text.rfind(c.error + (c.save / "sequencing_telemetry.js").string() + "': ", 0), 0u)
                << text;
        }
    }
}

}  // namespace
