#pragma once
// Runs external commands in a working directory of its own and captures
// their standard output. Commands run without a shell, from an argument
// vector, and the working directory is changed in the child only, so the
// launcher is safe to use from a multi-threaded process.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Common {

class ProcessLauncher {
public:
    // An empty directory makes a new private (mode 0700) directory under the
    // system's temporary directory, removed with its contents on destruction.
    explicit ProcessLauncher(const std::string& directory);
    ~ProcessLauncher();
    ProcessLauncher(const ProcessLauncher&) = delete;
    ProcessLauncher& operator=(const ProcessLauncher&) = delete;

    // A file name (without directory) that does not exist yet in the directory.
    std::string NewFilename(std::string suffix);

    // Names are relative to the working directory. WriteFile returns the full
    // path and throws when the file cannot be written.
    std::string WriteFile(const std::string& name, const std::string& text);
    std::vector<std::string> ReadFile(const std::string& name);
    void DeleteFile(const std::string& name);

    // Runs `arguments` (program first, looked up in PATH when it has no "/")
    // in the working directory, captures its standard output in `output` and
    // returns the raw wait status (exit code 1 gives 256). With
    // `raiseOnFailure` a non-zero status throws.
    int Launch(const std::vector<std::string>& arguments, bool raiseOnFailure);

    // The same for a command line whose words are separated by blanks or
    // tabs; the words are taken literally (no quoting, no shell expansion).
    int Launch(const std::string& command, bool raiseOnFailure);

    // Splits a command line with placeholders (such as "{reference}") into its
    // words and substitutes the placeholders inside each word, so that every
    // substituted value stays within its one argument whatever it contains.
    static std::vector<std::string> BuildArguments(const std::string& commandTemplate,
                                                   const std::map<std::string, std::string>& values);

    boost::filesystem::path workingDirectory;
    bool isTemporary = false;
    std::string output;
    std::uint64_t maxOutputSize = 1000000000;
    std::uint64_t readBufferSize = 1024;
    // Sends the standard error of every command to /dev/null instead of
    // sharing the process's own.
    bool discardStandardError = false;

private:
    int run(const std::vector<std::string>& arguments, const std::string& command, bool raiseOnFailure);
};

}  // namespace Common
