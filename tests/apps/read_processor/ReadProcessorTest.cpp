// The fastq program frame through a small counting program run as a
// process: input discovery, the two paths, start-up refusals and exit
// codes, file- and record-level errors, and the summary and output checks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GzipText.h"
#include "TempFolder.h"
#include "apps/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test builds a folder of fastq files, runs the counting program on it as a separate process
// and compares exit code, console output, log text and written files with what the input should
// give. FrameTest supplies the common input files and RunOn the common arguments; Records and
// Finished build the input text and the log line expected for it. Tests that run the program more
// than once empty the save folder in between, because logs and summaries are looked up there.
const std::string kExe = QUARRO_READ_PROCESSOR_COUNTING_PROGRAM_EXE;

using quarro_test::Quote;
using quarro_test::ReadFile;
using quarro_test::WriteFile;
using Result = quarro_test::ProgramResult;

using quarro_test::Gzip;

// `n` valid records named <prefix>0, <prefix>1, ...
std::string Records(const std::string& prefix, int n) {
    // Every record takes exactly four lines, which the line numbers expected in the error tests
    // rely on. Records("a", 2) gives a0 and a1, each with five bases and five quality characters.
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += "@" + prefix + std::to_string(i) + " runid=r\nACGTA\n+\n!!!!!\n";
    }
    return text;
}

// Runs the counting program in `work` with `args`; `input` is its standard
// input. `logFolder` is where its log files are looked for.
Result RunProgram(const quarro_test::TempFolder& work, const std::vector<std::string>& args,
                  const fs::path& logFolder, const std::string& input = "") {
    return quarro_test::RunProcess(kExe, work, args, logFolder, input);
}

// The number of reads is part of the text, so a match also proves how many records of the file
// were counted.
std::string Finished(const fs::path& file, int reads) {
    return "Successfully finished input file " + file.string() + " (" + std::to_string(reads) + " reads)";
}

// in/a.fastq (3 records), b.fastq.gz (2), c.fq, d.FASTQ, sub/e.fastq (1).
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(in / "a.fastq", Records("a", 3));
        WriteFile(in / "b.fastq.gz", Gzip(Records("b", 2)));
        WriteFile(in / "c.fq", Records("c", 1));
        WriteFile(in / "d.FASTQ", Records("d", 1));
        WriteFile(in / "sub" / "e.fastq", Records("e", 1));
    }

    Result RunOn(std::vector<std::string> args, const std::string& input = "") {
        // The folders come first and the test's own arguments after them, so a test that needs
        // other folders calls RunProgram itself.
        std::vector<std::string> all{"-i", in.string(), "-s", save.string()};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram(work, all, save, input);
    }

    // Must stay declared before in and save: members are initialised in order of declaration, and
    // both paths are built from this folder.
    quarro_test::TempFolder work;
    fs::path in = work.Path() / "in";
    fs::path save = work.Path() / "save";
};

TEST_F(FrameTest, DiscoveryOnBothPaths) {
    for (const std::string path : {"sync", "async"}) {
        SCOPED_TRACE(path);
        const std::vector<std::string> mode =
            path == "async" ? std::vector<std::string>{"--async"} : std::vector<std::string>{};

        // Without -r only a.fastq and b.fastq.gz count. The extensions .fq and .FASTQ do not
        // match, and sub is not entered.
        Result flat = RunOn(mode);
        EXPECT_EQ(flat.code, 0) << flat.err;
        EXPECT_THAT(flat.out, HasSubstr("Found 2 fastq files."));
        EXPECT_THAT(flat.out, HasSubstr("0%   10   20   30   40   50   60   70   80   90   100%"));
        EXPECT_THAT(flat.log, HasSubstr(Finished(in / "a.fastq", 3)));
        EXPECT_THAT(flat.log, HasSubstr(Finished(in / "b.fastq.gz", 2)));
        EXPECT_THAT(flat.log, Not(HasSubstr("e.fastq")));
        EXPECT_THAT(flat.log, Not(HasSubstr("c.fq")));
        EXPECT_THAT(flat.log, Not(HasSubstr("d.FASTQ")));
        EXPECT_THAT(flat.log, HasSubstr("Done in "));
        // Only the length is compared: three ids of two characters, each with its line end, make 9
        // bytes.
        EXPECT_EQ(ReadFile(save / "a.fastq.ids").size(), std::string("a0\na1\na2\n").size());
        // Header and one row per record of the last run only.
        std::ifstream summary(save / "count_summary.txt");
        std::string line;
        // Starts at -1 so that the header line brings it to 0. The five rows are the three records
        // of a.fastq and the two of b.fastq.gz.
        int rows = -1;
        while (std::getline(summary, line)) {
            ++rows;
        }
        EXPECT_EQ(rows, 5);

        // Clears the logs and summary of the flat run, so that what is found next comes from the
        // recursive one.
        fs::remove_all(save);
        Result deep =
            RunOn(mode.empty() ? std::vector<std::string>{"-r"} : std::vector<std::string>{"-r", "--async"});
        EXPECT_EQ(deep.code, 0) << deep.err;
        // The two files of the flat run and sub/e.fastq; c.fq and d.FASTQ stay out at any depth.
        EXPECT_THAT(deep.out, HasSubstr("Found 3 fastq files."));
        EXPECT_THAT(deep.log, HasSubstr(Finished(in / "sub" / "e.fastq", 1)));
        fs::remove_all(save);
    }
}

