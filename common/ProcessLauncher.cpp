/*
 * Starts external programs, collects what they print and manages the folder they work in. Both
 * Launch overloads reduce their input to an argument vector plus a text for messages, and run
 * spawns the child, drains its pipe into output and then reaps it. The file helpers and run share
 * workingDirectory, and isTemporary decides whether the destructor deletes it. No lock guards
 * output, so one launcher must not run two commands at once.
 */
#include "common/ProcessLauncher.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "common/logger/Log.h"

extern char** environ;

namespace fs = boost::filesystem;

namespace Common {

namespace {

const char* const kNamePattern = "%%%%-%%%%-%%%%-%%%%";
constexpr int kMaxNameAttempts = 100;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }
    // Resetting to -1 makes a second call harmless: run closes both ends early, and the destructor
    // must not close a number that another thread may have been given since.
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

class SpawnActions {
public:
    SpawnActions() {
        if (posix_spawn_file_actions_init(&actions_) != 0) {
            throw std::runtime_error("Could not prepare the start of a process.");
        }
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Returns the raw wait status. A signal can interrupt waitpid before the child ends, so EINTR
// repeats the wait instead of failing.
int WaitForChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("Could not wait for a child process: ") +
                                     std::strerror(errno));
        }
    }
    return status;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsBlank(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !IsBlank(text[i])) {
            ++i;
        }
        // Trailing blanks leave start at the end of the text, so no empty word is added: " a  b "
        // gives "a" and "b".
        if (i > start) {
            words.push_back(text.substr(start, i - start));
        }
    }
    return words;
}

// The joined text serves log and error messages only; it loses the word boundaries, so the child
// gets the original vector.
std::string JoinWords(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) {
            text += ' ';
        }
        text += word;
    }
    return text;
}

}  // namespace

ProcessLauncher::ProcessLauncher(const std::string& directory) {
    if (!directory.empty()) {
        QLOG_VERBOSE << "Using existing directory " << logging::EscapeForLog(directory);
        // The given directory is not created here; WriteFile and run create it when they need it.
        workingDirectory = directory;
        isTemporary = false;
        return;
    }
    QLOG_VERBOSE << "Generating new temp directory name ...";
    const fs::path base = fs::temp_directory_path();
    // Created at once, exclusively and private to this user, so that no other
    // user can claim or pre-fill the name between choosing and using it.
    for (int attempt = 0;; ++attempt) {
        const fs::path candidate = base / fs::unique_path(kNamePattern);
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            workingDirectory = candidate;
            break;
        }
        // Only a name already taken is worth another try, up to 100 names in total; any other
        // error, such as a missing permission, would repeat and is thrown at once.
        if (errno != EEXIST || attempt + 1 >= kMaxNameAttempts) {
            throw std::runtime_error("Could not create temp directory " + candidate.string() + ": " +
                                     std::strerror(errno));
        }
    }
    QLOG_VERBOSE << "Temp directory name is " << logging::EscapeForLog(workingDirectory.string());
    isTemporary = true;
}

ProcessLauncher::~ProcessLauncher() {
    if (!isTemporary) {
        return;
    }
    try {
        const auto removed = fs::remove_all(workingDirectory);
        QLOG_VERBOSE << "Removed temp directory " << logging::EscapeForLog(workingDirectory.string())
                     << ", in total " << removed << " files and directories.";
    } catch (...) {
        // Logging may throw too, and an exception leaving a destructor would end the process.
        try {
            QLOG_ERROR << "Error in removing temp directory"
                       << logging::EscapeForLog(workingDirectory.string());
        } catch (...) {
        }
    }
}

// The name is checked but not reserved: no file exists until the caller creates it, so a second
// call before that does not know of the first name.
std::string ProcessLauncher::NewFilename(std::string suffix) {
    std::string name = fs::unique_path(kNamePattern).string() + suffix;
    int attempts = 0;
    while (fs::exists(workingDirectory / name)) {
        if (++attempts >= kMaxNameAttempts) {
            break;
        }
        name = fs::unique_path(kNamePattern).string() + suffix;
    }
    // The loop also ends when its attempts run out, so this check tells a free name from a last
    // one that is still taken.
    if (fs::exists(workingDirectory / name)) {
        throw std::runtime_error("Could not find new unique filename.");
    }
    QLOG_VERBOSE << "Returning new filename: " << logging::EscapeForLog(name);
    return name;
}

