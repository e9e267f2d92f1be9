// The basecaller's option sets: defaults, registration, configuration files
// applied on top of the command line, validation and the barcoding group.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "barcoding/BarcodingOptions.h"
#include "apps/basecall_common/BasecallParams.h"
#include "apps/basecaller/ClientParams.h"
#include "apps/basecaller/TestSupport.h"

namespace {

using namespace basecaller_test;
using AsyncCaller::BasecallParams;
using Quarro::ClientParams;

// The values are compared as the text GetValueStrings returns, not as numbers, so 5.2 has to
// appear as 5.200000. Changing a default, or the way a type is printed, fails here, and so does
// adding or removing an option, because the total is checked at the end.
TEST(BasecallParamsTest, DefaultsPrintThroughTheOptionPrinters) {
    ClientParams params;
    params.DefineOptions();
    const auto values = params.GetValueStrings();
    EXPECT_EQ(values.at("calib_min_coverage"), "0.600000");
    EXPECT_EQ(values.at("hp_correct"), "1");
    EXPECT_EQ(values.at("chunk_size"), "1000");
    EXPECT_EQ(values.at("overlap"), "50");
    EXPECT_EQ(values.at("trim_strategy"), "dna");
    EXPECT_EQ(values.at("adapter_pt_range_scale"), "5.200000");
    EXPECT_EQ(values.at("records_per_fastq"), "4000");
    // Minus one marks the override as not set. BarcodingOptions::Validate later replaces it with
    // min_score, while another negative value such as -2 is kept.
    EXPECT_EQ(values.at("min_score_rear_override"), "-1.000000");
    // Nothing leaves the machine unless the user names a report URL.
    EXPECT_EQ(values.at("ping_url"), "");
    EXPECT_EQ(values.at("server_progress_timeout"), "600");
    EXPECT_TRUE(params.cpu_mode);
    EXPECT_FALSE(params.gpu_mode);
    // 56 basecalling, 18 barcoding and 13 client options.
    EXPECT_EQ(params.optionNames.size(), 56u + 18u + 13u);
}

// Help has to leave out the keys that belong in configuration files: compatible_kits and
// ipc_threads are registered options but must not show up in the text.
TEST(BasecallParamsTest, HelpListsCommandLineOptionsOnly) {
    TempDir dir;
    ClientParams params;
    Args args{"--help", "--data_path", dir.str()};
    const auto status = params.Parse(nullptr, "", args.argc(), args.argv(), "");
    // The status is a set of bits, so one flag is tested with & and other flags may be set beside
    // it.
    EXPECT_TRUE(status & ClientParams::HelpRequested);
    const std::string& help = params.GetInfoText();
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test. The error checks further down use the same form.
    EXPECT_EQ(help.rfind("\nUsage:\n\nWith config file:\n", 0), 0u);
    EXPECT_NE(help.find("    --port <server address> [options] \n\n"), std::string::npos);
    EXPECT_NE(help.find("--save_path"), std::string::npos);
    EXPECT_NE(help.find("--barcode_kits"), std::string::npos);
    EXPECT_EQ(help.find("compatible_kits"), std::string::npos);
    EXPECT_EQ(help.find("ipc_threads"), std::string::npos);
}

// The two keys mirror each other. save_path counts only on the command line, so the value in the
// file leaves it missing, while ipc_threads counts only in a file and is reported as unexpected on
// the command line.
TEST(BasecallParamsTest, SavePathIsRequiredOnTheCommandLine) {
    TempDir dir;
    WriteFile(dir.path() / "run.cfg", "save_path = /tmp/somewhere\nipc_threads = 3\n");
    ClientParams params;
    Args args{"-c", dir.str("run.cfg"), "--data_path", dir.str()};
    const auto status = params.Parse(nullptr, "", args.argc(), args.argv(), "");
    EXPECT_TRUE(status & ClientParams::MissingOrInvalid);
    EXPECT_NE(params.GetErrorText().find("Missing required option 'save_path'."), std::string::npos);
    // ipc_threads is a server key: accepted silently in a file.
    EXPECT_EQ(params.GetInfoText().find("ipc_threads"), std::string::npos);

    ClientParams onCommandLine;
    // The save path is given this time, so the complaint about ipc_threads does not depend on a
    // missing required option.
    Args bad{"-s", dir.str(), "--ipc_threads", "3", "--data_path", dir.str()};
    const auto status2 = onCommandLine.Parse(nullptr, "", bad.argc(), bad.argv(), "");
    EXPECT_TRUE(status2 & ClientParams::UnexpectedOption);
    EXPECT_NE(onCommandLine.GetInfoText().find("Unexpected option '--ipc_threads'"), std::string::npos);
}

// Each failing row sets exactly one count to zero and keeps the others at the values of the valid
// row, so a wrong result points to the check of that one count.
TEST(BasecallParamsTest, ValidateParamsRejectsZeroCounts) {
    struct Case {
        std::uint64_t callers, threads, runners;
        bool valid;
    };
    for (const Case c :
         {Case{1, 4, 20, true}, Case{0, 4, 20, false}, Case{1, 0, 20, false}, Case{1, 4, 0, false}}) {
        BasecallParams params;
        params.num_callers = c.callers;
        params.cpu_threads_per_caller = c.threads;
        params.gpu_runners_per_device = c.runners;
        EXPECT_EQ(params.ValidateParams(), c.valid) << c.callers << " " << c.threads << " " << c.runners;
    }
}

// The memory size is passed in rather than read from the machine, which keeps the accepted and
// refused cases the same on every host that runs the test.
TEST(BasecallParamsTest, CheckRunnableRefusesSettingsThatCannotWork) {
    struct Case {
        std::uint64_t callers, threads, chunk, overlap;
        // The text is matched as a prefix, so a row may stop after the part that tells which
        // setting was refused and leave the rest of the message open.
        const char* error;  // nullptr: accepted
        // Rows that leave out the last value get 20 chunks per runner.
        std::uint64_t perRunner = 20;
    };
    // The machine of these cases: 24 GB of physical memory, half of it for
    // the runners' batch buffers (about 360 bytes per chunk row).
    constexpr std::uint64_t kMemory = 24000000000;
    // Chunk rows are callers x threads x chunks per runner x chunk size. With 1 x 4 x 10000 x 1000
    // that is 40000000 rows, at 360 bytes 14400 MB, above the 12000 MB limit. The order of the
    // checks matters too: 64 x 64 threads at the defaults would need about 29.5 GB, yet the thread
    // message is expected, so that check has to come before the memory one. An overlap of 50
    // passes and 51 does not, although both are far below the chunk size.
    const Case cases[] = {
        {1, 4, 1000, 50, nullptr},
        {1, 1, 3, 2, nullptr},
        // Zero callers pass: set-up ends with its own message.
        {0, 4, 1000, 50, nullptr},
        // Zero threads, which the validation calls invalid, are refused.
        {1, 0, 1000, 50, "Invalid cpu_threads_per_caller 0: it must be at least 1."},
        {1, 1, 100000, 50, nullptr},
        // Batch buffers: 64 callers of 4 threads at the defaults take about
        // 1.8 GB; chunks of 100000 rows, 20 per runner, at 4 threads 2.9 GB.
        {64, 4, 1000, 50, nullptr},
        {1, 14, 1000, 50, nullptr},
        {1, 1, 1000, 50, nullptr, 4000},
        {1, 4, 100000, 50, nullptr},
        {2, 2, 1000, 50, nullptr, 1001},
        // 40000000 rows (these took more than 8 GB), beyond half of 24 GB.
        {1, 4, 1000, 50,
         "Invalid chunks_per_runner 10000 with chunk_size 1000 at 4 runner threads: their batch buffers "
         "would take about 14400 MB (40000000 chunk rows of about 360 bytes), more than half of the "
         "machine's 24000 MB of physical memory.",
         10000},
        {16, 64, 1000, 50, "Invalid chunks_per_runner 1000 with chunk_size 1000 at 1024 runner threads",
         1000},
        {1, 4, 100001, 50, "Invalid chunk_size 100001: it must be at most 100000."},
        {1, 4, 1000000000, 50, "Invalid chunk_size 1000000000"},
        {1, 100000, 1000, 50, "Invalid cpu_threads_per_caller 100000"},
        {1025, 1, 1000, 50, "Invalid num_callers 1025"},
        {64, 64, 1000, 50, "Invalid num_callers 64 with cpu_threads_per_caller 64"},
        {1, 4, 1000, 51, "Invalid overlap 51"},
        {1, 4, 1000, 0, "Invalid overlap 0"},
        {1, 4, 50, 50, "Invalid chunk_size 50"},
        {1, 4, 10, 50, "Invalid chunk_size 10"},
    };
    for (const Case& c : cases) {
        BasecallParams params;
        params.num_callers = c.callers;
        params.cpu_threads_per_caller = c.threads;
        params.chunk_size = c.chunk;
        params.overlap = c.overlap;
        params.chunks_per_runner = c.perRunner;
        if (c.error == nullptr) {
            EXPECT_NO_THROW(params.CheckRunnable(kMemory)) << c.callers << " x " << c.threads;
        } else {
            try {
                params.CheckRunnable(kMemory);
                // Reached only when nothing was thrown. The failure is not fatal, so the remaining
                // cases still run.
                ADD_FAILURE() << "accepted " << c.error;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            }
        }
    }
    // The bound follows the machine: what half of 24 GB holds, half of 4 GB
    // does not.
    BasecallParams large;
    // 4000 chunks x 4 threads x 1000 rows make 16000000 rows per caller, about 5.8 GB. That fits
    // in 12 GB but not in the 2 GB which half of the smaller machine offers.
    large.chunks_per_runner = 4000;
    large.cpu_threads_per_caller = 4;
    EXPECT_NO_THROW(large.CheckRunnable(kMemory));
    EXPECT_THROW(large.CheckRunnable(4000000000), std::runtime_error);
}

// Each block starts from fresh parameters with DefineOptions called first, since LoadConfigFile is
// given an object whose options are already registered.
TEST(BasecallParamsTest, LoadConfigFileAppliesFileThenCommandLine) {
    TempDir dir;
    // The file sits in a subfolder so that a model path resolved against the file's own folder
    // differs from one resolved against the temporary root.
    const auto cfg = dir.path() / "d" / "fast.cfg";
    WriteFile(cfg,
              "chunk_size = 2000\nmodel_file = m.json\nflowcell = F\nquiet = 1\n"
              "barcode_kits = K\nunknown_key = 5\n");
    {
        ClientParams params;
        params.DefineOptions();
        // With no arguments to put on top, the values seen below come from the file or from the
        // defaults.
        BasecallParams::LoadConfigFile(params, cfg.string(), 0, nullptr);
        EXPECT_EQ(params.chunk_size, 2000u);
        EXPECT_EQ(params.model_file, (dir.path() / "d" / "m.json").string());
        // Command-line-only keys in a file change nothing.
        EXPECT_EQ(params.flowcell, "");
        EXPECT_FALSE(params.quiet);
        EXPECT_EQ(params.barcoding.barcode_kits, "");
        EXPECT_EQ(params.configFile, cfg.string());
    }
    {
        ClientParams params;
        params.DefineOptions();
        Args args{"--chunk_size", "1500", "-m", "/abs/model.json", "-z"};
        // The arguments win over the file: chunk_size goes from 1000 to 2000 by the file and ends
        // at 1500. The absolute model path is kept as it is instead of being joined to the folder,
        // and quiet, ignored in the file, takes effect through its switch.
        BasecallParams::LoadConfigFile(params, cfg.string(), args.argc(), args.argv());
        EXPECT_EQ(params.chunk_size, 1500u);
        EXPECT_EQ(params.model_file, "/abs/model.json");
        EXPECT_TRUE(params.quiet);
    }
    {
        // A missing file sets nothing but still becomes the configuration file,
        // and a bare model name is still taken relative to its folder.
        ClientParams params;
        params.DefineOptions();
        params.model_file = "bare.json";
        BasecallParams::LoadConfigFile(params, (dir.path() / "x" / "none.cfg").string(), 0, nullptr);
        EXPECT_EQ(params.chunk_size, 1000u);
        EXPECT_EQ(params.model_file, (dir.path() / "x" / "bare.json").string());
        EXPECT_EQ(params.configFile, (dir.path() / "x" / "none.cfg").string());
    }
    {
        // A key given twice is a parse error and leaves the values alone.
        WriteFile(dir.path() / "twice.cfg", "chunk_size = 10\nchunk_size = 20\n");
        ClientParams params;
        params.DefineOptions();
        EXPECT_ANY_THROW(BasecallParams::LoadConfigFile(params, dir.str("twice.cfg"), 0, nullptr));
        EXPECT_EQ(params.chunk_size, 1000u);
        // The file name is not recorded after a parse error, in contrast to the missing file
        // above, whose name is.
        EXPECT_EQ(params.configFile, "");
    }
    // The second path is the folder that was created to hold fast.cfg, so both a device and a
    // directory are covered.
    for (const std::string& unreadable : {std::string("/dev/zero"), dir.str("d")}) {
        // Not a regular file: refused before a byte is read (/dev/zero has no
        // end), the values left alone.
        ClientParams params;
        params.DefineOptions();
        try {
            BasecallParams::LoadConfigFile(params, unreadable, 0, nullptr);
            ADD_FAILURE() << unreadable << " was read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Error in configuration file " + unreadable + ": it is not a regular file.");
        }
        EXPECT_EQ(params.chunk_size, 1000u);
    }
}

