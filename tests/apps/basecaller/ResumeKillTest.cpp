// quarro_basecaller killed with SIGKILL at several points and resumed with
// "--resume" until it completes: every read must end up exactly once in the
// summary and in the fastq files, every kept file complete, and every fast5
// input with one copy holding one basecall per read.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/basecaller/RunOutputs.h"
#include "apps/basecaller/TestSupport.h"
#include "data_api/AnalysisData.h"
#include "data_api/DataSet.h"
#include "data_api/ReadData.h"
#include "data_api/fast5/ReadSource.h"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// child runs with the environment of the test.
extern char** environ;

namespace {

using namespace basecaller_test;

const std::string kDataPath = std::string(QUARRO_SOURCE_DIR) + "/data";
const std::string kConfig = kDataPath + "/dna_qro001_fast.cfg";
const fs::path kExamples = fs::path(QUARRO_SOURCE_DIR) / "examples" / "reads";
const fs::path kSimulated = fs::path(QUARRO_TEST_DATA_DIR) / "simulated";
// Looked for in the program's error output to tell a build without the needed feature, for which
// the tests are skipped, from a real failure.
const char* const kNotBuilt = "not available in this build";

// A started program and the file that receives its error output. The pid stays -1 until the spawn
// has filled it in.
struct Process {
    pid_t pid = -1;
    fs::path err;
};

// Returns while the program is still running, so each started process has to be reaped once, by
// Wait or by KillAfter. Input and standard output go to /dev/null. The error file is truncated on
// opening, so runs in the same folder need different names to keep their texts.
Process Start(const TempDir& dir, const std::vector<std::string>& args, const std::string& name) {
    Process run;
    run.err = dir.path() / (name + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The argument array only borrows the strings of kExe and args, which outlive the call. The
    // casts are needed because the interface takes non-const pointers, though it does not change
    // the text.
    std::vector<char*> argv{const_cast<char*>(kExe.c_str())};
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    // The array has to end with a null pointer, as no length is passed.
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&run.pid, kExe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// The exit code, or -1 for a run ended by a signal.
int Wait(const Process& run) {
    int status = 0;
    waitpid(run.pid, &status, 0);
    // An exit status arrives as 0 to 255, so a program that returns -1 is seen as 255. The cast
    // turns that back into -1, which makes it look the same as an end by signal.
    return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1;
}

// Joins the text of all log files in the folder, those of earlier runs included. The directory
// order is unspecified, so the result is good for searching and counting but not for the order of
// events. A folder that does not exist yet gives an empty text, as before the first run.
std::string LogText(const fs::path& save) {
    std::string text;
    if (!fs::exists(save)) {
        return text;
    }
    for (const auto& entry : fs::directory_iterator(save)) {
        if (entry.path().filename().string().rfind("quarro_basecaller_log", 0) == 0) {
            text += ReadFile(entry.path());
        }
    }
    return text;
}

// The search moves on by one character after a hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Kills the run with SIGKILL once `what` has been logged `more` more times
// than before it started; true when it was killed, false when it ended first.
bool KillAfter(const Process& run, const fs::path& save, const std::string& what, std::size_t before,
               std::size_t more) {
    while (true) {
        int status = 0;
        // With WNOHANG the call returns 0 while the program runs and its pid once it has ended. In
        // that case it is reaped here, and the caller must not wait for it again.
        if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
            return false;
        }
        // Earlier runs leave their lines in the same folder, hence the comparison with a starting
        // count: with 2 lines from before and 1 more asked for, the kill comes at the third.
        if (Count(LogText(save), what) >= before + more) {
            // The program may end by itself just before this line. It has not been reaped yet, so
            // its pid cannot belong to another process, and the result is still true.
            kill(run.pid, SIGKILL);
            // Waits until the process is really gone, so that the next run does not share the
            // output folder with it.
            waitpid(run.pid, &status, 0);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// read id -> fastq record text, failing on any read written twice.
std::map<std::string, std::string> FastqRecords(const fs::path& save) {
    std::map<std::string, std::string> records;
    for (fs::recursive_directory_iterator it(save), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.rfind("fastq_runid_", 0) != 0) {
            continue;
        }
        std::istringstream in(fileText(it->path()));
        std::string header, sequence, plus, quality;
        // A record is four lines. An incomplete one at the end of a file is dropped, and its read
        // then turns up as missing in the comparison with the summary.
        while (std::getline(in, header) && std::getline(in, sequence) && std::getline(in, plus) &&
               std::getline(in, quality)) {
            // Takes what lies between the first character and the first space: for "@abc runid=1"
            // the space is at 4, so 3 characters from position 1 give "abc".
            const std::string id = header.substr(1, header.find(' ') - 1);
            EXPECT_EQ(records.count(id), 0u) << "two fastq records for " << id;
            records[id] = header + "\n" + sequence + "\n" + plus + "\n" + quality + "\n";
        }
    }
    return records;
}

// read id -> sequence length, failing on any read with two rows.
std::map<std::string, std::string> SummaryRows(const fs::path& save) {
    std::istringstream in(ReadFile(save / "sequencing_summary.txt"));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    // The stream holds its own copy of the line, so the same variable can receive the single
    // fields.
    for (std::istringstream fields(line); std::getline(fields, line, '\t');) {
        header.push_back(line);
    }
    std::map<std::string, std::string> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        // An empty last field yields no entry when splitting at tabs, so such a row would fail the
        // comparison with the header size below.
        for (std::istringstream parts(line); std::getline(parts, line, '\t');) {
            fields.push_back(line);
        }
        EXPECT_EQ(fields.size(), header.size());
        std::map<std::string, std::string> row;
        // Values are stored under their column names, so the order of the columns does not matter.
        // Both sizes limit the loop, because the failed size check above does not stop it.
        for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) {
            row[header[i]] = fields[i];
        }
        EXPECT_EQ(rows.count(row["read_id"]), 0u) << "two summary rows for " << row["read_id"];
        rows[row["read_id"]] = row["sequence_length_template"];
    }
    return rows;
}

// Each test gets its own fixture with a fresh input folder. While copying, it also notes which
// reads and which fast5 copies the output must contain, so the expectations follow from the inputs
// themselves.
class ResumeKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Folders of several batches: four multi-read files in two folders,
        // single-read files, and raw read files, which get no fast5 output.
        int n = 0;
        // Files go to the two folders in turn. Which file lands in which folder depends on the
        // directory order, but Copy records the place it used, so the checks do not rely on it.
        for (const auto& entry : fs::directory_iterator(kExamples)) {
            Copy(entry.path(), input / (n++ % 2 == 0 ? "a" : "b"));
        }
        for (const char* id : {"01f6224b-e94c-474d-bb9a-673042bff45e", "4876e9bd-0331-42be-91ff-0b5023535def",
                               "7b2e3d56-30b9-4bf9-9578-15251d7f6e0e"}) {
            Copy(kSimulated / "single" / (std::string(id) + ".fast5"), input / "c");
        }
        for (const char* id :
             {"a4a79c9e-e60c-4714-a866-ae6c8fa15051", "a8135b91-2b90-46b1-8c80-2fde3cc49671"}) {
            Copy(kSimulated / "brf" / (std::string(id) + ".brf"), input / "c");
        }
    }

