// Whole basecaller runs of the same reads write the same fastq records and
// summary rows, byte for byte, however their chunks were batched: one chunk
// per runner call or twenty, one runner thread or fourteen, one caller or
// two, and run after run. For the bundled model and for a random network of
// the benchmarks' shape. Small chunks make every read several chunks, so
// that batches mix chunks of many reads and lengths. (Client mode against a
// local run: ClientModeRunTest.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/basecall_server/ClientRunSupport.h"
#include "tests/pipeline/RandomModel.h"

#ifdef QUARRO_BASECALLER_EXE
namespace {

namespace bfs = boost::filesystem;
using server_test::ExpectSameOutput;
using server_test::OutputOf;
using server_test::RunBasecaller;
using server_test::RunOutput;

class RunDeterminism : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const bfs::path data(QUARRO_TEST_DATA_DIR);
        bfs::create_directories(Input());
        for (const bfs::path& folder : {data / "simulated" / "multi", data / "simulated_broad" / "brf"}) {
            for (bfs::directory_iterator it(folder), end; it != end; ++it) {
                bfs::copy_file(it->path(), Input() / it->path().filename());
            }
        }
        const std::string bundled = std::string(QUARRO_SOURCE_DIR) + "/data";
        if (GetParam() == "bundled") {
            dataPath_ = bundled;
            config_ = bundled + "/dna_qro001_fast.cfg";
            return;
        }
        // The bundled configuration with a random network of the
        // benchmarks' shape in place of the model.
        dataPath_ = (dir_.path() / "data").string();
        config_ = dataPath_ + "/random.cfg";
        std::string settings = basecaller_test::ReadFile(bundled + "/dna_qro001_fast.cfg");
        const std::string model = "model_file = dna_qro001_fast.json";
        settings.replace(settings.find(model), model.size(), "model_file = random.json");
        basecaller_test::WriteFile(config_, settings);
        basecaller_test::WriteFile(dataPath_ + "/random.json",
                                   PipelineTest::RandomFlipflopModel(16, 64, 5, 0.4f));
    }

    bfs::path Input() const { return dir_.path() / "in"; }

    // The output of a run with these options beside the common ones.
    RunOutput Run(const std::string& name, const std::vector<std::string>& options) {
        const bfs::path save = dir_.path() / name;
        std::vector<std::string> args{"-i",    Input().string(), "-s",      save.string(),     "-c",
                                      config_, "--data_path",    dataPath_, "--disable_pings", "--chunk_size",
                                      "200",   "--overlap",      "20"};
        args.insert(args.end(), options.begin(), options.end());
        const bfs::path log = dir_.path() / (name + ".log");
        EXPECT_EQ(RunBasecaller(args, log), 0) << basecaller_test::ReadFile(log);
        return OutputOf(save);
    }

    basecaller_test::TempDir dir_;
    std::string dataPath_;
    std::string config_;
};

TEST_P(RunDeterminism, RunsThatBatchDifferentlyWriteTheSameBytes) {
    // The configuration's own settings: twenty chunks per runner call, four
    // runner threads, one caller.
    const RunOutput reference = Run("reference", {});
    ASSERT_GE(reference.records.size(), 30u);
    struct Variant {
        const char* name;
        std::vector<std::string> options;
    };
    const Variant variants[] = {
        {"one-chunk-per-call", {"--chunks_per_runner", "1"}},
        {"one-thread", {"--cpu_threads_per_caller", "1"}},
        {"fourteen-threads", {"--cpu_threads_per_caller", "14"}},
        {"two-callers", {"--num_callers", "2", "--cpu_threads_per_caller", "7"}},
        {"again", {}},
    };
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        ExpectSameOutput(Run(variant.name, variant.options), reference);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RunDeterminism, ::testing::Values("bundled", "random"),
                         [](const auto& info) { return info.param; });

}  // namespace
#endif
