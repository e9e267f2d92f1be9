#include <sstream>
#include <system_error>

#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>

#include "TelemetryTestSupport.h"
#include "telemetry/BasecallTelemetry.h"
#include "telemetry/OptionSnapshot.h"

namespace {

using DataSource::BasecallTelemetry;
using TelemetryTest::TestParams;

TEST(TelemetrySetup, RecordsSoftwareAndIdentity) {
    TestParams params;
    const BasecallTelemetry single("2.0.1", params, "/out/run1", false);
    const BasecallTelemetry paired("2.0.1", params, "/out/run1", true);
    EXPECT_EQ(single.software,
              nlohmann::json(
                  {{"analysis", "1d_basecalling"}, {"name", "quarro-basecalling"}, {"version", "2.0.1"}}));
    EXPECT_EQ(paired.software["analysis"], "1dsq_basecalling");
    EXPECT_EQ(single.user_agent, "Quarro/2.0.1");
    EXPECT_EQ(single.http_headers, std::vector<std::string>{"Content-Type: application/json"});
    EXPECT_EQ(single.telemetry_file_path, "/out/run1/sequencing_telemetry.js");
    EXPECT_EQ(single.ca_bundle_path, "/nonexistent-data/certs-bundle.crt");
    EXPECT_EQ(single.ping_segment_duration, 60u);
    EXPECT_FALSE(single.disable_pings);
    EXPECT_TRUE(single.ping_url.empty());
    EXPECT_EQ(single.analysis_id.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_NE(single.analysis_id, paired.analysis_id);
    EXPECT_TRUE(single.runs.empty());
}

TEST(TelemetrySetup, OptionSnapshotHidesLocationsAndCredentials) {
    TestParams params;
    params.ping_url = "https://user:secret@reports.example:8443/basecall?token=abc#frag";
    params.disable_pings = true;
    const BasecallTelemetry telemetry("1", params, "/out", false);
    EXPECT_EQ(telemetry.opts, nlohmann::json({
                                  {"arrangements_files", "barcode_arrs_nb12.cfg barcode_arrs_nb24.cfg"},
                                  {"disable_pings", "1"},
                                  {"kit", "SQK-LSK109"},
                                  {"min_qscore", "7.000000"},
                                  {"model_file", "template_r9.4_450bps.jsn"},
                                  {"ping_segment_duration", "60"},
                                  {"ping_url", "https://reports.example:8443/basecall"},
                                  {"port_count", "-3"},
                                  {"quiet", "1"},
                                  {"read_id_list", "wanted.txt"},
                              }));
    // The settings themselves keep the full URL.
    EXPECT_EQ(telemetry.ping_url, params.ping_url);
    EXPECT_TRUE(telemetry.disable_pings);
}

TEST(TelemetrySetup, SnapshotRulesForPathsAndUrls) {
    const auto opts = DataSource::MakeOptionSnapshot({
        {"model_file", "plain.jsn"},
        {"config_file", "/cfg/dir/"},
        {"index_file", ""},
        {"some_option", "/unexpected/place/file.txt"},
        {"server", "http://host/p?q=1"},
        {"input_path", "/secret"},
        {"compatible_flowcells", "FLO-MIN106"},
    });
    EXPECT_EQ(opts, nlohmann::json({{"config_file", "."},
                                    {"index_file", ""},
                                    {"model_file", "plain.jsn"},
                                    {"server", "http://host/p"},
                                    {"some_option", "file.txt"}}));
}

TEST(TelemetrySetup, RedactUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://host/basecall", "https://host/basecall"},
        {"https://u:p@host:1/a/b?x=1&y=2", "https://host:1/a/b"},
        {"https://u@host", "https://host"},
        {"https://host?x", "https://host"},
        {"https://host/p#f", "https://host/p"},
        {"https://a@b@host/p", "https://host/p"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(DataSource::RedactUrl(url), expected) << url;
    }
}

TEST(TelemetrySetup, GlobalCurlStateFollowsTheLiveObjects) {
    TestParams params;
    const int before = DataSource::CurlGlobalUser::LiveCount();
    {
        auto first = std::make_unique<BasecallTelemetry>("1", params, "/out", false);
        auto second = std::make_unique<BasecallTelemetry>("1", params, "/out", false);
        EXPECT_EQ(DataSource::CurlGlobalUser::LiveCount(), before + 2);
        first.reset();
        EXPECT_EQ(DataSource::CurlGlobalUser::LiveCount(), before + 1);
    }
    EXPECT_EQ(DataSource::CurlGlobalUser::LiveCount(), before);
}

TEST(TelemetrySetup, CurlErrorsBecomeSystemErrors) {
    TestParams params;
    BasecallTelemetry telemetry("1", params, "/out", false);
    EXPECT_NO_THROW(telemetry.CheckCurlResult(CURLE_OK));
    try {
        telemetry.CheckCurlResult(CURLE_COULDNT_CONNECT);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.code().category().name(), "cURL (easy)");
        EXPECT_EQ(e.code().value(), CURLE_COULDNT_CONNECT);
        // Nothing has failed on the handle yet: the text starts with the colon.
        EXPECT_EQ(std::string(e.what()), std::string(": ") + curl_easy_strerror(CURLE_COULDNT_CONNECT));
    }
}

TEST(TelemetrySetup, WriteResponseStopsOnABadStream) {
    char data[] = "response";
    std::ostringstream good;
    EXPECT_EQ(BasecallTelemetry::WriteResponse(data, 1, 8, static_cast<std::ostream*>(&good)), 8u);
    EXPECT_EQ(good.str(), "response");
    std::ostringstream bad;
    bad.setstate(std::ios::badbit);
    EXPECT_EQ(BasecallTelemetry::WriteResponse(data, 1, 8, static_cast<std::ostream*>(&bad)), 0u);
}

}  // namespace
