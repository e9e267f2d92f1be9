// quarro_basecaller run as a program over small generated input folders:
// informational requests, start-up errors and exit codes, and whole runs
// checked against the simulator's truth.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/basecaller/RunOutputs.h"
#include "apps/basecaller/TestSupport.h"
#include "pipeline/RandomModel.h"

namespace {

using namespace basecaller_test;

// Runs the program as a child process on small inputs and judges it by its exit code, its printed
// text and the files in its save path. Each test works in its own temporary folder and checks the
// exit code before it reads the results. callArgs builds the usual command line, and
// expectCompleteRun compares summary and fastq with each other and with the simulator's sequences.
// Other helpers make altered raw read files or a barcoded read set when a test needs them. The
// bundled fixtures are shared by the tests and are copied before anything is changed.
const std::string kDataPath = std::string(QUARRO_SOURCE_DIR) + "/data";
const std::string kConfig = kDataPath + "/dna_qro001_fast.cfg";
const fs::path kSimulated = fs::path(QUARRO_TEST_DATA_DIR) / "simulated";
// The tests rely on this number beyond counting rows: the pass/fail test takes the middle pair of
// eight scores, and the raw read warning is expected to name 8 reads of 8 files.
constexpr std::size_t kReads = 8;
// Median read identity of the bundled model on these reads (about 0.89 when
// called read by read); below this the engine, decoder, trimming, stitching
// or loading has gone wrong. The same floor as the whole-read test.
constexpr double kIdentityFloor = 0.86;

// Leaves out the input on purpose: a test adds -i, or gives file names on standard input. The
// extra arguments come after the fixed ones.
std::vector<std::string> callArgs(const std::string& save, std::vector<std::string> more) {
    std::vector<std::string> args{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--disable_pings"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Maps a read id to its true sequence. The id runs from behind '>' to the first blank, and
// sequence lines are appended, so a sequence wrapped over several lines comes out whole.
std::map<std::string, std::string> readTruth() {
    std::ifstream in((kSimulated / "truth.fasta").string());
    std::map<std::string, std::string> truth;
    std::string line, id;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            id = line.substr(1, line.find(' ') - 1);
        } else {
            truth[id] += line;
        }
    }
    return truth;
}

// One minus the edit distance divided by the length of the truth. "ACGT" against "ACT" has
// distance 1 and gives 1 - 1/3, about 0.67. The value can fall below zero when the call is much
// longer than the truth. Two rows of the table are enough, as a cell needs just its left, upper
// and upper left neighbours.
double identity(const std::string& called, const std::string& truth) {
    std::vector<std::size_t> previous(truth.size() + 1), current(truth.size() + 1);
    // The row for an empty call: reaching the first j bases of the truth takes j insertions.
    for (std::size_t j = 0; j <= truth.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= called.size(); ++i) {
        // The column for an empty truth: i called bases have to be deleted.
        current[0] = i;
        for (std::size_t j = 1; j <= truth.size(); ++j) {
            // The cheapest of a deletion, an insertion, and a match or substitution, where a match
            // costs nothing.
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                                   previous[j - 1] + (called[i - 1] == truth[j - 1] ? 0 : 1)});
        }
        // After the swap the finished row is in previous, which is why the distance is read from
        // there. This also holds for an empty call, where the loop does not run and the starting
        // row is the answer.
        std::swap(previous, current);
    }
    const double distance = static_cast<double>(previous[truth.size()]);
    // An empty truth would divide by zero, so the divisor is at least 1.
    return 1.0 - distance / static_cast<double>(std::max<std::size_t>(truth.size(), 1));
}

std::set<std::string> allReadIds() { return keys(readTruth()); }

// Summary and fastq agree read for read, and the calls are accurate.
void expectCompleteRun(const fs::path& save, const std::set<std::string>& expected) {
    const auto rows = readSummary(save);
    const auto fastq = readFastq(save);
    // The ids are compared as whole sets, so a lost read and an unexpected one both fail. These
    // checks let the function go on, and the at() calls below then throw if an id is missing from
    // the truth or the summary.
    EXPECT_EQ(keys(rows), expected);
    EXPECT_EQ(keys(fastq), expected);
    const auto truth = readTruth();
    std::vector<double> identities;
    for (const auto& [id, read] : fastq) {
        identities.push_back(identity(read.sequence, truth.at(id)));
        EXPECT_EQ(rows.at(id).at("sequence_length_template"), std::to_string(read.sequence.size()));
    }
    // Indexing the middle of an empty list would be undefined. The assertion leaves just this
    // helper; the calling test continues with its next statement.
    ASSERT_FALSE(identities.empty());
    std::sort(identities.begin(), identities.end());
    // With eight reads this is index 4, the upper of the two middle values. A median lets a single
    // poor read pass, while a fault that touches most reads does not.
    EXPECT_GE(identities[identities.size() / 2], kIdentityFloor)
        << "median identity " << identities[identities.size() / 2];
    EXPECT_TRUE(fs::exists(save / "sequencing_telemetry.js"));
}

// Copies a slice of a folder's files. Directory iteration has no fixed order, so the paths are
// sorted first and the same slice is chosen on any machine. A count that runs past the end is cut:
// first 3 and count 8 over eight files copies the five at index 3 to 7.
void copyFiles(const fs::path& from, const fs::path& to, std::size_t first, std::size_t count) {
    std::vector<fs::path> files;
    for (fs::directory_iterator it(from), end; it != end; ++it) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    fs::create_directories(to);
    for (std::size_t i = first; i < files.size() && i < first + count; ++i) {
        fs::copy_file(files[i], to / files[i].filename());
    }
}

