/*
 * Starts a program as a child process and collects what it prints, so that tests can wait for its
 * port, signal it and check its exit code and output. Two reader threads, one for each pipe,
 * append to the stored texts under one mutex and wake whoever waits for the port line. The exit
 * code is fetched by polling and then kept, since a child can be reaped only once. The output is
 * complete only after the readers are joined, which in turn needs the child's ends of the pipes to
 * be closed. RunServer goes through this whole sequence for programs that end by themselves.
 */
#include "apps/basecall_server/ServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace server_test {

namespace {

const std::string kExe = QUARRO_BASECALL_SERVER_EXE;

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args) { Start(kExe, args); }

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args) {
    Start(program, args);
}

void ServerProcess::Start(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads end of file from its standard input and cannot wait for, or take, input
    // meant for the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    // The array holds pointers into program and args without copying them, which is enough because
    // both outlive the spawn call. The null pointer added after the arguments marks the end of the
    // list.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A pipe reports its end only when the last write end is closed. If the parent kept its own
    // copies, the readers would never finish and JoinOutput would hang.
    close(out[1]);
    close(err[1]);
    // posix_spawn returns its error instead of setting errno. No reader has been started at this
    // point, so the read ends are closed here; otherwise Collect closes them.
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("could not start " + program);
    }
    out_reader_ = std::thread([this, fd = out[0]] { Collect(fd, stdout_); });
    err_reader_ = std::thread([this, fd = err[0]] { Collect(fd, stderr_); });
}

ServerProcess::~ServerProcess() {
    // A wait of zero polls once and reaps a child that has already ended. One that still runs is
    // killed and then reaped, so that no zombie is left. The readers are joined last, because
    // destroying a thread that is still joinable ends the process.
    if (!Wait(std::chrono::milliseconds(0))) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(30));
    }
    JoinOutput();
}

void ServerProcess::JoinOutput() {
    // The checks allow a second call: RunServer joins the readers itself, and the destructor then
    // does so again.
    if (out_reader_.joinable()) {
        out_reader_.join();
    }
    if (err_reader_.joinable()) {
        err_reader_.join();
    }
}

void ServerProcess::Collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is tried again. Zero means that the write ends are
        // closed, and any other error ends the loop in the same way.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // Locked only for the append and not during the read, which may block for long while other
        // threads ask for the text.
        std::lock_guard<std::mutex> lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // The address tells which of the two streams has ended. The end of stdout wakes WaitForPort
    // early when a server exits without naming a port.
    if (&into == &stdout_) {
        stdout_closed_ = true;
    }
    changed_.notify_all();
}

std::optional<std::string> ServerProcess::WaitForPort(std::chrono::milliseconds timeout) {
    // The newline is part of the pattern because output arrives in pieces: after "port: 55" the
    // rest of 5555 may still be on its way, and 55 must not be taken for the port.
    static const std::regex kPortLine("Starting server on port: ([0-9]+)\n");
    std::unique_lock<std::mutex> lock(mutex_);
    std::smatch match;
    changed_.wait_for(lock, timeout,
                      [&] { return std::regex_search(stdout_, match, kPortLine) || stdout_closed_; });
    // Searched again because the wait also ends on a time-out or a closed stream. The match points
    // into stdout_, so its text is copied out while the lock is still held.
    if (std::regex_search(stdout_, match, kPortLine)) {
        return match[1].str();
    }
    return std::nullopt;
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
    // After the child has been reaped, waitpid would no longer find it, so later calls get the
    // stored code.
    if (exit_code_) {
        return exit_code_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit status has eight bits, and the cast restores negative codes: 255 becomes -1.
            // A child ended by a signal gives -1000, which no exit status can produce.
            exit_code_ = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1000;
            return exit_code_;
        }
        // Checked after the poll, so even a time-out of zero looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ServerProcess::Signal(int signal) { kill(pid_, signal); }

std::string ServerProcess::Stdout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stdout_;
}

std::string ServerProcess::Stderr() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stderr_;
}

ResidentMemory ResidentMemoryOf(pid_t pid) {
    ResidentMemory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kilobytes = 0;
        // Lines whose second field is not a number, such as the one with the process name, are
        // skipped. The sizes are in kilobytes: 2048 becomes 2097152 bytes.
        if (!(fields >> key >> kilobytes)) {
            continue;
        }
        if (key == "VmRSS:") {
            memory.now = kilobytes * 1024;
        } else if (key == "VmHWM:") {
            memory.peak = kilobytes * 1024;
        }
    }
    return memory;
}

RunResult RunServer(const std::vector<std::string>& args) {
    RunResult result;
    {
        ServerProcess process(args);
        const auto code = process.Wait(std::chrono::seconds(120));
        // -2000 stands for a program still running after 120 s. It is set before the kill below,
        // so it is not mistaken for the -1000 of a child that a signal ended.
        result.exit_code = code ? *code : -2000;
        if (!code) {
            process.Signal(SIGKILL);
            process.Wait(std::chrono::seconds(30));
        }
        // Joined before the texts are read, since output may still be in the pipes after the child
        // has ended.
        process.JoinOutput();
        result.out = process.Stdout();
        result.err = process.Stderr();
    }
    return result;
}

}  // namespace server_test
