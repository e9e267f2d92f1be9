// Whole runs where one odd read, name or folder must cost that item alone
// (or nothing), and where a resumed or second run must duplicate nothing:
// each case runs beside a control file whose reads must all be called, and
// the table checks the records, the second copies counted, the summary
// rows, the calls in the fast5 copies and the exit code.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/any.hpp>

#include "apps/basecaller/RunOutputs.h"
#include "apps/basecaller/TestSupport.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/raw/RawReadFile.h"

extern char** environ;

namespace {

using namespace basecaller_test;

const std::string kDataPath = std::string(QUARRO_SOURCE_DIR) + "/data";
const std::string kConfig = kDataPath + "/dna_qro001_fast.cfg";
const fs::path kSimulated = fs::path(QUARRO_TEST_DATA_DIR) / "simulated";
const fs::path kControl = fs::path(QUARRO_TEST_DATA_DIR) / "damaged" / "good" / "multi.fast5";
const fs::path kMulti = kSimulated / "multi" / "QRO57075_pass_c4336886_0.fast5";
const std::string kOneId = "a8135b91-2b90-46b1-8c80-2fde3cc49671";  // in kMulti too

std::set<std::string> Fast5Ids(const fs::path& file) {
    DataAPI::Fast5::ReadSource source(file.string(), 1);
    const auto ids = source.GetReadIds();
    return std::set<std::string>(ids.begin(), ids.end());
}

// The closing line's count of skipped second copies (0 without the line).
std::uint64_t Duplicates(const std::string& err) {
    static const std::regex line("could not be read, (\\d+) second cop(?:y|ies) of");
    std::smatch found;
    return std::regex_search(err, found, line) ? std::stoull(found[1]) : 0;
}

// The read ids of `copy` that hold a basecall; a read with two fails.
std::set<std::string> CalledInCopy(const fs::path& copy) {
    std::set<std::string> called;
    DataAPI::Fast5::ReadSource source(copy.string(), 1);
    for (const auto& id : source.GetReadIds()) {
        std::size_t calls = 0;
        for (const auto& analysis : source.GetRead(id)->GetAnalysisList()) {
            calls += analysis.path.rfind("Basecall_1D", 0) == 0 ? 1 : 0;
        }
        EXPECT_LE(calls, 1u) << id << " in " << copy;
        if (calls != 0) {
            called.insert(id);
        }
    }
    return called;
}

// One case's folders and what its runs must leave: the reads each of its
// inputs adds, and the fast5 copies with the reads that must hold a call.
class Env {
public:
    explicit Env(const TempDir& dir) : dir(dir), savePath(dir.path() / "out") {}

    fs::path in() const { return dir.path() / "in"; }
    const fs::path& save() const { return savePath; }

    // Copies a fast5 or raw file to `to`; its reads are expected once.
    void Add(const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
        if (to.extension() == ".fast5") {
            const auto ids = Fast5Ids(to);
            expected.insert(ids.begin(), ids.end());
        } else {
            expected.insert(to.stem().string());
        }
    }
    // The copy of `input` (as named to the program) must hold a call for
    // every read in `ids`.
    void ExpectCopy(const fs::path& relative, const std::set<std::string>& ids) {
        copies[save() / "workspace" / relative] = ids;
    }

    Result Run(std::vector<std::string> args, const std::string& input = "") const {
        std::vector<std::string> all{"-s",          save().string(), "-c",      kConfig,
                                     "--data_path", kDataPath,       "--quiet", "--disable_pings"};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram(dir, all, input);
    }