// Three rules are covered: a non-zero number of extra bases needs trim_barcodes, window sizes must
// not be negative even with trimming off, and a negative number of extra bases must leave
// something of both windows.
TEST(BarcodingOptionsTest, ValidateChecksTrimmingSettings) {
    struct Case {
        int extra;
        bool trim;
        int front, rear;
        const char* error;
    };
    // The limit for negative trimming is strict: -30 with a window of 30 leaves 0 and is refused,
    // with 31 it leaves 1 and is accepted. The rows with 30 and 31 swapped make sure that the
    // front and the rear window are each checked.
    const Case cases[] = {
        {0, false, 0, 0, nullptr},
        {3, false, 30, 30, "Must specify trim_barcodes flag when altering num_extra_bases_trim."},
        {3, true, 1, 1, nullptr},
        {-30, true, 30, 31,
         "Cannot trim -30 because it is bigger than the window length, which "
         "would mean adding bases!"},
        {-30, true, 31, 30, "Cannot trim -30 because"},
        {-30, true, 31, 31, nullptr},
        {0, false, -1, 150,
         "Barcode window sizes cannot be negative: front_window_size -1, rear_window_size 150."},
        {0, false, 150, -5, "Barcode window sizes cannot be negative"},
    };
    for (const Case& c : cases) {
        Barcoding::BarcodingOptions options;
        options.num_extra_bases_trim = c.extra;
        options.trim_barcodes = c.trim;
        options.front_window_size = c.front;
        options.rear_window_size = c.rear;
        if (c.error == nullptr) {
            EXPECT_NO_THROW(options.Validate()) << c.extra;
        } else {
            try {
                options.Validate();
                ADD_FAILURE() << "accepted " << c.extra;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            }
        }
    }
}