// Covers requests that are answered and end the program, and the same request beside a complete
// command line. Standard output is compared from its first character, so text printed ahead of the
// banner fails the test.
TEST(BasecallerEndToEndTest, InformationalRequestsExitZero) {
    TempDir dir;
    const std::string banner =
        ": Quarro Basecalling Software, (C) The Quarro Developers. Version 3.2.1+334123b\n";
    // An empty command line counts as a request for help, not as an error.
    const Result help = runProgram(dir, {});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind(banner + "\nUsage:\n", 0), 0u);
    EXPECT_NE(help.out.find("  quarro_basecaller --print_workflows\n"), std::string::npos);

    const Result version = runProgram(dir, {"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, banner);

    // With a complete command line, a version request and an unknown option
    // are answered and the run goes on.
    const Result run = runProgram(
        dir, callArgs(dir.str("out"), {"--version", "--bogus", "-z", "-i", (kSimulated / "multi").string()}));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out.rfind(banner, 0), 0u);
    EXPECT_NE(run.out.find("Unexpected option '--bogus' found on command line."), std::string::npos);
    // The exit code alone would not show that the run went on after the banner; the eight summary
    // rows do.
    EXPECT_EQ(readSummary(dir.path() / "out").size(), kReads);

    const Result workflows = runProgram(dir, {"--print_workflows", "--data_path", kDataPath});
    EXPECT_EQ(workflows.code, 0);
    // The blanks are part of the check: the columns of the table are padded to a fixed width, and
    // the empty barcoding column shows as a gap.
    EXPECT_NE(workflows.out.find("flowcell   kit        barcoding config_name\n"
                                 "FLO-QRO001 SQK-QRO001           dna_qro001_fast\n"),
              std::string::npos);
    EXPECT_TRUE(workflows.err.empty());
}