    const TempDir& dir;
    fs::path savePath;
    std::set<std::string> expected;
    std::map<fs::path, std::set<std::string>> copies;
};

// A raw read file of kOneId whose run id is `runId`.
void WriteRawRead(const fs::path& to, const std::string& runId) {
    DataAPI::SimpleRaw::RawReadFile source((kSimulated / "brf" / (kOneId + ".brf")).string(),
                                           DataAPI::SimpleRaw::RawReadFile::kRead);
    DataAPI::AttributeGroups groups = source.ReadMetaData();
    groups["tracking_id"]["run_id"] = runId;
    fs::create_directories(to.parent_path());
    DataAPI::SimpleRaw::RawReadFile target(to.string(), DataAPI::SimpleRaw::RawReadFile::kCreate);
    target.WriteMetaData(groups);
    target.WriteRawData(source.ReadRawData(0, static_cast<std::uint32_t>(source.SampleCount())));
}

// Makes `depth` nested folders of 200-character names below `top`, and a
// fast5 file at the bottom: deeper than a path may be named.
void MakeTooDeepTree(const fs::path& top, int depth) {
    fs::create_directories(top);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string name(200, 'd');
    for (int i = 0; i < depth && fd >= 0; ++i) {
        mkdirat(fd, name.c_str(), 0755);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    const int file = openat(fd, "deep.fast5", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(file, 0);
    close(file);
    close(fd);
}

struct Case {
    const char* name;
    // Prepares the input (and earlier runs) and returns the last run.
    std::function<Result(Env&)> run;
    int code;
    std::uint64_t duplicates;
    // Texts the last run's standard error must hold.
    std::vector<std::string> said;
};

TEST(OddInputRunTest, OneOddItemCostsItselfAloneAndNothingIsWrittenTwice) {
    const std::vector<Case> cases = {
        {"a resume meets reads the earlier run wrote, in a file added since",
         [](Env& env) {
             env.Add(kControl, env.in() / "control.fast5");
             env.Add(kMulti, env.in() / "a.fast5");
             EXPECT_EQ(env.Run({"-i", env.in().string()}).code, 0);
             fs::copy_file(kSimulated / "single" / (kOneId + ".fast5"), env.in() / "b.fast5");
             return env.Run({"-i", env.in().string(), "--resume"});
         },
         0,
         1,
         {"a read of this id was read from file"}},
        {"a run id too long for a file name, and its resume",
         [](Env& env) {
             env.Add(kControl, env.in() / "control.fast5");
             WriteRawRead(env.in() / (kOneId + ".brf"), std::string(300, 'r'));
             env.expected.insert(kOneId);
             EXPECT_EQ(env.Run({"-i", env.in().string()}).code, 0);
             return env.Run({"-i", env.in().string(), "--resume"});
         },
         0,
         0,
         {}},
        {"one file named twice on standard input, with fast5 output",
         [](Env& env) {
             env.Add(kControl, env.in() / "control.fast5");
             env.Add(kMulti, env.in() / "a.fast5");
             fs::create_directories(env.in() / "z");
             const std::string in = env.in().string();
             env.ExpectCopy(env.in().relative_path() / "a.fast5", Fast5Ids(kMulti));
             env.ExpectCopy(env.in().relative_path() / "control.fast5", Fast5Ids(kControl));
             return env.Run({"--fast5_out"},
                            in + "/a.fast5\n" + in + "/z/../a.fast5\n" + in + "/control.fast5\r\n");
         },
         0,
         0,
         {"it is the file"}},
        {"a name through a linked folder and .., beside the file its text names",
         [](Env& env) {
             // in/link/.. is other, where the system finds x.fast5.
             env.Add(kControl, env.in() / "x.fast5");
             env.Add(kMulti, env.dir.path() / "other" / "x.fast5");
             fs::create_directories(env.dir.path() / "other" / "dir");
             fs::create_directory_symlink("../other/dir", env.in() / "link");
             const fs::path real = fs::canonical(env.dir.path() / "other" / "x.fast5");
             env.ExpectCopy(real.relative_path(), Fast5Ids(kMulti));
             env.ExpectCopy(env.in().relative_path() / "x.fast5", Fast5Ids(kControl));
             const std::string in = env.in().string();
             return env.Run({"--fast5_out"}, in + "/link/../x.fast5\n" + in + "/x.fast5\n");
         },
         0,
         0,
         {}},
        {"the save path inside the input path, resumed after it finished",
         [](Env& env) {
             env.Add(kControl, env.in() / "control.fast5");
             env.Add(kMulti, env.in() / "sub" / "a.fast5");
             env.savePath = env.in() / "out";
             env.ExpectCopy("sub/a.fast5", Fast5Ids(kMulti));
             EXPECT_EQ(env.Run({"-i", env.in().string(), "-r", "--fast5_out"}).code, 0);
             return env.Run({"-i", env.in().string(), "-r", "--fast5_out", "--resume"});
         },
         0,
         0,
         {}},
        {"a folder too deep to be named, beside the control file",
         [](Env& env) {
             env.Add(kControl, env.in() / "control.fast5");
             MakeTooDeepTree(env.in() / "deep", 24);
             return env.Run({"-i", env.in().string(), "-r"});
         },
         0,
         0,
         {"Skipping input folder", "File name too long", "1 input folder, "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Env env(dir);
        const Result result = c.run(env);
        const fs::path& save = env.save();
        EXPECT_EQ(result.code, c.code) << result.err;
        for (const std::string& text : c.said) {
            EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
        }
        EXPECT_EQ(Duplicates(result.err), c.duplicates) << result.err;
        EXPECT_EQ(keys(readFastq(save)), env.expected);
        EXPECT_EQ(keys(readSummary(save)), env.expected);
        for (const auto& [copy, ids] : env.copies) {
            EXPECT_TRUE(fs::exists(copy)) << copy;
            if (fs::exists(copy)) {
                EXPECT_EQ(CalledInCopy(copy), ids) << copy;
            }
        }
        // Nothing of a run's own output was taken as input.
        EXPECT_FALSE(fs::exists(save / "workspace" / "out")) << "the save path was walked";
        std::system(("rm -rf " + Quote(dir.str("in/deep"))).c_str());
    }
}

// Starts the program on `args` without waiting; its standard error goes to
// `err`, its standard input comes from `input` (a pipe's reading end, whose
// writing end is `unused` in the program) or is empty.
pid_t Start(const std::vector<std::string>& args, const fs::path& err, int input = -1, int unused = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input, 0);
        posix_spawn_file_actions_addclose(&actions, input);
        posix_spawn_file_actions_addclose(&actions, unused);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(kExe.c_str())};
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, kExe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HasLog(const fs::path& save) {
    boost::system::error_code error;
    for (fs::directory_iterator it(save, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().rfind("quarro_basecaller_log", 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST(OddInputRunTest, ASavePathInUseIsRefusedToASecondRunAndToItsResume) {
    TempDir dir;
    Env env(dir);
    env.Add(kControl, env.in() / "control.fast5");
    const std::vector<std::string> common{"-s",      env.save().string(), "-c",     kConfig, "--data_path",
                                          kDataPath, "--disable_pings",   "--quiet"};
    // The first run waits for its input file names on standard input, so it
    // is still going, holding the save path, while the others start.
    int names[2];
    ASSERT_EQ(pipe(names), 0);
    const pid_t first = Start(common, dir.path() / "first.err", names[0], names[1]);
    close(names[0]);
    for (int i = 0; i < 6000 && !HasLog(env.save()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(HasLog(env.save()));  // the lock is taken before the log is made
    std::vector<std::string> second = common;
    second.insert(second.end(), {"-i", env.in().string()});
    std::vector<std::string> resume = second;
    resume.push_back("--resume");
    for (const auto& args : {second, resume}) {
        const int code = Wait(Start(args, dir.path() / "second.err"));
        const std::string err = ReadFile(dir.path() / "second.err");
        EXPECT_EQ(code, 255) << err;
        EXPECT_NE(err.find("is in use by another run that is still going"), std::string::npos) << err;
    }
    const std::string list = (env.in() / "control.fast5").string() + "\n";
    EXPECT_EQ(write(names[1], list.data(), list.size()), static_cast<ssize_t>(list.size()));
    close(names[1]);
    EXPECT_EQ(Wait(first), 0) << ReadFile(dir.path() / "first.err");
    EXPECT_EQ(keys(readFastq(env.save())), env.expected);
    EXPECT_EQ(keys(readSummary(env.save())), env.expected);
    // Ended, however it ended, a run holds nothing: a resume may follow it.
    EXPECT_EQ(Wait(Start(resume, dir.path() / "third.err")), 0) << ReadFile(dir.path() / "third.err");
    EXPECT_EQ(keys(readSummary(env.save())), env.expected);
}

TEST(OddInputRunTest, AnUnusableSavePathIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    fs::create_symlink(dir.path() / "loop_b", dir.path() / "loop_a");
    fs::create_symlink(dir.path() / "loop_a", dir.path() / "loop_b");
    WriteFile(dir.path() / "in" / "control.fast5", ReadFile(kControl));
    struct Refusal {
        std::string save;
        std::vector<std::string> said;
    };
    const Refusal refusals[] = {
        {"", {"The save path is empty"}},
        {dir.str("loop_a"), {dir.str("loop_a"), "Too many levels of symbolic links"}},
    };
    // Run from the temporary folder, which must stay as it was.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    for (const Refusal& r : refusals) {
        const Result result = runProgram(dir, {"-s", r.save, "-c", kConfig, "--data_path", kDataPath,
                                               "--disable_pings", "-i", dir.str("in")});
        EXPECT_EQ(result.code, 255) << result.err;
        for (const std::string& text : r.said) {
            EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
        }
        EXPECT_FALSE(fs::exists(dir.path() / "sequencing_summary.txt"));
        EXPECT_FALSE(HasLog(dir.path()));
        EXPECT_FALSE(fs::exists(dir.path() / "quarro_run.lock"));
    }
    fs::current_path(before);
}

}  // namespace