// Validate changes the object as well as checking it, so the override can be relied on only after
// the call. The value -2 shows that only the unset marker is replaced, not negative values in
// general. 58.5 has an exact float form, so plain equality holds.
TEST(BarcodingOptionsTest, RearOverrideDefaultsToMinScore) {
    Barcoding::BarcodingOptions unset;
    unset.min_score = 58.5f;
    unset.Validate();
    EXPECT_EQ(unset.min_score_rear_override, 58.5f);
    Barcoding::BarcodingOptions explicitValue;
    explicitValue.min_score = 58.5f;
    explicitValue.min_score_rear_override = -2.0f;
    explicitValue.Validate();
    EXPECT_EQ(explicitValue.min_score_rear_override, -2.0f);
}

// A minimal program that carries only the barcoding group.
class BarcodingProgram : public Common::Parameters {
public:
    explicit BarcodingProgram(bool required) : required_(required) {}
    // Parse triggers this registration, since the test never calls it directly. The parsed values
    // land in the options member, where the test reads them.
    void DefineOptions() override { options.AddOptions(*this, required_); }
    // Accepts everything and does not run the group's own Validate, so the messages the test looks
    // for come from parsing and not from range checks.
    bool ValidateParams() override { return true; }
    Barcoding::BarcodingOptions options;

private:
    bool required_;
};