TEST_F(FrameTest, TrailingSlashGivesTheSamePaths) {
    const Result result = RunProgram(work, {"-i", in.string() + "/", "-s", save.string()}, save);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.log, HasSubstr(Finished(in / "a.fastq", 3)));
    // Looks through the whole log, so a doubled slash in any logged path fails the test, not just
    // one in the line for a.fastq.
    EXPECT_THAT(result.log, Not(HasSubstr("//")));
}

TEST_F(FrameTest, LinkCycleIsWalkedOnce) {
    // The link leads from sub back to its parent folder. Following it again would find a.fastq,
    // b.fastq.gz and e.fastq once more, or never end, so the count has to stay at 3.
    fs::create_directory_symlink(in, in / "sub" / "back");
    const Result result = RunOn({"-r"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Found 3 fastq files."));
}

TEST_F(FrameTest, StandardInputNamesAreTakenUnfiltered) {
    // Three lines, the middle one blank. The blank line counts as a name too, which gives 3 files
    // found and an error for a file without a name, while a.fastq after it is still read.
    const std::string names = (in / "c.fq").string() + "\n\n" + (in / "a.fastq").string() + "\n";
    const Result result = RunProgram(work, {"-i", "", "-s", save.string()}, save, names);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Found 3 fastq files."));
    // ".fq" is not ".fastq": read as gzip, which it is not.
    EXPECT_THAT(result.log, HasSubstr("Error while processing input file " + (in / "c.fq").string()));
    EXPECT_THAT(result.log, HasSubstr("Error while processing input file : Failed to open file '' "
                                      "for reading. Will continue with next input file."));
    EXPECT_THAT(result.log, HasSubstr(Finished(in / "a.fastq", 3)));
}

TEST_F(FrameTest, InputPathAsSavePathAndQuiet) {
    // The log files are looked for in the input folder, since INPUT_PATH makes it the save folder
    // as well.
    const Result result = RunProgram(work, {"-i", in.string(), "-s", "INPUT_PATH", "-z"}, in);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.log, Not(HasSubstr("Found ")));
    EXPECT_THAT(result.log, HasSubstr("Done in "));
    EXPECT_TRUE(fs::exists(in / "count_summary.txt"));
    EXPECT_TRUE(fs::exists(in / "a.fastq.ids"));
    // The word must be replaced by the input path and not taken as the name of a folder in the
    // working directory.
    EXPECT_FALSE(fs::exists(work.Path() / "INPUT_PATH"));
}

TEST_F(FrameTest, VerboseLogsNameEveryRead) {
    for (const bool verbose : {false, true}) {
        std::vector<std::string> args{"-z"};
        if (verbose) {
            args.push_back("--verbose_logs");
        }
        ASSERT_EQ(RunOn(args).code, 0);
        std::string verboseLog;
        for (const auto& entry : fs::directory_iterator(save)) {
            if (entry.path().filename().string().rfind("read_processor_verbose_log-", 0) == 0) {
                verboseLog += ReadFile(entry.path());
            }
        }
        // One comparison covers both rounds: the line must be missing without --verbose_logs and
        // present with it.
        EXPECT_EQ(verboseLog.find("Starting to process read: a2") != std::string::npos, verbose);
        fs::remove_all(save);
    }
}

TEST_F(FrameTest, NoInputFiles) {
    // The folder is emptied but still exists, which is a successful run over nothing. A folder
    // that does not exist ends with code 255, as RunFailures checks.
    fs::remove_all(in);
    fs::create_directories(in);
    const Result result = RunOn({});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Found 0 fastq files."));
    EXPECT_THAT(result.log, HasSubstr("Done in "));
}

TEST_F(FrameTest, StartUpRefusalsAndExitCodes) {
    // The texts in out and err are parts to be found in the output, not the whole of it.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const std::string i = in.string();
    const std::string s = save.string();
    // With -v the version is printed and the run still goes on: it ends with 0 when both folders
    // are given and with 255 when the save path is missing. The thread counts lie just outside the
    // range or below it: 0, -2, and 1025 against a limit of 1024.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "counting_program -i <input fastq path>", ""},
        {{"-h", "-v"}, 0, ", part of Quarro basecalling suite, ", ""},
        {{"-v", "-i", i, "-s", s, "-z"}, 0, ", part of Quarro basecalling suite, ", ""},
        {{"-v", "-i", i}, 255, ", part of Quarro basecalling suite, ", ""},
        {{"-i", i, "-s", s, "-t", "0"}, 255, "Invalid number of threads: 0", ""},
        {{"-i", i, "-s", s, "-t", "-2"}, 255, "Invalid number of threads: -2", ""},
        {{"-i", i, "-s", s, "-t", "1025"}, 255, "Invalid worker_threads 1025: it must be at most 1024.", ""},
        {{"-i", i}, 255, "Missing required option 'save_path'", ""},
        {{"-i", i, "-s", s, "--fail_start"}, 255, "", "Refused by the program."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The case with -v and both folders runs to its end and leaves a summary. Without this
        // removal the check that a refused start writes none would find that file.
        fs::remove_all(save);
        const Result result = RunProgram(work, c.args, save);
        EXPECT_EQ(result.code, c.code) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr(c.out));
        EXPECT_THAT(result.err, HasSubstr(c.err));
        if (c.code != 0) {
            EXPECT_FALSE(fs::exists(save / "count_summary.txt"));
        }
    }
}

