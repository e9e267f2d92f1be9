// The server's parameter set: its own options and defaults, the checks of
// its values, and the copy a configuration load works on.

#include <gtest/gtest.h>

#include "apps/basecall_server/ServerParams.h"
#include "apps/basecaller/TestSupport.h"
#include "common/logger/LoggerGroup.h"

namespace {

using basecaller_test::Args;
using basecaller_test::TempDir;
using basecaller_test::WriteFile;
using Quarro::ServerParams;

// One bit of the status that Parse returns, where 0 means success. Tests mask it out where other
// bits may be set and compare for equality where it must stand alone.
constexpr std::uint32_t kMissing = Common::Parameters::MissingOrInvalid;

class ServerParamsTest : public ::testing::Test {
protected:
    void SetUp() override { Common::logging::disableLogging(); }
};

TEST_F(ServerParamsTest, DefaultsAndRequiredOptions) {
    ServerParams params;
    EXPECT_EQ(params.ipc_threads, 2u);
    EXPECT_EQ(params.max_queued_reads, 2000u);
    EXPECT_EQ(params.max_block_size, 50000u);
    EXPECT_EQ(params.client_timeout, 600u);
    EXPECT_EQ(params.partial_read_timeout, 60u);
    EXPECT_EQ(params.max_input_mb, 2048u);
    EXPECT_EQ(params.max_output_mb, 2048u);
    EXPECT_EQ(params.max_request_mb, 8u);
    EXPECT_TRUE(params.log_path.empty());
    EXPECT_NE(params.usageText.find("  quarro_basecall_server --print_workflows\n"), std::string::npos);

    // Only the data path is given. Both required options must be named in the one error text, so a
    // user sees everything that is missing at once.
    Args none({"-d", "/tmp"});
    const std::uint32_t status = params.Parse(nullptr, "", none.argc(), none.argv(), "");
    EXPECT_TRUE(status & kMissing);
    EXPECT_NE(params.GetErrorText().find("log_path"), std::string::npos);
    EXPECT_NE(params.GetErrorText().find("port"), std::string::npos);
}

TEST_F(ServerParamsTest, CommandLineWinsOverTheConfigurationFile) {
    TempDir dir;
    // The file sets ipc_threads to 7 and max_block_size to 9, which the command line below
    // replaces with 3 and 4. Its max_queued_reads of 8 has no rival there and must survive.
    WriteFile(dir.path() / "s.cfg",
              "ipc_threads = 7\nmax_queued_reads = 8\nmax_block_size = 9\nrecords_per_fastq = 3\n");
    ServerParams params;
    Args args({"-c", dir.str("s.cfg"), "--port", "auto", "-l", dir.str("logs"), "--ipc_threads", "3",
               "--max_block_size", "4"});
    EXPECT_EQ(params.Parse(nullptr, "", args.argc(), args.argv(), ""), 0u) << params.GetErrorText();
    EXPECT_EQ(params.ipc_threads, 3u);
    EXPECT_EQ(params.max_queued_reads, 8u);
    EXPECT_EQ(params.max_block_size, 4u);
    EXPECT_EQ(params.port, "auto");
    EXPECT_EQ(params.log_path, dir.str("logs"));
}

TEST_F(ServerParamsTest, ZeroCountsFailValidationWithTheirReason) {
    // Each reason is searched for as a part of the error text, so some entries give only its
    // beginning. The time-out and memory texts list all values of their group, the defaults among
    // them: a changed default changes these strings too.
    const struct {
        std::vector<std::string> options;
        std::string reason;
    } cases[] = {
        {{"--ipc_threads", "0"}, "Invalid number of interprocess threads: 0. Must be greater than zero."},
        {{"--max_queued_reads", "0"}, "Invalid number of MaxQueuedReads: 0. Must be greater than zero."},
        // Only the first failing check is given.
        {{"--ipc_threads", "0", "--max_queued_reads", "0"},
         "Invalid number of interprocess threads: 0. Must be greater than zero."},
        {{"--max_block_size", "0"}, "Invalid max_block_size: 0. Must be greater than zero."},
        {{"--num_callers", "0"}, "Invalid number of basecallers/CPU threads/GPU runners"},
        {{"--client_timeout", "0"}, "Invalid time-out: client_timeout 0, partial_read_timeout 60."},
        // Live clients check in every 5 s: a shorter time-out would expire them.
        {{"--client_timeout", "5"},
         "Invalid time-out: client_timeout 5, partial_read_timeout 60. client_timeout must be longer "
         "than the 5 s in which idle clients check in"},
        {{"--partial_read_timeout", "0"}, "Invalid time-out: client_timeout 600, partial_read_timeout 0."},
        {{"--max_output_mb", "0"},
         "Invalid memory bound: max_input_mb 2048, max_output_mb 0, max_request_mb 8, max_connections 64."},
        {{"--max_connections", "0"},
         "Invalid memory bound: max_input_mb 2048, max_output_mb 2048, max_request_mb 8, max_connections 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // The required options are all present and valid, so the case's own options are the only
        // thing that can fail. The first entry stands for the program name.
        std::vector<std::string> texts{"prog", "--port", "auto", "-l", "/tmp/x", "-d", "/tmp"};
        texts.insert(texts.end(), c.options.begin(), c.options.end());
        std::vector<const char*> argv;
        for (const auto& text : texts) {
            // These pointers refer to the strings in texts, which must be complete before this
            // loop and must stay alive until Parse has returned.
            argv.push_back(text.c_str());
        }
        ServerParams params;
        const std::uint32_t status =
            params.Parse(nullptr, "", static_cast<int>(argv.size()), argv.data(), "");
        // Equality and not a mask: an invalid value sets this bit and no other.
        EXPECT_EQ(status, kMissing);
        EXPECT_NE(params.GetErrorText().find(c.reason), std::string::npos) << params.GetErrorText();
        // Only the case with two options has more than two strings here. Its second value is zero
        // as well, but the text must stop at the first failing check and not mention it.
        if (c.options.size() > 2) {
            EXPECT_EQ(params.GetErrorText().find("MaxQueuedReads"), std::string::npos);
        }
    }
}

TEST_F(ServerParamsTest, CloneIsIndependentOfItsSource) {
    TempDir dir;
    WriteFile(dir.path() / "more.cfg", "chunk_size = 777\nmodel_file = other.json\n");
    ServerParams params;
    // The options cover several kinds of value: a number, a fraction, a switch and a text with a
    // space in it. The last two lie in the nested barcoding group, which the clone has to carry
    // over too.
    Args args({"--port", "auto", "-l", dir.str("logs"), "-d", dir.str(), "--chunk_size", "500",
               "--temp_weight", "0.25", "--trim_barcodes", "--barcode_kits", "K1 K2"});
    ASSERT_EQ(params.Parse(nullptr, "", args.argc(), args.argv(), ""), 0u) << params.GetErrorText();
    // Set directly and not through an option, so the checks on the clone show that it takes the
    // current values and does not parse the command line again.
    params.model_file = "start.json";
    params.cpu_mode = true;

    std::unique_ptr<ServerParams> copy = params.Clone();
    EXPECT_EQ(copy->chunk_size, 500u);
    EXPECT_FLOAT_EQ(copy->temp_weight, 0.25f);
    EXPECT_TRUE(copy->barcoding.trim_barcodes);
    EXPECT_EQ(copy->barcoding.barcode_kits, "K1 K2");
    EXPECT_EQ(copy->port, "auto");
    EXPECT_EQ(copy->GetDataPath(), params.GetDataPath());
    EXPECT_TRUE(copy->cpu_mode);

    // A file applied to the copy, without the command line, leaves the
    // source as it was.
    AsyncCaller::BasecallParams::LoadConfigFile(*copy, dir.str("more.cfg"), 0, nullptr);
    // The file's 777 replaces the 500 that the copy took over from the command line, because this
    // load was given no arguments. The bare model name from the file comes out as a path in the
    // temporary directory.
    EXPECT_EQ(copy->chunk_size, 777u);
    EXPECT_EQ(copy->model_file, dir.str("other.json"));
    // The source keeps its 500 and "start.json", which shows that the two objects share no storage
    // for these values.
    EXPECT_EQ(params.chunk_size, 500u);
    EXPECT_EQ(params.model_file, "start.json");
    // The command line applied again wins on the copy.
    AsyncCaller::BasecallParams::LoadConfigFile(*copy, dir.str("more.cfg"), args.argc(), args.argv());
    // The arguments hold --chunk_size 500, which is applied over the file's 777.
    EXPECT_EQ(copy->chunk_size, 500u);
    // The source was parsed without a configuration file, and loading one into the copy must not
    // leave its name here.
    EXPECT_EQ(params.GetConfigFile(), "");
}

}  // namespace