// For this group a required option may come from the file: arrangements_files is given there and
// is not reported, while front_window_size is given nowhere and is.
TEST(BarcodingOptionsTest, RequiredGroupReportsMissingOptions) {
    TempDir dir;
    WriteFile(dir.path() / "bc.cfg",
              "arrangements_files = a.toml\nmin_score = 60\nnum_extra_bases_trim = 4\n");
    Args args{"-c", dir.str("bc.cfg"), "--data_path", dir.str()};
    BarcodingProgram required(true);
    required.Parse(nullptr, "", args.argc(), args.argv(), "");
    EXPECT_NE(required.GetErrorText().find("Missing required option 'front_window_size'."),
              std::string::npos);
    EXPECT_EQ(required.GetErrorText().find("'arrangements_files'"), std::string::npos);
    EXPECT_EQ(required.options.arrangements_files, "a.toml");
    EXPECT_EQ(required.options.min_score, 60.0f);
    // A command-line-only option in a file is not applied.
    EXPECT_EQ(required.options.num_extra_bases_trim, 0);

    // The same arguments with the group registered as optional must not produce a missing-option
    // message, so the flag alone decides.
    BarcodingProgram optional(false);
    optional.Parse(nullptr, "", args.argc(), args.argv(), "");
    EXPECT_EQ(optional.GetErrorText().find("Missing required option"), std::string::npos);
}

}  // namespace