TEST_F(FrameTest, RunFailures) {
    const Result missing = RunProgram(work, {"-i", (in / "none").string(), "-s", save.string()}, save);
    EXPECT_EQ(missing.code, 255);
    EXPECT_THAT(missing.log, HasSubstr(". Exiting."));
    fs::remove_all(save);

    // A folder with the summary's name makes opening the file for writing fail.
    fs::create_directories(save / "count_summary.txt");
    const Result unopenable = RunOn({});
    EXPECT_EQ(unopenable.code, 255);
    EXPECT_THAT(unopenable.log, HasSubstr("Failed to open summary file '" +
                                          (save / "count_summary.txt").string() + "' for writing. Exiting."));
    fs::remove_all(save);

    // On Linux /dev/full can be opened, but writing to it fails as on a full disk. The error
    // therefore shows up when the summary is written out, not when it is opened as in the step
    // before.
    if (fs::exists("/dev/full")) {
        for (const std::string mode : {"", "--async"}) {
            // The link needs an existing folder to be placed in, so the save folder is made before
            // the program runs.
            fs::create_directories(save);
            fs::create_symlink("/dev/full", save / "count_summary.txt");
            std::vector<std::string> args;
            if (!mode.empty()) {
                args.push_back(mode);
            }
            const Result full = RunOn(args);
            EXPECT_EQ(full.code, 255);
            EXPECT_THAT(full.log, HasSubstr("Failed to write summary file '"));
            EXPECT_THAT(full.log, Not(HasSubstr("Done in ")));
            fs::remove_all(save);
        }
    }
}