    // The read ids of a fast5 file are taken from its content, as it can hold many. For other
    // files the name without its extension is the id, so they must be named after their read.
    void Copy(const fs::path& file, const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy_file(file, folder / file.filename());
        if (file.extension() == ".fast5") {
            fast5Inputs.push_back(fs::relative(folder / file.filename(), input));
            DataAPI::Fast5::ReadSource source(file.string(), 1);
            for (const auto& id : source.GetReadIds()) {
                expected.insert(id);
            }
        } else {
            expected.insert(file.stem().string());
        }
    }

    // A resumed run differs from a fresh one only by the last switch. The small batch and file
    // sizes spread the few input reads over several batches and fastq files, which gives the kills
    // something to interrupt midway.
    std::vector<std::string> Args(bool resume) const {
        std::vector<std::string> args{"-i",
                                      input.string(),
                                      "-s",
                                      save.string(),
                                      "-c",
                                      kConfig,
                                      "--data_path",
                                      kDataPath,
                                      "--disable_pings",
                                      "--quiet",
                                      "--recursive",
                                      "--fast5_out",
                                      "--compress_fastq",
                                      "--read_batch_size",
                                      "30",
                                      "--records_per_fastq",
                                      "15",
                                      "--num_callers",
                                      "2",
                                      "--cpu_threads_per_caller",
                                      "2"};
        if (resume) {
            args.push_back("--resume");
        }
        return args;
    }

    // This member has to stay before the two paths, because members are initialised in the order
    // of their declaration and both paths are built from it.
    TempDir dir;
    fs::path input = dir.path() / "in";
    fs::path save = dir.path() / "out";
    // Kept relative to the input folder, so that the same path can be appended to the workspace
    // folder of the output.
    std::vector<fs::path> fast5Inputs;
    std::set<std::string> expected;
};