// Each case breaks one thing and has to be refused before the program writes anything. The
// shell-visible exit code is 255, the low eight bits of -1.
TEST(BasecallerEndToEndTest, StartupErrorsExitMinusOneWithTheirTexts) {
    TempDir dir;
    const std::string save = dir.str("out");
    const std::string input = (kSimulated / "multi").string();
    // The quote in the name tests how the message prints a path: the expected text has '&' in
    // front of it.
    const std::string missing = dir.str("no\"data");
    struct Case {
        std::vector<std::string> args;
        // A part of standard error, not the whole of it, so a case may give the start of a longer
        // message.
        std::string error;
    };
    // Most rows are the working command line with one value changed. Limits are tried from
    // outside, such as 51 for an overlap that must be even, or 1000000 barcoding threads where
    // 1024 is the most. The row without -s is the one that tests the missing save path.
    const std::vector<Case> cases = {
        {{"-s", save, "-c", kConfig, "--data_path", missing},
         "Selected data path \"" + dir.str("no&\"data") + "\" does not exist!  Exiting.\n"},
        {{"-s", save, "-i", input, "-c", kConfig, "--data_path", kDataPath, "-x", "cuda:0"},
         "This build does not support GPU basecalling mode.\n"},
        {{"-s", save, "-i", input, "--flowcell", "FLO-QRO001", "--data_path", kDataPath},
         "User specified flowcell but not kit (or vice versa). Must specify both kit and flowcell "
         "to perform automatic config selection.\n"},
        {{"-s", save, "-c", kConfig, "--flowcell", "FLO-QRO001", "--kit", "SQK-QRO001", "--data_path",
          kDataPath},
         "User specified both basecalling config directly and flowcell/kit ID. Must either "
         "specify config directly, or specify both kit and flowcell.\n"},
        {{"-s", save, "--flowcell", "FLO-QRO001", "--kit", "SQK-NONE", "--data_path", kDataPath},
         "Could not find matching workflow for flowcell FLO-QRO001 and kit SQK-NONE\n"},
        {{"-i", input, "-c", kConfig, "--data_path", kDataPath}, "Missing required option 'save_path'."},
        {{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--barcode_kits", "SYN-BC12",
          "--num_barcode_threads", "0"},
         "Invalid num_barcode_threads 0: barcoding needs at least one worker thread.\n"},
        {{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--barcode_kits", "SYN-BC12",
          "--num_barcode_threads", "1000000"},
         "Invalid num_barcode_threads 1000000: it must be at most 1024.\n"},
        {{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--overlap", "51"},
         "Invalid overlap 51: it must be an even number of at least 2.\n"},
        {{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--chunk_size", "abc"},
         "Error processing command line: '"},
        {{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--chunk_size", "-1"},
         "the argument ('-1') for option '--chunk_size' is invalid"},
        {{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--cpu_threads_per_caller", "-1"},
         "the argument ('-1') for option '--cpu_threads_per_caller' is invalid"},
        {{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--chunk_size", "1000000000"},
         "Invalid chunk_size 1000000000: it must be at most 100000.\n"},
        {{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--cpu_threads_per_caller", "100000"},
         "Invalid cpu_threads_per_caller 100000: it must be at most 1024.\n"},
        {{"-s", save, "-i", dir.str("nowhere"), "-c", kConfig, "--data_path", kDataPath},
         "Input path \"" + dir.str("nowhere") + "\" is not an existing folder.\n"},
        {{"-s", save, "-c", dir.str("empty.cfg"), "--data_path", kDataPath},
         "No model file: the configuration names no \"model_file\""},
        {{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--ping_url", "http://x.invalid/"},
         "Invalid ping_url: usage reports are sent over https only"},
        {{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--qscore_scale", "nan"},
         "the argument ('nan') for option '--qscore_scale' is invalid"},
        {{"-s", dir.str("a_file") + "/out", "-c", kConfig, "--data_path", kDataPath},
         "Could not create the save path \"" + dir.str("a_file") + "/out\": Not a directory.\n"},
        {{"-s", save, "-c", kConfig, "--data_path", kDataPath, "--chunks_per_runner", "10000",
          "--cpu_threads_per_caller", "4"},
         "Invalid chunks_per_runner 10000 with chunk_size 1000 at 4 runner threads"},
    };
    // Both files must exist before the loop: one is a configuration that can be opened but names
    // no model, the other a plain file that stands where a folder would be needed.
    WriteFile(dir.path() / "empty.cfg", "");
    WriteFile(dir.path() / "a_file", "");
    for (const Case& c : cases) {
        const Result result = runProgram(dir, c.args);
        EXPECT_EQ(result.code, 255) << c.error;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        // The cases share this path, so once a start-up creates it, the later cases report it too.
        // The first failure in the output is the one to look at.
        EXPECT_FALSE(fs::exists(save)) << "start-up wrote into the save path for: " << c.error;
        // A bad value does not make the save path given beside it missing.
        if (c.args.front() == "-s") {
            // Guards against a misleading second message: an error in one value must not make the
            // options given beside it look absent.
            EXPECT_EQ(result.err.find("Missing required option 'save_path'"), std::string::npos)
                << result.err;
        }
    }
}

// The barcoding file of the data path is applied after the command line,
// and its values are bounded as the command line's are.
TEST(BasecallerEndToEndTest, TheBarcodingFilesSettingsAreBoundedToo) {
    // Works on a copy of the data folder, since the barcoding configuration in it is changed. The
    // value under test is nowhere on the command line, so the refusal can come from the file
    // alone.
    TempDir dir;
    const fs::path data = dir.path() / "data";
    // The empty name stands for the top of the data folder. Subfolders are skipped by the file
    // check below, so just these two levels are copied.
    for (const std::string sub : {"", "barcoding"}) {
        fs::create_directories(data / sub);
        for (fs::directory_iterator it(fs::path(kDataPath) / sub), end; it != end; ++it) {
            if (fs::is_regular_file(it->status())) {
                fs::copy_file(it->path(), data / sub / it->path().filename());
            }
        }
    }
    const fs::path barcoding = data / "barcoding" / "configuration.cfg";
    // The line is appended and the rest kept, so the file is otherwise the one that works and the
    // thread count is what stops the program.
    WriteFile(barcoding, ReadFile(barcoding) + "\nnum_barcode_threads = 1000000\n");
    const Result result =
        runProgram(dir, {"-s", dir.str("out"), "-i", (kSimulated / "multi").string(), "-c", kConfig,
                         "--data_path", data.string(), "--barcode_kits", "SYN-BC12"});
    EXPECT_EQ(result.code, 255);
    EXPECT_NE(result.err.find("Invalid num_barcode_threads 1000000: it must be at most 1024.\n"),
              std::string::npos)
        << result.err;
}

// Two failures at different stages: a model file that does not exist, and a save path on which the
// log cannot be opened.
TEST(BasecallerEndToEndTest, FailingRunExitsMinusOneAfterLoggingSetUp) {
    TempDir dir;
    const Result result =
        runProgram(dir, callArgs(dir.str("out"), {"-i", dir.str(), "--model_file", dir.str("m.json")}));
    // The path m.json is not written by this test, so loading the model fails. The closing message
    // shows that the error was caught and reported by the program.
    EXPECT_EQ(result.code, 255);
    EXPECT_NE(result.err.find("An error occurred in the basecaller. Aborting."), std::string::npos);

    // A save path that is a file: logging cannot be set up.
    WriteFile(dir.path() / "file", "x");
    const Result noLogs = runProgram(dir, callArgs(dir.str("file"), {"-i", (kSimulated / "multi").string()}));
    EXPECT_EQ(noLogs.code, 255);
    // Without a log there is no fixed text to expect, so it is enough that the user sees
    // something.
    EXPECT_FALSE(noLogs.err.empty());
}

TEST(BasecallerEndToEndTest, ClientModeWithoutAServerFailsAfterItsPolls) {
    // Nothing listens on port 1: the first request goes unanswered for four
    // polls of two seconds and the run fails, never reporting success.
    TempDir dir;
    // Spells out its arguments instead of using callArgs. Without -z the program's normal output
    // stays on, which gives the check for the success message its meaning.
    const Result result = runProgram(dir, {"-s", dir.str("out"), "-i", (kSimulated / "multi").string(), "-c",
                                           kConfig, "--data_path", kDataPath, "-p", "1"});
    EXPECT_EQ(result.code, 255);
    EXPECT_NE(result.err.find("Could not get configs from server (no response or invalid response)."),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("Basecalling completed successfully."), std::string::npos);
}

// The plain case: one multi-read file, progress shown, log written. It checks the texts a user
// sees and then the results themselves.
TEST(BasecallerEndToEndTest, MultiReadFileRunWithProgressAndLogs) {
    TempDir dir;
    const fs::path save = dir.path() / "out";
    const Result result = runProgram(dir, callArgs(save.string(), {"-i", (kSimulated / "multi").string()}));
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_NE(result.out.find("config file:        " + kConfig + "\n"), std::string::npos);
    EXPECT_NE(result.out.find("Found 1 fast5 files to process."), std::string::npos);
    EXPECT_NE(result.out.find("Init time: "), std::string::npos);
    // The scale is 51 characters wide, ten groups of five and a closing bar, so a completed run
    // prints exactly 51 stars below it.
    EXPECT_NE(result.out.find("|----|----|----|----|----|----|----|----|----|----|\n" + std::string(51, '*') +
                              "\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("Caller time: "), std::string::npos);
    EXPECT_NE(result.out.find("Basecalling completed successfully."), std::string::npos);
    bool logFound = false;
    for (fs::directory_iterator it(save), end; it != end; ++it) {
        // The end of the log's name is not fixed, so the prefix is matched. The |= keeps an
        // earlier hit when later files do not match.
        logFound |= it->path().filename().string().rfind("quarro_basecaller_log-", 0) == 0;
    }
    EXPECT_TRUE(logFound);
    expectCompleteRun(save, allReadIds());
}

// The same tree is run twice. Without -r the files in the subfolders must not be found, with -r
// they all must be, even two levels down and beside a corrupt file.
TEST(BasecallerEndToEndTest, RecursiveDiscoveryOfRawReadFilesSkipsCorruptOnes) {
    TempDir dir;
    // Files 0 to 2 go here and the remaining five into the deeper folder, so together they are the
    // whole set and a branch that is missed shows as missing reads.
    copyFiles(kSimulated / "brf", dir.path() / "in" / "a", 0, 3);
    copyFiles(kSimulated / "brf", dir.path() / "in" / "b" / "c", 3, kReads);
    // A corrupt input file is reported and skipped; it costs no other read.
    WriteFile(dir.path() / "in" / "b" / "corrupt.brf", "not a raw read file");
    const fs::path flat = dir.path() / "flat";
    // The top of the input folder holds nothing but subfolders, so this run has no input and still
    // has to end with 0.
    const Result plain = runProgram(dir, callArgs(flat.string(), {"-i", dir.str("in")}));
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_TRUE(readSummary(flat).empty());
    // No input file: the bar does not divide by zero and completes at the end.
    EXPECT_NE(plain.out.find("Found 0 fast5 files to process."), std::string::npos);
    EXPECT_NE(
        plain.out.find("|----|----|----|----|----|----|----|----|----|----|\n" + std::string(51, '*') + "\n"),
        std::string::npos);

    const fs::path save = dir.path() / "out";
    const Result result = runProgram(dir, callArgs(save.string(), {"-i", dir.str("in"), "-r", "-z"}));
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, "");  // quiet: no records, no progress bar
    expectCompleteRun(save, allReadIds());
}

// Raw read files hold one read each and get no fast5 copy: the run says so
// once, with the count, instead of once per file.
TEST(BasecallerEndToEndTest, Fast5OutputOverRawReadFilesWarnsOnceWithTheCount) {
    // Fast5 output is asked for over input that cannot give it. The calls must still be complete,
    // and just the copies are left out.
    TempDir dir;
    copyFiles(kSimulated / "brf", dir.path() / "in", 0, kReads);
    const fs::path save = dir.path() / "out";
    const Result result = runProgram(dir, callArgs(save.string(), {"-i", dir.str("in"), "--fast5_out"}));
    ASSERT_EQ(result.code, 0) << result.err;
    const std::string warning =
        "8 reads of 8 input files that are not fast5 files (raw read files) have no fast5 copy: "
        "only fast5 input is copied with its calls.";
    std::size_t count = 0;
    // Searches on from one character past the last hit until nothing is found, so a warning
    // repeated for each file would count 8 instead of 1.
    for (std::size_t at = result.err.find("no fast5 copy"); at != std::string::npos;
         at = result.err.find("no fast5 copy", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << result.err;
    EXPECT_NE(result.err.find(warning), std::string::npos) << result.err;
    // No file name may appear either, which rules out a second message per file in other words.
    EXPECT_EQ(result.err.find(".brf"), std::string::npos) << result.err;
    expectCompleteRun(save, allReadIds());
    // The program may create the workspace folder or leave it out; what matters is that no copy
    // lies in it.
    EXPECT_TRUE(!fs::exists(save / "workspace") || fs::is_empty(save / "workspace"));
}

// Two ways to choose reads: file names given on standard input without -i, and a list of read ids
// with -l.
TEST(BasecallerEndToEndTest, NamesFromStandardInputAndReadIdFilter) {
    TempDir dir;
    const fs::path single = kSimulated / "single";
    std::string names;
    for (fs::directory_iterator it(single), end; it != end; ++it) {
        // The repeated names must neither fail the run nor change the set of reads called.
        names += it->path().string() + "\n" + it->path().string() + "\n";  // each twice
    }
    const fs::path save = dir.path() / "out";
    const Result result = runProgram(dir, callArgs(save.string(), {"-z"}), names);
    ASSERT_EQ(result.code, 0) << result.err;
    expectCompleteRun(save, allReadIds());

    const std::set<std::string> all = allReadIds();
    // A set is sorted, so the first three ids are the same in each run.
    const std::set<std::string> chosen(all.begin(), std::next(all.begin(), 3));
    std::string list;
    for (const auto& id : chosen) list += " " + id + " \n";  // blanks are dropped
    WriteFile(dir.path() / "ids.txt", list);
    const fs::path filtered = dir.path() / "filtered";
    const Result subset = runProgram(
        dir,
        callArgs(filtered.string(), {"-z", "-i", (kSimulated / "multi").string(), "-l", dir.str("ids.txt")}));
    ASSERT_EQ(subset.code, 0) << subset.err;
    // Compares with the chosen ids exactly: a filter that is ignored leaves extra reads, and ids
    // that keep their blanks match none.
    expectCompleteRun(filtered, chosen);
}

// Needs two runs. The first gives the mean scores, from which the threshold for the second is
// taken, so the test does not depend on how well the model scores these reads.
TEST(BasecallerEndToEndTest, PassFailSplitWithGzipOutput) {
    TempDir dir;
    const std::string input = (kSimulated / "multi").string();
    const fs::path first = dir.path() / "first";
    ASSERT_EQ(runProgram(dir, callArgs(first.string(), {"-z", "-i", input})).code, 0);
    std::vector<float> qscores;
    for (const auto& [id, row] : readSummary(first)) {
        qscores.push_back(std::stof(row.at("mean_qscore_template")));
    }
    // Stops the test before the scores at index 3 and 4 are read.
    ASSERT_EQ(qscores.size(), kReads);
    // Once sorted, index 3 and 4 are the middle pair: scores of 7.0 and 8.0 would give a threshold
    // of 7.5, with four reads on either side. The pair must differ for the split to be even.
    std::sort(qscores.begin(), qscores.end());
    // Half the reads fall below the threshold.
    const std::string threshold = std::to_string((qscores[3] + qscores[4]) / 2.0f);

    const fs::path save = dir.path() / "split";
    const Result result =
        runProgram(dir, callArgs(save.string(), {"-z", "-i", input, "--qscore_filtering", "--min_qscore",
                                                 threshold, "--compress_fastq"}));
    ASSERT_EQ(result.code, 0) << result.err;
    const auto rows = readSummary(save);
    const auto fastq = readFastq(save);
    ASSERT_EQ(keys(fastq), allReadIds());
    std::size_t passed = 0;
    for (const auto& [id, read] : fastq) {
        const bool pass = rows.at(id).at("passes_filtering") == "TRUE";
        passed += pass ? 1 : 0;
        // The path of the record is relative to the save path. It has to agree with the verdict in
        // the summary, so the two outputs cannot disagree about a read.
        EXPECT_EQ(read.file.rfind(pass ? "pass/" : "fail/", 0), 0u) << read.file;
        EXPECT_EQ(fs::path(read.file).extension(), ".gz");
    }
    // Without this count, a run that put all reads on one side would pass the loop above.
    EXPECT_EQ(passed, kReads / 2);
}

// A raw read file made from a good one: `edit` may change its header
// words, signal bytes and meta data text; the size words are then made to
// fit again unless `keepSizes`.
struct BrfParts {
    // Six 32-bit words in the byte order of the machine. Word 0 is the size of the whole file,
    // word 4 that of the samples and word 5 that of the meta data, all in bytes.
    std::array<std::uint32_t, 6> header{};
    std::string samples;
    std::string meta;
};

// Splits the file into header, samples and meta data, lets the edit change them, and puts them
// together again. Words 0, 4 and 5 are computed after the edit, so an edit can change the sizes
// through the contents but not by setting these words. The source must be a well-formed file of at
// least 24 bytes.
void writeEditedBrf(const fs::path& from, const fs::path& to, const std::function<void(BrfParts&)>& edit) {
    const std::string bytes = ReadFile(from);
    BrfParts parts;
    std::memcpy(parts.header.data(), bytes.data(), 24);
    // The samples start right behind the 24 header bytes, and the meta data follow them without a
    // gap.
    parts.samples = bytes.substr(24, parts.header[4]);
    parts.meta = bytes.substr(24 + parts.header[4], parts.header[5]);
    edit(parts);
    parts.header[4] = static_cast<std::uint32_t>(parts.samples.size());
    parts.header[5] = static_cast<std::uint32_t>(parts.meta.size());
    // With 7380 bytes of samples and 500 of meta data this becomes 24 + 7380 + 500 = 7904.
    parts.header[0] = static_cast<std::uint32_t>(24 + parts.samples.size() + parts.meta.size());
    std::string out(24, '\0');
    std::memcpy(out.data(), parts.header.data(), 24);
    WriteFile(to, out + parts.samples + parts.meta);
}

// Changes the first place where the text occurs. If there is none the test fails here and the text
// stays as it was, so an edit that no longer fits the fixture does not go unnoticed.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// Counts places that do not overlap, moving on by the length of the part. The part must not be
// empty, or the search would stay where it is.
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Gives the read of a raw read file another id, so it is a read of its own.
void renameRead(BrfParts& parts, const std::string& id) {
    // Relies on meta data written without blanks around the colon. The search text is 11
    // characters long, so the id starts 11 behind the hit and ends at the next quote.
    const auto at = parts.meta.find("\"read_id\":\"");
    ASSERT_NE(at, std::string::npos);
    const auto start = at + 11;
    parts.meta.replace(start, parts.meta.find('"', start) - start, id);
}

// Bad inputs mixed with good reads: every good read is called once, every
// bad file or read is named on standard error (a short read gets its
// summary row), and the run ends with exit 0 and a count of what it
// skipped. The chunk caller works on its caller's own thread here.
TEST(BasecallerEndToEndTest, BadInputsAmongGoodReadsCostOnlyThemselves) {
    // The folder mixes the good multi-read file with one altered raw read file per case and
    // several broken fast5 files. One run over all of them shows that a bad input does not harm
    // its neighbours.
    TempDir dir;
    const fs::path in = dir.path() / "in";
    copyFiles(kSimulated / "multi", in, 0, 1);
    std::vector<fs::path> brfs;
    for (fs::directory_iterator it(kSimulated / "brf"), end; it != end; ++it) {
        brfs.push_back(it->path());
    }
    std::sort(brfs.begin(), brfs.end());
    // The source of the altered files. Its read is also in the multi-read file, so a variant that
    // keeps a readable id gets a new one; otherwise it would be a second copy of a good read.
    const fs::path good = brfs.front();
    struct Case {
        std::string file;
        std::function<void(BrfParts&)> edit;
        std::string error;   // on standard error; empty: none expected
        std::string called;  // the id of its read when it is called
    };
    const std::vector<Case> brfCases = {
        {"short.brf",
         [](BrfParts& p) {
             renameRead(p, "short-read");
             p.samples.resize(6);  // three samples, fewer than one model step
             const auto at = p.meta.find("\"duration\":");
             // Replaces the field up to its comma, so the declared length agrees with the three
             // samples left and shortness is the one thing unusual about the read.
             p.meta.replace(at, p.meta.find(',', at) - at, "\"duration\":3");
         },
         "", ""},
        {"no_read_id.brf",
         [](BrfParts& p) {
             const auto at = p.meta.find("\"read_id\":\"");
             // The + 1 removes the comma as well, which keeps the text valid json, so the missing
             // field is what gets reported and not a syntax error.
             p.meta.erase(at, p.meta.find(',', at) - at + 1);
         },
         "Meta data field 'raw_data' is missing 'read_id'.", ""},
        {"wrong_type.brf",
         [](BrfParts& p) {
             renameRead(p, "wrong-type");
             // The same number as text: the field is present and readable, and just its type is
             // wrong.
             replaceOnce(p.meta, "\"read_number\":24", "\"read_number\":\"24\"");
         },
         "Meta data field 'raw_data/read_number' is not a number: it holds the text \"24\".", ""},
        {"not_json.brf", [](BrfParts& p) { p.meta = "{\"raw_data\": {"; }, "Meta data is not valid json", ""},
        // Version and reserved words are not judged.
        {"version.brf",
         [](BrfParts& p) {
             renameRead(p, "version-2");
             p.header[1] = 2;
         },
         "", "version-2"},
        {"reserved.brf",
         [](BrfParts& p) {
             renameRead(p, "reserved-set");
             p.header[2] = 7;
             p.header[3] = 1;
         },
         "", "reserved-set"},
        // A read shorter than the samples stored is called over its length.
        {"declared_shorter.brf",
         [](BrfParts& p) {
             renameRead(p, "declared-shorter");
             // Twenty bytes are ten samples of two bytes, so the file holds 3700 while its meta
             // data still declare 3690.
             p.samples += std::string(20, '\x01');
         },
         "its data holds 3700: only the first 3690 are read.", "declared-shorter"},
        {"declared_longer.brf",
         [](BrfParts& p) {
             renameRead(p, "declared-longer");
             // Ten samples fewer than declared, 3680 of 3690. Surplus samples can be left out, but
             // missing ones cannot be made up, so this read is refused while the one above is
             // called.
             p.samples.resize(p.samples.size() - 20);
         },
         "Raw read file is invalid: its meta data declare 3690 samples ('raw_data/duration'), its data "
         "holds 3680.",
         ""},
    };
    for (const Case& c : brfCases) {
        writeEditedBrf(good, in / c.file, c.edit);
    }
    // Begins with the HDF5 signature, so a look at the first bytes takes it for a real file and
    // the failure comes when it is opened.
    WriteFile(in / "garbage.fast5", "\x89HDF\r\n\x1a\n and then nothing of the format");
    // A link to itself: following it ends in the system's error for too many links, whose text is
    // expected below.
    fs::create_symlink(in / "loop.fast5", in / "loop.fast5");
    const fs::path fixtures = fs::path(QUARRO_TEST_DATA_DIR) / "data_api" / "fast5";
    fs::copy_file(fixtures / "huge_declared_signal.fast5", in / "huge.fast5");
    // Its one read crashes the HDF5 library (under AddressSanitizer: makes it
    // report an error and exit): the reader process, not the run.
    fs::copy_file(fixtures / "crashes_hdf5.fast5", in / "crash.fast5");
    // The link loop counts among the files, as the input walk cannot examine it.
    constexpr const char* kUnreadable = "6 input files and 2 reads could not be read";
    // A broken configuration file that the run does not select.
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    for (fs::directory_iterator it(kDataPath), end; it != end; ++it) {
        if (fs::is_regular_file(it->status())) {
            fs::copy_file(it->path(), data / it->path().filename());
        }
    }
    // The value is not a number, so this file cannot be parsed. It must be named in a message and
    // must not stop a run that uses another configuration of the same folder.
    WriteFile(data / "broken.cfg", "chunk_size = abc\n");

    const fs::path save = dir.path() / "out";
    const Result result = runProgram(
        dir, {"-s", save.string(), "-i", in.string(), "-c", (data / "dna_qro001_fast.cfg").string(),
              "--data_path", data.string(), "--disable_pings", "--cpu_threads_per_caller", "1"});
    ASSERT_EQ(result.code, 0) << result.err;
    for (const Case& c : brfCases) {
        // An empty text means that no message is expected, and nothing is checked for that case
        // here.
        if (!c.error.empty()) {
            EXPECT_NE(result.err.find(c.file), std::string::npos) << c.file << "\n" << result.err;
            EXPECT_NE(result.err.find(c.error), std::string::npos) << c.file << "\n" << result.err;
        }
    }
    // Names and message parts for the inputs outside the case table, along with the closing count.
    // They are searched one by one, so their order in the output does not matter.
    for (const std::string& named :
         {std::string("broken.cfg"), std::string("garbage.fast5"), std::string("loop.fast5"),
          std::string("Too many levels of symbolic links"), std::string("crash.fast5"),
          std::string("the reader process"), std::string("huge-declared-signal"),
          std::string("4294967295 samples cannot be read"), std::string(kUnreadable)}) {
        EXPECT_NE(result.err.find(named), std::string::npos) << named << "\n" << result.err;
    }
    // Every good read once; the short read has its row and no call.
    const auto rows = readSummary(save);
    const auto fastq = readFastq(save);
    // The eight good reads and the three variants that can be called, which makes 11 reads in the
    // fastq and, with the short one, 12 rows in the summary.
    std::set<std::string> called = allReadIds();
    for (const Case& c : brfCases) {
        if (!c.called.empty()) {
            called.insert(c.called);
        }
    }
    std::set<std::string> withShort = called;
    withShort.insert("short-read");
    EXPECT_EQ(keys(rows), withShort);
    EXPECT_EQ(keys(fastq), called);
    // Checked again with an assertion, because the comparison of the sets lets the test go on and
    // at() would throw.
    ASSERT_EQ(rows.count("short-read"), 1u);
    EXPECT_EQ(rows.at("short-read").at("sequence_length_template"), "0");
    // The variants that are called hold the good file's read: the same call.
    const std::string goodId = good.stem().string();
    ASSERT_EQ(fastq.count(goodId), 1u);
    for (const Case& c : brfCases) {
        if (!c.called.empty() && fastq.count(c.called) != 0) {
            // The changed words and surplus samples must have no effect on the call. An equal
            // duration shows that the ten extra samples were not counted either.
            EXPECT_EQ(fastq.at(c.called).sequence, fastq.at(goodId).sequence) << c.file;
            EXPECT_EQ(rows.at(c.called).at("duration"), rows.at(goodId).at("duration")) << c.file;
        }
    }
    // One warning for the read whose file holds more than it.
    EXPECT_EQ(countOf(result.err, "only the first"), 1u) << result.err;
}

// A network whose outputs are not finite numbers (weights up to 1e38)
// calls no read: each is named on standard error and has its summary row
// without a call, none reaches the fastq, and the run still ends with 0.
TEST(BasecallerEndToEndTest, NonFiniteNetworkOutputsCallNoReadAndNameEach) {
    TempDir dir;
    // Weights this large are still valid floats, whose limit is about 3.4e38, so the model loads.
    // Their sums and products overflow while the network runs, which is the failure wanted here.
    WriteFile(dir.path() / "huge.json", PipelineTest::RandomFlipflopModel(8, 8, 1, 1e38f));
    const fs::path save = dir.path() / "out";
    // The configuration is the normal one, and --model_file puts the made-up network in place of
    // the model it names.
    const Result result = runProgram(
        dir, callArgs(save.string(),
                      {"-z", "-i", (kSimulated / "multi").string(), "--model_file", dir.str("huge.json")}));
    ASSERT_EQ(result.code, 0) << result.err;
    const auto rows = readSummary(save);
    // The rows are compared as a set first, since the loop below would check nothing if the
    // summary were empty.
    EXPECT_EQ(keys(rows), allReadIds());
    for (const auto& [id, row] : rows) {
        EXPECT_EQ(row.at("sequence_length_template"), "0") << id;
        EXPECT_NE(result.err.find("Read '" + id + "' could not be called: the network's outputs"),
                  std::string::npos)
            << id << "\n"
            << result.err;
    }
    EXPECT_TRUE(readFastq(save).empty());
}

// No callers: the validation's record reaches standard error although
// logging is not set up yet, and the set-up ends the run.
TEST(BasecallerEndToEndTest, NoCallersEndInSetUp) {
    // The number of callers is the one bad value; the message lists the other two counts as they
    // stand.
    TempDir dir;
    const Result result = runProgram(
        dir, callArgs(dir.str("out"), {"-z", "-i", (kSimulated / "multi").string(), "--num_callers", "0"}));
    EXPECT_EQ(result.code, 255);
    const std::size_t record = result.err.find(
        " Invalid number of basecallers/CPU threads/GPU runners: number of basecallers: 0, number "
        "of CPU threads: 4, number of GPU runners: 20\n");
    const std::size_t failure = result.err.find("Basecallers not initialised correctly.");
    // Both positions have to be real before they are compared: npos is the largest value there is,
    // so a missing second text would pass the order check.
    ASSERT_NE(record, std::string::npos) << result.err;
    ASSERT_NE(failure, std::string::npos) << result.err;
    EXPECT_LT(record, failure);
    // The program's own records carry the entry point's name.
    EXPECT_NE(result.err.find("] main: Basecallers not initialised correctly.\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("] main: An error occurred in the basecaller. Aborting."), std::string::npos)
        << result.err;
}

// A read-id list that names no read calls none, empty or blank alike; a
// resume of the finished run keeps its telemetry document.
TEST(BasecallerEndToEndTest, EmptyReadIdListsCallNothingAndResumeKeepsTelemetry) {
    TempDir dir;
    const std::string input = (kSimulated / "multi").string();
    // A file of no bytes and one with blank lines only. A list without ids must not be taken for a
    // missing filter, which would call all eight reads.
    for (const std::string& list : {std::string(), std::string("\n  \n\n")}) {
        WriteFile(dir.path() / "ids.txt", list);
        // The sizes of the lists, 0 and 5, give the two runs separate save paths, so neither sees
        // the other's results.
        const fs::path save = dir.path() / ("out" + std::to_string(list.size()));
        const Result result =
            runProgram(dir, callArgs(save.string(), {"-z", "-i", input, "-l", dir.str("ids.txt")}));
        ASSERT_EQ(result.code, 0) << result.err;
        EXPECT_NE(result.err.find("names no read; no read will be called."), std::string::npos) << result.err;
        EXPECT_TRUE(readSummary(save).empty());
        EXPECT_TRUE(readFastq(save).empty());
    }

    const fs::path save = dir.path() / "full";
    ASSERT_EQ(runProgram(dir, callArgs(save.string(), {"-z", "-i", input})).code, 0);
    const std::string document = ReadFile(save / "sequencing_telemetry.js");
    // An empty document would make the comparison after the resume say very little.
    EXPECT_NE(document, "[]");
    // The save path is that of the finished run, so there is nothing left to call.
    const Result resumed = runProgram(dir, callArgs(save.string(), {"-z", "-i", input, "--resume"}));
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    // Compared byte for byte: a resume that writes the document anew from its own empty work would
    // change it.
    EXPECT_EQ(ReadFile(save / "sequencing_telemetry.js"), document);
    // The summary and the fastq of the first run must have survived the resume as well.
    expectCompleteRun(save, allReadIds());
}

// The barcoded reads: 200 simulated reads over the twelve barcodes of the
// bundled synthetic kit, 70 % with the barcode at both ends, 10 % at the
// front only and 20 % without; made with Debian's Python at test time.
struct BarcodedSet {
    // Runs the simulator and reads its truth table. The fixed seed gives the same reads each time.
    // A constructor cannot use the fatal assertions, so the outcome is kept in ok, which a test
    // has to check before it uses the set.
    explicit BarcodedSet(const TempDir& dir) : folder(dir.path() / "barcoded") {
        const std::string command =
            "/usr/bin/python3 " + Quote(std::string(QUARRO_SOURCE_DIR) + "/tools/simulator/simulate.py") +
            " --out " + Quote(folder.string()) +
            " --seed 26 --num-reads 200 --reads-per-file 200 --length-median 350 --length-sigma 0.3"
            " --length-min 200 --length-max 520 --contig-sizes 20000 --formats multi"
            " --barcode-shares 0.7,0.1,0.2 --barcodes " +
            Quote(kDataPath + "/barcoding/syn_barcodes.fasta") + " > /dev/null";
        ok = std::system(command.c_str()) == 0;
        std::ifstream in((folder / "reads.tsv").string());
        std::string line;
        std::getline(in, line);
        const auto header = SplitTabs(line);
        // Found by name, so the place of the column in the table may change. If it is missing, the
        // index equals the number of columns and at() throws on the first row.
        const auto column = std::find(header.begin(), header.end(), "barcode") - header.begin();
        while (std::getline(in, line)) {
            const auto fields = SplitTabs(line);
            truth[fields[0]] = fields.at(static_cast<std::size_t>(column));
        }
    }
    // "barcode07" for a read whose truth is "BC07:both"; "" without one.
    static std::string expectedCall(const std::string& truth) {
        // "BC07:both" has its number at position 2, two characters long, which gives "barcode07".
        return truth == "none" ? "" : "barcode" + truth.substr(2, 2);
    }
    fs::path folder;
    bool ok = false;
    std::map<std::string, std::string> truth;  // read id -> "BC07:both", "BC07:front", "none"
};

// The columns expected whenever barcoding is on. The totals of trimmed bases are not among them,
// as they appear just when trimming is asked for.
constexpr const char* kBarcodeColumns[] = {"barcode_arrangement",
                                           "barcode_full_arrangement",
                                           "barcode_kit",
                                           "barcode_variant",
                                           "barcode_score",
                                           "barcode_front_id",
                                           "barcode_front_score",
                                           "barcode_front_refseq",
                                           "barcode_front_foundseq",
                                           "barcode_front_foundseq_length",
                                           "barcode_front_begin_index",
                                           "barcode_rear_id",
                                           "barcode_rear_score",
                                           "barcode_rear_refseq",
                                           "barcode_rear_foundseq",
                                           "barcode_rear_foundseq_length",
                                           "barcode_rear_end_index"};

// Returns the names in file order with repeats kept, so a test can count how often a column
// occurs. Rows looked up by column name would not show a repeat.
std::vector<std::string> summaryHeader(const fs::path& save) {
    std::ifstream in((save / "sequencing_summary.txt").string());
    std::string line;
    std::getline(in, line);
    return SplitTabs(line);
}

// Compares the calls with the simulator's truth by shares, not read by read, because a read with a
// poor barcode may rightly stay unclassified.
TEST(BasecallerEndToEndTest, BarcodedReadsAreClassifiedIntoTheirFolders) {
    TempDir dir;
    const BarcodedSet set(dir);
    ASSERT_TRUE(set.ok);
    ASSERT_EQ(set.truth.size(), 200u);
    const fs::path save = dir.path() / "out";
    const Result result = runProgram(
        dir, callArgs(save.string(), {"-i", (set.folder / "multi").string(), "--barcode_kits", "SYN-BC12"}));
    ASSERT_EQ(result.code, 0) << result.err;

    const auto header = summaryHeader(save);
    std::size_t barcodeColumns = 0;
    for (const char* name : kBarcodeColumns) {
        barcodeColumns += std::count(header.begin(), header.end(), name);
    }
    EXPECT_EQ(barcodeColumns, 17u);
    EXPECT_EQ(std::count(header.begin(), header.end(), "barcode_front_total_trimmed"), 0);

    const auto rows = readSummary(save);
    const auto fastq = readFastq(save);
    // Assertions, since the loop below looks up each id of the truth in both maps.
    ASSERT_EQ(keys(rows), keys(set.truth));
    ASSERT_EQ(keys(fastq), keys(set.truth));
    // Reads with a barcode at the front only fall in neither group. Their folder and columns are
    // checked, but their calls are not held to a share.
    std::size_t both = 0, bothRight = 0, bothWrong = 0, none = 0, noneCalled = 0;
    std::set<std::string> folders;
    std::vector<int> rearEnds;
    for (const auto& [id, truth] : set.truth) {
        const auto& row = rows.at(id);
        const std::string call = row.at("barcode_arrangement");
        // The record lies in the folder of its call.
        EXPECT_EQ(fastq.at(id).file.substr(0, fastq.at(id).file.find('/')), call) << id;
        folders.insert(call);
        EXPECT_EQ(row.at("barcode_kit"), "SYN-BC12");
        EXPECT_EQ(row.at("barcode_front_foundseq_length"),
                  std::to_string(row.at("barcode_front_foundseq").size()));
        const std::string expected = BarcodedSet::expectedCall(truth);
        if (truth.find(":both") != std::string::npos) {
            ++both;
            bothRight += call == expected ? 1 : 0;
            // A read left unclassified is not right, but it is not wrong either. The two limits
            // below differ for this reason: few may be missed, and hardly one may be given to
            // another barcode.
            bothWrong += (call != expected && call != "unclassified") ? 1 : 0;
            if (call == expected) {
                rearEnds.push_back(std::stoi(row.at("barcode_rear_end_index")));
                EXPECT_GE(rearEnds.back(), 0) << id;
                // "barcode" has seven letters, so substr(7) leaves the number: "barcode07" becomes
                // "synbc07_var1".
                EXPECT_EQ(row.at("barcode_full_arrangement"), "synbc" + expected.substr(7) + "_var1") << id;
            }
        } else if (truth == "none") {
            ++none;
            noneCalled += call != "unclassified" ? 1 : 0;
        }
    }
    // About 140 and 40 of the 200 reads are expected here. The lower bounds keep the shares below
    // from being met by a group that is nearly empty.
    ASSERT_GT(both, 100u);
    ASSERT_GT(none, 20u);
    // Whole-number form of at least 95 percent: with 140 reads, 133 must be right, as 13300 is not
    // less than 140 times 95.
    EXPECT_GE(bothRight * 100, both * 95) << bothRight << " of " << both;
    // At most 1 percent: with 140 reads one wrong call passes (100 against 140) and two do not.
    EXPECT_LE(bothWrong * 100, both * 1) << bothWrong << " of " << both;
    // The same limit is stricter on this smaller group: below 100 reads, a single false barcode
    // already breaks it.
    EXPECT_LE(noneCalled * 100, none * 1) << noneCalled << " of " << none;
    // The rear barcode ends a short flank (4 to 12 bases) before the read's
    // end; the called end of a read may run on a little.
    ASSERT_FALSE(rearEnds.empty());
    std::sort(rearEnds.begin(), rearEnds.end());
    // The limit is on the median, so single reads whose called end runs on further do not fail the
    // test.
    EXPECT_LE(rearEnds[rearEnds.size() / 2], 16);
    EXPECT_EQ(folders.count("unclassified"), 1u);
    EXPECT_GE(folders.size(), 13u);  // twelve barcodes and the unclassified reads
}

// Calls the same reads with and without trimming and derives the trimmed record from the full one
// and the summary's totals. This works because both runs must call the same sequence for a read.
TEST(BasecallerEndToEndTest, TrimmedRecordsLoseTheSummarysTrimmedTotals) {
    TempDir dir;
    const BarcodedSet set(dir);
    ASSERT_TRUE(set.ok);
    const std::string input = (set.folder / "multi").string();
    const fs::path plain = dir.path() / "plain";
    const fs::path trimmed = dir.path() / "trimmed";
    ASSERT_EQ(runProgram(dir, callArgs(plain.string(), {"-i", input, "--barcode_kits", "SYN-BC12"})).code, 0);
    const Result result = runProgram(
        dir, callArgs(trimmed.string(), {"-i", input, "--barcode_kits", "SYN-BC12", "--trim_barcodes"}));
    ASSERT_EQ(result.code, 0) << result.err;
    const auto header = summaryHeader(trimmed);
    // Trimming adds two columns, one total for the front and one for the rear.
    EXPECT_EQ(header.size(), summaryHeader(plain).size() + 2);
    EXPECT_EQ(std::count(header.begin(), header.end(), "barcode_rear_total_trimmed"), 1);

    const auto rows = readSummary(trimmed);
    const auto full = readFastq(plain);
    const auto cut = readFastq(trimmed);
    ASSERT_EQ(keys(full), keys(cut));
    std::size_t trimmedReads = 0;
    for (const auto& [id, read] : cut) {
        const long length = static_cast<long>(full.at(id).sequence.size());
        // An empty call has nothing to cut. It must be skipped, as the upper limit length - 1
        // would be -1, and std::clamp is undefined when the upper limit is below the lower.
        if (length == 0) {
            continue;
        }
        const long front = std::stol(rows.at(id).at("barcode_front_total_trimmed"));
        const long rear = std::stol(rows.at(id).at("barcode_rear_total_trimmed"));
        // Each cut is clamped so that at least one base stays.
        const long frontCut = std::clamp(front, 0L, length - 1);
        // The front is cut first and the rear gets what is left. A call of 100 bases with totals
        // 30 and 80 loses 30 and then 69, which leaves one base. A negative total counts as no
        // cut.
        const long rearCut = std::clamp(rear, 0L, length - frontCut - 1);
        EXPECT_EQ(static_cast<long>(read.sequence.size()), length - frontCut - rearCut) << id;
        // An equal length would not show which end was cut, so the bases are compared from the
        // front cut onwards.
        EXPECT_EQ(read.sequence,
                  full.at(id).sequence.substr(static_cast<std::size_t>(frontCut), read.sequence.size()))
            << id;
        trimmedReads += (front > 0 || rear > 0) ? 1 : 0;
    }
    // If nothing were trimmed, the comparisons above would hold for uncut records too; this shows
    // that cutting took place.
    EXPECT_GT(trimmedReads, 100u);
}

// The kit name can be judged only against the loaded barcoding configurations. The error therefore
// ends in the program's general closing message, after the one that names the kit.
TEST(BasecallerEndToEndTest, UnknownBarcodeKitEndsTheRun) {
    TempDir dir;
    const Result result = runProgram(dir, callArgs(dir.str("out"), {"-i", (kSimulated / "multi").string(),
                                                                    "--barcode_kits", "NO-SUCH-KIT"}));
    EXPECT_EQ(result.code, 255);
    EXPECT_NE(result.err.find("Could not match any specified kit(s) \"NO-SUCH-KIT\" with any "
                              "compatible kits in the loaded configurations."),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("An error occurred in the basecaller. Aborting."), std::string::npos);
}

}  // namespace