// A corrupt gzip stream ends its file; an invalid record is skipped with
// its line and the file goes on; a read id that came before is written
// again with one warning per file and a count at its end.
TEST_F(FrameTest, FileAndRecordErrorsOnBothPaths) {
    std::string corrupt = Gzip(Records("g", 500));
    // Changes 16 bytes in the middle of the compressed data. The start of the file stays intact,
    // so it is opened as gzip and fails only while being read.
    for (std::size_t k = corrupt.size() / 2; k < corrupt.size() / 2 + 16; ++k) {
        corrupt[k] = static_cast<char>(corrupt[k] ^ 0x5a);
    }
    WriteFile(in / "b.fastq.gz", corrupt);
    // One record without read id (skipped), then one that is invalid.
    WriteFile(in / "f.fastq", Records("f", 2) + "@\nAC\n+\n!!\n" + Records("h", 1) + "@x\nAXC\n+\n!!!\n" +
                                  Records("late", 1));
    WriteFile(in / "g.fastq", Records("g", 3) + "@cut");
    // The id e0 is also in sub/e.fastq, which makes a repeat across two files.
    WriteFile(in / "sub" / "r.fastq", Records("r", 1) + Records("e", 1));
    // The same id three times: the first is new and the other two are the repeats counted at the
    // end of the file.
    WriteFile(in / "s.fastq", Records("s", 1) + Records("s", 1) + Records("s", 1));
    for (const std::string mode : {"", "--async"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args{"--fail_read", "a1", "-r"};
        if (!mode.empty()) {
            args.push_back(mode);
        }
        const Result result = RunOn(args);
        EXPECT_EQ(result.code, 0) << result.err;
        const std::string b = (in / "b.fastq.gz").string();
        EXPECT_THAT(result.log, HasSubstr("Error while processing input file " + b + ": Reading input file " +
                                          b + " failed after line "));
        EXPECT_THAT(result.log, HasSubstr(" before its end; the rest of it is not read. Will continue with "
                                          "next input file."));
        // A file that broke off must not be reported as finished as well.
        EXPECT_THAT(result.log, Not(HasSubstr("input file " + b + " (")));
        const std::string f = (in / "f.fastq").string();
        EXPECT_THAT(result.log, HasSubstr("Invalid fastq record at line 17 of input file " + f +
                                          ": Sequence contained an unexpected character 'X' at position 1. "
                                          "Skipped lines 17 to 20; reading goes on at line 21."));
        // Only the record with the X counts as invalid here; the one without an id is not part of
        // this number.
        EXPECT_THAT(result.log, HasSubstr("Skipped 1 invalid fastq record of input file " + f + "."));
        EXPECT_THAT(result.log, HasSubstr(Finished(in / "f.fastq", 4)));
        std::istringstream ids(ReadFile(save / "f.fastq.ids"));
        // A multiset ignores the order of the ids but keeps repeats, so a record written twice
        // would be noticed.
        std::multiset<std::string> written;
        for (std::string id; std::getline(ids, id);) {
            written.insert(id);
        }
        EXPECT_EQ(written, (std::multiset<std::string>{"f0", "f1", "h0", "late0"}));
        EXPECT_THAT(result.log,
                    HasSubstr("Invalid fastq record at line 13 of input file " + (in / "g.fastq").string() +
                              ": the record ends after its title line."));
        EXPECT_THAT(result.log, HasSubstr(Finished(in / "g.fastq", 3)));
        // On the asynchronous path the worker passes over the refused read without throwing, so
        // this line is expected only from the synchronous one.
        if (mode.empty()) {
            EXPECT_THAT(result.log, HasSubstr("Error while processing read a1: Refused read. "
                                              "Continuing with next read."));
        }
        // Of a0, a1 and a2 the refused a1 is never written, on either path, which leaves 2.
        EXPECT_THAT(result.log, HasSubstr(Finished(in / "a.fastq", 2)));
        // r.fastq repeats e0 of sub/e.fastq (or the other way round), s.fastq
        // s0 within itself; every record is written.
        const std::string r = (in / "sub" / "r.fastq").string();
        const std::string e = (in / "sub" / "e.fastq").string();
        const std::string again =
            "; its record is written again. Further repeats of this file are counted at its end.";
        // Either file may be read first, and the warning names the later one as the repeat, so
        // both wordings are accepted.
        EXPECT_THAT(result.log, ::testing::AnyOf(HasSubstr("Read ID e0 of input file " + r +
                                                           " was read before from input file " + e + again),
                                                 HasSubstr("Read ID e0 of input file " + e +
                                                           " was read before from input file " + r + again)));
        EXPECT_THAT(result.log, HasSubstr(Finished(in / "sub" / "r.fastq", 2)));
        const std::string sFile = (in / "s.fastq").string();
        EXPECT_THAT(result.log, HasSubstr("Read ID s0 of input file " + sFile +
                                          " was read before in the same file" + again));
        EXPECT_THAT(
            result.log,
            HasSubstr("Input file " + sFile +
                      " repeated 2 read IDs read before in this run; their records were written again."));
        EXPECT_THAT(result.log, HasSubstr(Finished(in / "s.fastq", 3)));
        fs::remove_all(save);
    }
}

TEST_F(FrameTest, LostOutputEndsOnlyItsFile) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    fs::create_directories(save);
    // Has the name that StartNewFile builds for a.fastq, so the program opens the link and its
    // writes are lost. Unlike a lost summary, this ends only the one file: the exit code stays 0
    // and b.fastq.gz is still finished.
    fs::create_symlink("/dev/full", save / "a.fastq.ids");
    const Result result = RunOn({});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.log, HasSubstr("Error while processing input file " + (in / "a.fastq").string() +
                                      ": Failed to write file '"));
    EXPECT_THAT(result.log, HasSubstr(Finished(in / "b.fastq.gz", 2)));
}

TEST_F(FrameTest, LargeFileOnBothPaths) {
    fs::remove_all(in);
    // Far more records than the list holds, so submitting has to keep pace with the worker, and
    // the expected 3000 shows that none is lost on the way.
    WriteFile(in / "big.fastq", Records("r", 3000));
    // The asynchronous path goes through a list of only eight records.
    for (const std::string mode : {"-t8", "--async"}) {
        SCOPED_TRACE(mode);
        const Result result = RunOn({mode, "-z"});
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_THAT(result.log, HasSubstr(Finished(in / "big.fastq", 3000)));
        fs::remove_all(save);
    }
}

}  // namespace
