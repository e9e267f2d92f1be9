// quarro_basecaller_1d2 run as a program: informational requests, the
// failures of its set-up with their texts and exit codes, and a run that
// finds no pair.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "apps/basecaller_1d2/Support.h"

namespace {

using namespace pair_test;

// Tests look for this at position 0 of standard output, so nothing may be printed before it. It
// stops short of the version number, which can then change freely.
const std::string kBanner = ": Quarro 1D-Squared Basecalling Software, (C) The Quarro Developers. Version ";
const std::string kIndexHeader =
    "filename\tread_id\trun_id\tchannel\tstart_time\tduration\tsequence_length_template\n";

// A fresh set of folders for one run. `dir` has to stay the first member, because the initialisers
// after it build their paths from it and members are initialised in declaration order. The index
// lies in its own folder, apart from `save`, since the program refuses to save beside it.
struct RunFolders {
    TempFolder dir;
    std::string config = WriteConfig(dir);
    std::string input = dir.File("input");
    std::string index = dir.File("run1/sequencing_summary.txt");
    std::string save = dir.File("pairs");

    // The input folder stays empty and the index names a single read, so a run with these settings
    // can find no pair. `save` is not created here, which lets tests take its existence as a sign
    // of how far the program got.
    RunFolders() {
        fs::create_directories(input);
        WriteFile(index, kIndexHeader + "a.fast5\tr1\trun\t1\t10\t1\t500\n");
    }
    // The full command line; an option of `more` that the base line has
    // takes its new value there.
    std::vector<std::string> Args(std::vector<std::string> more = {}) const {
        // Options are matched by their exact spelling here: "-f" replaces the index path, while
        // "--index_file" would be added beside it.
        std::vector<std::string> args{"-c",  config, "--data_path", kDataPath,        "-i", input, "-f",
                                      index, "-s",   save,          "--disable_pings"};
        for (std::size_t i = 0; i < more.size(); ++i) {
            const auto found = std::find(args.begin(), args.end(), more[i]);
            // With {"--data_path", X} the name is found and X overwrites the element after it; the
            // increment of `i` then skips X. A name without a successor in either list, such as
            // "--disable_pings" at the end of the base line, is appended instead. An option that
            // is new to the line is appended in two rounds, first the name and then the value.
            if (found != args.end() && i + 1 < more.size() && std::next(found) != args.end()) {
                *std::next(found) = more[++i];
            } else {
                args.push_back(more[i]);
            }
        }
        return args;
    }
};

TEST(Basecaller1D2Program, InformationalRequests) {
    RunFolders s;
    const ProgramResult help = RunPairs(s.dir, {"--help", "--data_path", kDataPath}, s.save);
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind(kBanner, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--index_file"), std::string::npos);
    EXPECT_NE(help.out.find("--score_matrix arg"), std::string::npos);

    const ProgramResult version = RunPairs(s.dir, {"--version", "--data_path", kDataPath}, s.save);
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind(kBanner, 0), 0u);
    // Neither the help nor the version request may leave a save folder behind.
    EXPECT_FALSE(fs::exists(s.save));

    const ProgramResult workflows = RunPairs(s.dir, {"--print_workflows", "--data_path", kDataPath}, s.save);
    EXPECT_EQ(workflows.code, 0);
    EXPECT_NE(workflows.out.find("FLO-QRO001 SQK-QRO001"), std::string::npos) << workflows.out;

    // Help needs no data path, as with the other programs; a run does.
    const ProgramResult helpNoData =
        RunPairs(s.dir, {"--help", "--data_path", s.dir.File("nowhere")}, s.save);
    EXPECT_EQ(helpNoData.code, 0);
    EXPECT_EQ(helpNoData.out.rfind(kBanner, 0), 0u) << helpNoData.out;
    EXPECT_TRUE(helpNoData.err.empty()) << helpNoData.err;
    const ProgramResult noData = RunPairs(s.dir, s.Args({"--data_path", s.dir.File("nowhere")}), s.save);
    // The same absent path that help tolerated ends a real run, before anything reaches standard
    // output or the save folder is made. The error text is compared whole, so its double space and
    // line end count.
    EXPECT_EQ(noData.code, 255);
    EXPECT_EQ(noData.err, "Selected data path \"" + s.dir.File("nowhere") + "\" does not exist!  Exiting.\n");
    EXPECT_TRUE(noData.out.empty());
    EXPECT_FALSE(fs::exists(s.save));
}

TEST(Basecaller1D2Program, SetupFailuresEndWithTheirTexts) {
    // One failing set-up: `more` changes the base command line through RunFolders::Args, and
    // `text` must turn up somewhere in what the program wrote. `beforeLogging` separates failures
    // that leave no save folder from those whose log must also hold the abort line; rows that omit
    // it mean the latter.
    struct Case {
        const char* name;
        std::vector<std::string> more;
        std::string text;  // in standard error or the log
        bool beforeLogging = false;
    };
    // Owns the mismatch tables named in the cases, so it has to live until the loop has ended. Its
    // file "nothing" is not created, which makes it the missing input path.
    RunFolders probe;
    // The two table sizes, 4095 and 4097, lie one to either side of 4096, so a check for only too
    // few or only too many entries would fail one of the cases.
    const std::vector<Case> cases{
        {"missing save path", {}, "Missing required option 'save_path'.", true},
        {"device", {"-x", "cuda:0"}, "This build does not support GPU basecalling mode.", true},
        {"port", {"--port", "5555"}, "Basecallers not initialised correctly."},
        {"band 0, raw model",
         {"--band_size", "0"},
         "Caller dimensionality does not match data handler dimensionality."},
        {"short mismatch table",
         {"--score_matrix", WriteMismatchTable(probe.dir.Path() / "short.tsv", 4095)},
         "Unexpected size of mismatch data."},
        {"long mismatch table",
         {"--score_matrix", WriteMismatchTable(probe.dir.Path() / "long.tsv", 4097)},
         "Unexpected size of mismatch data."},
        // An empty name leaves the data path itself, a folder.
        {"empty mismatch table name",
         {"--score_matrix", ""},
         "No mismatch table: \"score_matrix\" names the folder",
         true},
        {"input path missing", {"-i", probe.dir.File("nothing")}, "nothing"},
    };
    for (const Case& c : cases) {
        RunFolders s;
        std::vector<std::string> args = s.Args(c.more);
        // Args can replace or add options but not remove one, so the line without "-s" is written
        // out by hand.
        if (std::string(c.name) == "missing save path") {
            args = {"-c",    s.config, "--data_path", kDataPath,        "-i",
                    s.input, "-f",     s.index,       "--disable_pings"};
        }
        const ProgramResult r = RunPairs(s.dir, args, s.save);
        EXPECT_EQ(r.code, 255) << c.name << "\n" << r.err;
        // Where a message ends up depends on how far the set-up got, so the three outputs are
        // searched as one text.
        const std::string all = r.err + r.out + r.log;
        EXPECT_NE(all.find(c.text), std::string::npos) << c.name << "\n" << all;
        if (c.beforeLogging) {
            EXPECT_FALSE(fs::exists(s.save)) << c.name;
        } else {
            EXPECT_NE(r.log.find("An error occurred in the basecaller. Aborting."), std::string::npos)
                << c.name;
        }
    }

    // The settings record of service mode shows the endpoint.
    RunFolders s;
    // The same arguments fail in the table above, yet the log must still hold the settings. A bare
    // port is shown as a full endpoint on localhost.
    const ProgramResult port = RunPairs(s.dir, s.Args({"--port", "5555"}), s.save);
    EXPECT_NE(port.log.find("service address:    tcp://localhost:5555"), std::string::npos) << port.log;
}

TEST(Basecaller1D2Program, IndexFileAndEventModelFailures) {
    {
        RunFolders s;
        // This replaces the index with a header that lacks "duration" and has no rows, so the
        // missing column must be reported even when there is no data to read.
        WriteFile(s.index, "filename\tread_id\trun_id\tchannel\tstart_time\tsequence_length_template\n");
        const ProgramResult r = RunPairs(s.dir, s.Args(), s.save);
        EXPECT_EQ(r.code, 255);
        EXPECT_NE(r.log.find("Required column \"duration\" not found in 1d2 index file: " + s.index),
                  std::string::npos)
            << r.log;
    }
    {
        // An event model without window lengths has no sample stride.
        TempFolder dir;
        RunFolders s;
        // Only winsize2 is given. winsize1 keeps its default of 0, which is why the message
        // reports "0 and 6".
        const std::string config = WriteConfig(dir, "tremby_event_transducer.json", "winsize2 = 6\n");
        const ProgramResult r = RunPairs(s.dir, s.Args({"-c", config}), s.save);
        EXPECT_EQ(r.code, 255);
        EXPECT_NE(
            r.log.find("An event model needs \"winsize1\" and \"winsize2\" of at least 1 (given 0 and 6)."),
            std::string::npos)
            << r.log;
        // With window lengths, a band of 0 makes single-read callers, which
        // take no event model.
        const std::string windows =
            WriteConfig(dir, "tremby_event_transducer.json", "winsize1 = 3\nwinsize2 = 6\n");
        // Window lengths of 3 and 6 get past the previous check, so the run fails at a later one.
        // A raw model with band 0 fails too, but with the dimensionality message of the table
        // above.
        const ProgramResult single = RunPairs(s.dir, s.Args({"-c", windows, "--band_size", "0"}), s.save);
        EXPECT_EQ(single.code, 255);
        EXPECT_NE(single.log.find("Event based models not supported."), std::string::npos) << single.log;
    }
}

TEST(Basecaller1D2Program, ASavePathInTheIndexFilesFolderIsRefused) {
    RunFolders s;
    // The index bears the name of the summary that a run writes into its save path, so saving into
    // this folder would overwrite the program's own input. The content is kept to prove that it
    // did not happen.
    const std::string before = ReadFile(s.index);
    const std::string folder = fs::path(s.index).parent_path().string();
    // Three spellings of one folder. Comparing the paths as plain text would catch the first but
    // miss the trailing slash and the detour through "..".
    for (const std::string& save : {folder, folder + "/", folder + "/../run1"}) {
        const ProgramResult r = RunPairs(s.dir, s.Args({"-s", save}), s.save);
        EXPECT_EQ(r.code, 255) << save;
        EXPECT_NE(r.err.find("is the folder of the index file"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadFile(s.index), before);
    // The index must still be the folder's single entry: a refused run may not leave a log or any
    // other file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A save path that cannot be followed is refused with the system's reason,
// in the program's words.
TEST(Basecaller1D2Program, ASavePathThatIsALinkLoopIsRefusedWithItsReason) {
    RunFolders s;
    const fs::path loop = s.dir.File("loop");
    // A link may be created before its target exists, so it can point at itself; resolving it then
    // fails with the system's error for too many links.
    fs::create_symlink(loop, loop);
    const ProgramResult r = RunPairs(s.dir, s.Args({"-s", loop.string()}), s.save);
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.err.find("Could not create the save path \"" + loop.string() +
                         "\": Too many levels of symbolic links."),
              std::string::npos)
        << r.err;
}

TEST(Basecaller1D2Program, NoPairFoundIsARunWithAnEmptySummary) {
    RunFolders s;
    const ProgramResult r = RunPairs(s.dir, s.Args(), s.save);
    // The checks below read files that a successful run leaves, so a failure here ends the test.
    ASSERT_EQ(r.code, 0) << r.err << r.log;
    EXPECT_NE(r.log.find("Found 0 read pairs to process."), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Caller time: "), std::string::npos);
    EXPECT_NE(r.log.find("Basecalling completed successfully."), std::string::npos);
    // The progress display still shows its ruler.
    EXPECT_NE(r.out.find("0%   10   20   30   40   50   60   70   80   90   100%\n"
                         "|----|----|----|----|----|----|----|----|----|----|\n"),
              std::string::npos)
        << r.out;
    std::vector<std::string> header;
    // The table has no rows, yet its header must be written. The comparison covers the order of
    // the twenty names as well as their spelling.
    EXPECT_TRUE(ReadTable(fs::path(s.save) / "sequencing_summary.txt", &header).empty());
    EXPECT_EQ(header, (std::vector<std::string>{"filename1",
                                                "filename2",
                                                "read_id1",
                                                "read_id2",
                                                "run_id",
                                                "channel",
                                                "start_time1",
                                                "start_time2",
                                                "trimmed_duration1",
                                                "trimmed_duration2",
                                                "trimmed_events1",
                                                "trimmed_events2",
                                                "median1",
                                                "median2",
                                                "mad1",
                                                "mad2",
                                                "sequence_length",
                                                "passes_filtering",
                                                "mean_qscore",
                                                "strand_score"}));
    // The telemetry file is written although the base command line disables pings.
    EXPECT_TRUE(fs::exists(fs::path(s.save) / "sequencing_telemetry.js"));
    // No pair called in no time is a rate of 0, not a division by zero.
    EXPECT_NE(r.log.find("Samples called: 0, samples/s: 0\n"), std::string::npos) << r.log;

    // A version request or a catalogue listing with a complete command line
    // is answered, then the run goes on.
    RunFolders v;
    const ProgramResult version = RunPairs(v.dir, v.Args({"--version", "--print_workflows"}), v.save);
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out.rfind(kBanner, 0), 0u) << version.out;
    EXPECT_NE(version.out.find("FLO-QRO001 SQK-QRO001"), std::string::npos);
    EXPECT_TRUE(fs::exists(fs::path(v.save) / "sequencing_summary.txt"));

    // Quiet: no progress display.
    RunFolders q;
    const ProgramResult quiet = RunPairs(q.dir, q.Args({"--quiet", "--verbose_logs"}), q.save);
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.out.find("|----|"), std::string::npos);
    // The verbose log keeps its name's two underscores.
    bool verbose = false;
    // The part of the name after the dash is not fixed here, so the folder is searched for a file
    // that starts with the known prefix.
    for (const auto& entry : fs::directory_iterator(q.save)) {
        verbose |= entry.path().filename().string().rfind("quarro_basecaller__1d2_verbose_log-", 0) == 0;
    }
    EXPECT_TRUE(verbose);
}

}  // namespace
