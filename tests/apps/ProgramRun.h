#pragma once
// Running one of the fastq programs as a process in a test: the command is
// built from shell-quoted arguments, standard output and error land in the
// test's temporary folder, and the read_processor log files the run leaves
// in its save path are gathered for the checks.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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
    std::string log;  // every read_processor log file of the log folder
};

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
    result.out = ReadFile(work.Path() / "stdout.txt");
    result.err = ReadFile(work.Path() / "stderr.txt");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder, ec)) {
        if (entry.path().filename().string().rfind("read_processor_log-", 0) == 0) {
            result.log += ReadFile(entry.path());
        }
    }
    return result;
}

}  // namespace quarro_test