std::string ProcessLauncher::WriteFile(const std::string& name, const std::string& text) {
    const fs::path fullPath = workingDirectory / name;
    if (fullPath.has_parent_path()) {
        fs::create_directories(fullPath.parent_path());
    }
    std::ofstream file(fullPath.string(), std::ios::out | std::ios::trunc | std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffered bytes, so a full disk may show up only here; the stream must be
    // tested afterwards.
    file.close();
    // A command run on a missing or truncated input file would give a wrong
    // result without any sign of the cause.
    if (!file) {
        throw std::runtime_error("Could not write file '" + fullPath.string() + "'.");
    }
    return fullPath.string();
}

// A file that cannot be opened gives an empty vector, just like an empty file. Line ends are
// dropped, but a carriage return before one stays.
std::vector<std::string> ProcessLauncher::ReadFile(const std::string& name) {
    std::vector<std::string> lines;
    std::ifstream file((workingDirectory / name).string());
    std::string line;
    while (std::getline(file, line)) {
        lines.push_back(line);
    }
    return lines;
}

void ProcessLauncher::DeleteFile(const std::string& name) {
    fs::remove(workingDirectory / name);
    QLOG_VERBOSE << "Deleted file " << logging::EscapeForLog(name);
}

int ProcessLauncher::Launch(const std::vector<std::string>& arguments, bool raiseOnFailure) {
    return run(arguments, JoinWords(arguments), raiseOnFailure);
}

int ProcessLauncher::Launch(const std::string& command, bool raiseOnFailure) {
    return run(SplitWords(command), command, raiseOnFailure);
}

// Splitting comes before substitution, and inserted values are not scanned again. With {x} = "a b"
// and {y} = "{x}", the template "map {x} -o{y}" gives "map", "a b" and "-o{x}".
std::vector<std::string> ProcessLauncher::BuildArguments(const std::string& commandTemplate,
                                                         const std::map<std::string, std::string>& values) {
    std::vector<std::string> words = SplitWords(commandTemplate);
    for (std::string& word : words) {
        std::string result;
        std::size_t pos = 0;
        while (pos < word.size()) {
            bool replaced = false;
            for (const auto& [placeholder, value] : values) {
                // An empty placeholder would match without moving pos and loop forever. The map is
                // tried in key order, so of two placeholders matching at one position the shorter
                // wins.
                if (!placeholder.empty() && word.compare(pos, placeholder.size(), placeholder) == 0) {
                    result += value;
                    pos += placeholder.size();
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                result += word[pos++];
            }
        }
        word = std::move(result);
    }
    return words;
}

int ProcessLauncher::run(const std::vector<std::string>& arguments, const std::string& command,
                         bool raiseOnFailure) {
    const std::string pipeError = "Could not open pipe for command '" + command + "'.";
    fs::create_directories(workingDirectory);
    if (arguments.empty()) {
        throw std::runtime_error(pipeError);
    }

    int fds[2];
    // Close-on-exec keeps both ends out of children started by other threads; a stray copy of the
    // write end would delay the end of output. The duplicate made on the child's standard output
    // does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(pipeError);
    }
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);

    SpawnActions actions;
    const std::string directory = workingDirectory.string();
    if (posix_spawn_file_actions_addchdir_np(actions.Get(), directory.c_str()) != 0 ||
        posix_spawn_file_actions_adddup2(actions.Get(), writeEnd.Get(), STDOUT_FILENO) != 0 ||
        (discardStandardError &&
         posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0)) {
        throw std::runtime_error(pipeError);
    }
    // These pointers borrow the strings in arguments, which must stay unchanged until the spawn;
    // the extra slot holds the terminating null.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], actions.Get(), nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error(pipeError);
    }
    // The parent's copy must go before reading starts, or read would never report the end of the
    // output.
    writeEnd.Close();
    const std::string loggedCommand = logging::EscapeForLog(command);
    QLOG_VERBOSE << "Sucessfully opened pipe to command '" << loggedCommand << "'.";
    // Cleared only after a successful start, so a command that fails to start leaves the previous
    // output in place.
    output.clear();

    // A zero-sized read returns 0, which would look like the end of the output, hence at least one
    // byte.
    std::string buffer(readBufferSize == 0 ? 1 : readBufferSize, '\0');
    for (;;) {
        const ssize_t n = ::read(readEnd.Get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const auto count = static_cast<std::uint64_t>(n);
        // Tested before appending, so output never exceeds the limit: with a limit of 10 and 8
        // bytes held, 2 more are accepted and 3 throw.
        if (output.size() + count > maxOutputSize) {
            // Closing first matters: a child blocked on a full pipe then gets a write error or
            // SIGPIPE, whereas waiting with the pipe open could hang forever.
            readEnd.Close();
            WaitForChild(pid);
            throw std::runtime_error("Output read from command '" + command +
                                     "' is longer than allowed buffer.");
        }
        QLOG_VERBOSE << "Received data from pipe:";
        QLOG_VERBOSE << logging::EscapeForLog(std::string_view(buffer.data(), count));
        output.append(buffer.data(), count);
    }
    readEnd.Close();
    // Waiting comes after draining, because a child with more output than the pipe holds cannot
    // end until it is read.
    const int status = WaitForChild(pid);
    QLOG_VERBOSE << logging::EscapeForLog(arguments.front()) << " ended with with code " << status;

    // The status is not zero for a child killed by a signal either: SIGKILL gives 9. The captured
    // output remains readable after the throw.
    if (raiseOnFailure && status != 0) {
        throw std::runtime_error("Command '" + command + "' finished with error code " +
                                 std::to_string(status));
    }
    return status;
}

}  // namespace Common
