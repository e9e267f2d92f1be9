#pragma once
// Running one of the fastq programs as a process in a test: the command is
// built from shell-quoted arguments, standard output and error land in the
// test's temporary folder, and the read_processor log files the run leaves
// in its save path are gathered for the checks.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MemoryHighWater.h"
#include "ShellQuote.h"
#include "TempFolder.h"

namespace quarro_test {

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

struct ProgramResult {
    int code = -1;
    std::string out;
    std::string err;
    std::string log;              // every read_processor log file of the log folder
    std::uint64_t peakBytes = 0;  // by RunProcessWithPeak only
};

// Standard output and error of a run in `work`, and every read_processor log
// file of `logFolder`.
inline void CollectOutputs(ProgramResult& result, const TempFolder& work,
                           const std::filesystem::path& logFolder) {
    result.out = ReadFile(work.Path() / "stdout.txt");
    result.err = ReadFile(work.Path() / "stderr.txt");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder, ec)) {
        if (entry.path().filename().string().rfind("read_processor_log-", 0) == 0) {
            result.log += ReadFile(entry.path());
        }
    }
}

// Runs `exe` with `args` in `work`. Standard input is `input` (the empty
// device when there is none); `prefix` is shell text put before the command
// (limits, for instance). Log files are looked for in `logFolder`.
inline ProgramResult RunProcess(const std::string& exe, const TempFolder& work,
                                const std::vector<std::string>& args, const std::filesystem::path& logFolder,
                                const std::optional<std::string>& input, const std::string& prefix = "") {
    std::string stdin_path = "/dev/null";
    if (input) {
        WriteFile(work.Path() / "stdin.txt", *input);
        stdin_path = work.File("stdin.txt");
    }
    std::string command = Quote(exe);
    for (const auto& arg : args) {
        command += " " + Quote(arg);
    }
    command += " < " + Quote(stdin_path) + " > " + Quote(work.File("stdout.txt")) + " 2> " +
               Quote(work.File("stderr.txt"));
    if (!prefix.empty()) {
        // The prefix may use bash's own words (ulimit options, for instance).
        command = "/bin/bash -c " + Quote(prefix + command);
    }
    const int status = std::system(command.c_str());
    ProgramResult result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    CollectOutputs(result, work, logFolder);
    return result;
}

// The peak resident memory of a process so far (VmHWM of /proc/<pid>/status)
// in bytes; 0 when it cannot be read.
inline std::uint64_t PeakResidentBytes(pid_t pid) {
    return StatusBytes("/proc/" + std::to_string(pid) + "/status", "VmHWM:");
}

// Runs `exe` with `args` in `work` like RunProcess (standard input from the
// empty device) and reads its peak resident memory from /proc every few
// milliseconds until it ends: `peakBytes` is the last high-water mark read,
// which only grows. A run past `limit` is killed (exit code -1).
inline ProgramResult RunProcessWithPeak(const std::string& exe, const TempFolder& work,
                                        const std::vector<std::string>& args,
                                        const std::filesystem::path& logFolder,
                                        std::chrono::seconds limit = std::chrono::seconds(600)) {
    std::vector<std::string> words{exe};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string out = work.File("stdout.txt");
    const std::string err = work.File("stderr.txt");
    ProgramResult result;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
            _exit(127);
        }
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) {
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        result.peakBytes = std::max(result.peakBytes, PeakResidentBytes(pid));
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    CollectOutputs(result, work, logFolder);
    return result;
}

// The checks shared by the fastq programs' runs over faulty input. A run
// refused at start-up (`code` not 0) names the thread bound and writes no
// summary; any other logs every text of `logged` ("<in>" standing for the
// input folder `in`) and peaks below `peakBound` bytes. True when the run's
// outputs are there to be checked.
inline bool CheckFaultyInputRun(const ProgramResult& result, int code, const std::vector<std::string>& logged,
                                const std::filesystem::path& in, const std::filesystem::path& summary,
                                std::uint64_t peakBound) {
    EXPECT_EQ(result.code, code) << result.out << result.err;
    if (code != 0) {
        EXPECT_THAT(result.out,
                    ::testing::HasSubstr("Invalid worker_threads 1000000: it must be at most 1024."));
        EXPECT_FALSE(std::filesystem::exists(summary));
        return false;
    }
    for (std::string text : logged) {
        for (std::size_t at; (at = text.find("<in>")) != std::string::npos;) {
            text.replace(at, 4, in.string());
        }
        EXPECT_THAT(result.log, ::testing::HasSubstr(text));
    }
    EXPECT_LT(result.peakBytes, peakBound) << "peak resident memory";
    return result.code == code;
}

}  // namespace quarro_test
