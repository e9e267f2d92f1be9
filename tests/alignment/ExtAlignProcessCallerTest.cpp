// The external-aligner front end with a small fake aligner script: how the
// command is built and run, the retries, and what reaches the FASTA file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AlignmentTestSupport.h"
#include "TempFolder.h"
#include "alignment/ExtAlignProcessCaller.h"
#include "common/CapturedLog.h"

namespace {

using namespace alignment_test;
using ThirdPartyAlignment::ExtAlignProcessCaller;
using ThirdPartyAlignment::ReplaceAll;

// Prints its working directory, its arguments and the FASTA file its third
// argument names, and writes to standard error.
const char* const kEchoScript =
    "#!/bin/sh\n"
    "echo \"cwd=$(pwd)\"\n"
    "for a in \"$@\"; do echo \"arg=[$a]\"; done\n"
    "cat \"$3\"\n"
    "echo noise >&2\n";

// Fails until it has run `n` times (counted in a file beside it).
std::string FailingScript(const std::string& counter, int n) {
    return "#!/bin/sh\n"
           "c=$(cat '" +
           counter +
           "' 2>/dev/null || echo 0)\n"
           "c=$((c+1))\n"
           "echo $c > '" +
           counter +
           "'\n"
           "[ $c -ge " +
           std::to_string(n) + " ] && echo done\n";
}

std::string Script(const quarro_test::TempFolder& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.File(name);
    WriteText(path, text);
    ::chmod(path.c_str(), 0755);
    return path;
}

int Counter(const std::string& path) { return std::stoi(ReadText(path)); }

TEST(ExtAlignProcessCaller, RunsTheTemplateInItsOwnDirectoryWithoutAShell) {
    quarro_test::TempFolder dir;
    std::filesystem::create_directories(dir.Path() / "with blank");
    const std::string exe = Script(dir, "with blank/aligner", kEchoScript);
    ExtAlignProcessCaller caller("ref $(touch hacked).fa", exe,
                                 "{executable} -x{reference} {reference} {strand}");
    // Standard error of the command goes nowhere.
    const std::string errFile = dir.File("stderr.txt");
    const int saved = ::dup(STDERR_FILENO);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    const std::string output = caller.Call("ACGT", "read\r\n>1");
    ::dup2(saved, STDERR_FILENO);
    ::close(err);
    ::close(saved);
    EXPECT_EQ(ReadText(errFile), "");

    const std::vector<std::string> lines = Lines(output);
    ASSERT_EQ(lines.size(), 6u) << output;
    const std::string cwd = lines[0].substr(4);
    EXPECT_NE(cwd, std::filesystem::current_path().string());
    EXPECT_EQ(lines[1], "arg=[-xref $(touch hacked).fa]");
    EXPECT_EQ(lines[2], "arg=[ref $(touch hacked).fa]");
    // The FASTA file stands without a directory and is found from there.
    EXPECT_EQ(lines[3].find('/'), std::string::npos);
    EXPECT_EQ(lines[3].substr(lines[3].size() - 7), ".fasta]");
    // The name cannot break the record.
    EXPECT_EQ(lines[4], ">read>1");
    EXPECT_EQ(lines[5], "ACGT");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(cwd) / "hacked"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(cwd) / lines[3].substr(5, 25)))
        << "the FASTA file is deleted after a successful run";
    EXPECT_EQ(caller.Call("A", ">>x").find(">x\nA\n") != std::string::npos, true);

    // A copy has its own directory.
    const auto copy = caller.Copy();
    EXPECT_NE(Lines(copy->Call("A", "r"))[0], lines[0]);
}

TEST(ExtAlignProcessCaller, FailuresAreTriedUpToElevenTimes) {
    quarro_test::TempFolder dir;
    quarro_test::CapturedLog log;
    const std::string counter = dir.File("count");
    {
        ExtAlignProcessCaller caller("ref", Script(dir, "twice", FailingScript(counter, 3)), "{executable}");
        EXPECT_EQ(caller.Call("A", "r"), "done\n");
        EXPECT_EQ(Counter(counter), 3);
        EXPECT_NE(log.Text().find("BWA alignment succeeded eventually on attempt: 3"), std::string::npos);
    }
    std::filesystem::remove(counter);
    ExtAlignProcessCaller never("ref", Script(dir, "never", FailingScript(counter, 1000)), "{executable}");
    EXPECT_THROW(never.Call("A", "r"), std::runtime_error);
    EXPECT_EQ(Counter(counter), 11);
    EXPECT_NE(log.Text().find("Alignment failed after max_attempts: 10"), std::string::npos);
}

TEST(ExtAlignProcessCaller, UnmappedResultOfTheBaseClass) {
    ExtAlignProcessCaller caller("ref", "aligner", "{executable}");
    const auto result = caller.MakeUnmappedResult("r1");
    EXPECT_EQ(result.sam, "r1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
    EXPECT_EQ(result.genome, "*");
    EXPECT_EQ(result.coverage, 0.0f);
}

TEST(ReplaceAll, InsertedTextIsNotSearchedAgain) {
    EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
    EXPECT_EQ(ReplaceAll("a b c", " ", "\" \""), "a\" \"b\" \"c");
    EXPECT_EQ(ReplaceAll("abc", "", "y"), "abc");
}

}  // namespace