// All runs work on one output folder, so each continues from what the killed one left. The outputs
// are examined only after a last run that is allowed to finish.
TEST_F(ResumeKillTest, EveryReadEndsUpOnceAfterKillsAndResumes) {
    struct KillPoint {
        std::string what;
        std::size_t more;
    };
    const KillPoint points[] = {
        {"OVK Quarro basecalling software", 1},  // while setting up, before any output
        {"Dispatched batch", 1},                 // while loading
        {"Completed batch", 3},                  // some batches done, others in flight
        {"' from file ", 150},                   // while reads are being written
        {"Batch input", 1},                      // early in a resumed run
    };
    int killed = 0;
    for (std::size_t i = 0; i < std::size(points); ++i) {
        // Has to be counted before the start. Afterwards the new run's own lines could slip into
        // the starting count, and the kill would come late or not at all.
        const std::size_t before = Count(LogText(save), points[i].what);
        // Only the first run starts without the resume switch, since there is no earlier log to
        // continue from.
        const Process run = Start(dir, Args(i > 0), "run" + std::to_string(i));
        if (KillAfter(run, save, points[i].what, before, points[i].more)) {
            ++killed;
        } else if (ReadFile(run.err).find(kNotBuilt) != std::string::npos) {
            GTEST_SKIP() << "this build of the program cannot resume: " << ReadFile(run.err);
        }
    }
    // A fast run may finish before its kill point is seen, so one of the five may escape the kill.
    EXPECT_GE(killed, 4);
    const Process last = Start(dir, Args(true), "last");
    ASSERT_EQ(Wait(last), 0) << ReadFile(last.err);

    // Resumed runs did skip the inputs of batches completed before them.
    EXPECT_GT(Count(LogText(save), "Skipping already-processed input file"), 0u);

    const auto rows = SummaryRows(save);
    const auto records = FastqRecords(save);
    std::set<std::string> summarised;
    for (const auto& [id, length] : rows) {
        summarised.insert(id);
        // A read with an empty sequence still has its summary row but no fastq record, so the
        // expected number of records depends on the length column.
        EXPECT_EQ(records.count(id), length == "0" ? 0u : 1u) << id;
    }
    EXPECT_EQ(summarised, expected);
    // The opposite direction of the loop above: a record whose read has no summary row would
    // otherwise go unnoticed.
    for (const auto& [id, record] : records) {
        EXPECT_EQ(rows.count(id), 1u) << id;
    }

    // The telemetry of the last run counts every read of the whole run, the
    // reads of the interrupted parts included.
    const auto telemetry = nlohmann::json::parse(ReadFile(save / "sequencing_telemetry.js"));
    std::size_t counted = 0;
    for (const auto& message : telemetry) {
        // Messages with another kind of aggregation are left out of the sum.
        if (message.at("aggregation") == "cumulative") {
            counted += message.at("read_count").get<std::size_t>();
        }
    }
    EXPECT_EQ(counted, rows.size());

    // One fast5 copy per fast5 input, mirroring the input folders, with one
    // basecall per read whose fastq equals the fastq file's record.
    for (const fs::path& relative : fast5Inputs) {
        const fs::path copy = save / "workspace" / relative;
        ASSERT_TRUE(fs::exists(copy)) << copy;
        DataAPI::Fast5::ReadSource source(copy.string(), 1);
        for (const auto& id : source.GetReadIds()) {
            auto read = source.GetRead(id);
            std::set<std::string> analyses;
            for (const auto& analysis : read->GetAnalysisList()) {
                analyses.insert(analysis.path);
            }
            // The whole set is compared, so a second basecall group added by a resumed run would
            // fail here just like a missing one.
            EXPECT_EQ(analyses, (std::set<std::string>{"Basecall_1D_000", "Segmentation_000"})) << id;
            // Reads without a fastq record, those of length 0, have no text to compare with.
            if (records.count(id) == 0) {
                continue;
            }
            std::string fastq;
            skua::data_wrappers::DataView view;
            // The view refers to the string, and GetData writes through it, so the string has to
            // outlive the view.
            view.SetString(fastq);
            read->GetAnalysisData({"Basecall_1D_000", "Basecall_1D_000"})
                ->GetDataSet({"Fastq", "BaseCalled_template/Fastq"})
                ->GetData(view);
            EXPECT_EQ(fastq, records.at(id));
        }
    }
    EXPECT_FALSE(fs::exists(save / "workspace" / "c" / "a4a79c9e-e60c-4714-a866-ae6c8fa15051.brf"));
    // The tool is not needed to run the tests: without it this check is left out. Where it exists,
    // it has to be able to list the structure of the first copy.
    if (std::system("h5dump --version > /dev/null 2>&1") == 0) {
        const fs::path copy = save / "workspace" / fast5Inputs.front();
        EXPECT_EQ(std::system(("h5dump -H " + Quote(copy.string()) + " > /dev/null 2>&1").c_str()), 0);
    }
}

TEST_F(ResumeKillTest, ResumeWithoutAnEarlierRunFails) {
    const Process run = Start(dir, Args(true), "resume");
    // Checked before the skip below, so a build that cannot resume has to end with -1 too. As a
    // signal would give the same value, the message is what identifies the reason.
    EXPECT_EQ(Wait(run), -1);
    const std::string err = ReadFile(run.err);
    if (err.find(kNotBuilt) != std::string::npos) {
        GTEST_SKIP() << "this build of the program cannot resume";
    }
    const std::string text =
        "Resume of previous basecall was requested but no previous logfile "
        "could be found in " +
        save.string() + ".";
    EXPECT_NE(err.find(text), std::string::npos) << err;
    // The refusal has to reach the log as well, so the output folder and a log file exist even
    // after this failed start.
    EXPECT_NE(LogText(save).find(text), std::string::npos);
    // The text's own line end is not shown escaped.
    EXPECT_EQ(err.find(text + "\\n"), std::string::npos) << err;
}

}  // namespace
