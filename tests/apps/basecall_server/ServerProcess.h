#pragma once
// The real quarro_basecall_server (or another program of the suite) as a
// child process: its standard output and error are collected as it runs,
// so a test can wait for a line (the port it announces), talk to it,
// signal it and collect its exit code.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace server_test {

class ServerProcess {
public:
    // Starts the program with these arguments (the program name is added).
    explicit ServerProcess(const std::vector<std::string>& args);
    // Starts `program` (a path) instead of the server.
    ServerProcess(const std::string& program, const std::vector<std::string>& args);
    // Kills a child that is still running.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The port of "Starting server on port: N" once it is printed; none when
    // the program ends or `timeout` passes first.
    std::optional<std::string> WaitForPort(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The exit code (-1 for 255, as the program returns it); none when it
    // has not ended within `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void Signal(int signal);
    // Waits until the program has closed both streams (after it ended).
    void JoinOutput();

    std::string Stdout() const;
    std::string Stderr() const;
    pid_t Pid() const { return pid_; }

private:
    void Collect(int fd, std::string& into);

    void Start(const std::string& program, const std::vector<std::string>& args);

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string stdout_;
    std::string stderr_;
    bool stdout_closed_ = false;
    std::thread out_reader_;
    std::thread err_reader_;
};

// Resident memory of a running process from /proc/<pid>/status, in bytes:
// now (VmRSS) and at its peak so far (VmHWM); 0 when it cannot be read.
struct ResidentMemory {
    std::uint64_t now = 0;
    std::uint64_t peak = 0;
};
ResidentMemory ResidentMemoryOf(pid_t pid);

// The whole run of a program that is expected to end by itself.
struct RunResult {
    int exit_code = 0;
    std::string out;
    std::string err;
};
RunResult RunServer(const std::vector<std::string>& args);

}  // namespace server_test
