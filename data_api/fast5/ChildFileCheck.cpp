#include "data_api/fast5/ChildFileCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/core/core.hpp>

#include "data_api/fast5/ReaderProcess.h"
#include "data_api/hdf5/H5Mutex.h"

namespace DataAPI::Fast5 {

namespace {

// What the child exits with when it read the file to its end or met an
// ordinary error; anything else is a fault.
constexpr int kChildDone = 0;

// Closes every descriptor the child inherited but `keep` and the standard
// ones. HDF5 locks the files it opens, and a lock lasts while any copy of
// its descriptor is open: a copy kept by the child would make the parent's
// next opening of such a file fail.
void CloseInheritedFiles(int keep) {
    if (keep > 3) {
        if (close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0 &&
            close_range(static_cast<unsigned>(keep) + 1, ~0u, 0) == 0) {
            return;
        }
    } else if (close_range(static_cast<unsigned>(keep) + 1, ~0u, 0) == 0) {
        return;
    }
    // Kernels before 5.9 lack the call.
    const long limit = std::min(sysconf(_SC_OPEN_MAX), 1L << 20);
    for (int fd = 3; fd < limit; ++fd) {
        if (fd != keep) {
            close(fd);
        }
    }
}

[[noreturn]] void RunChild(const std::function<void()>& work, int ready) {
    CloseInheritedFiles(ready);
    // The parent holds the library's lock until this byte tells it the
    // inherited files are closed. The descriptor itself stays open until the
    // child ends: its closing tells the parent at once.
    const char byte = 1;
    while (write(ready, &byte, 1) < 0 && errno == EINTR) {
    }
    // A fault ends the child at once, whatever handlers the parent set up
    // (a sanitizer's report would only repeat what the parent reports).
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        signal(fault, SIG_DFL);
    }
    // The fork copied the lock taken around it; this is now the process's
    // only thread, so nothing else can be inside the library.
    H5Wrapper::H5Mutex.unlock();
    // A logging call could wait forever for a lock another thread of the
    // parent held at the fork.
    boost::log::core::get()->set_logging_enabled(false);
    try {
        work();
    } catch (...) {
    }
    // No destructors, no flushing of buffers copied from the parent.
    _exit(kChildDone);
}

std::string Describe(int status) {
    if (WIFSIGNALED(status)) {
        const int signal_number = WTERMSIG(status);
        return std::string("reading it crashed a child process (signal ") + std::to_string(signal_number) +
               ", " + strsignal(signal_number) + ")";
    }
    return "reading it ended a child process abnormally (exit status " + std::to_string(WEXITSTATUS(status)) +
           ")";
}

}  // namespace

std::optional<std::string> CheckFileInChildProcess(const std::string& file_name, unsigned timeout_seconds,
                                                   const std::atomic<bool>* wanted) {
    ReaderProcess reader(timeout_seconds, wanted);
    try {
        const ReadListing listing = reader.TakeListing(reader.RequestListing(file_name));
        for (const std::string& id : listing.ids) {
            try {
                reader.TakeRead(reader.RequestRead(file_name, id));
            } catch (const ReaderFault&) {
                throw;
            } catch (const std::exception&) {
                // An ordinary error the caller meets again and reports.
            }
        }
    } catch (const ReaderFault& fault) {
        return std::string(fault.what());
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::string> RunInChildProcess(const std::function<void()>& work, unsigned timeout_seconds,
                                             const std::atomic<bool>* wanted) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        // Without a child the file is read as it always was.
        return std::nullopt;
    }
    pid_t child = -1;
    {
        // No other thread may be inside the library while it is copied, nor
        // close and reopen a file until the child let go of its copies.
        std::lock_guard<std::mutex> lock(H5Wrapper::H5Mutex);
        child = fork();
        if (child == 0) {
            close(ready[0]);
            RunChild(work, ready[1]);
        }
        close(ready[1]);
        if (child > 0) {
            char byte = 0;
            while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
            }
        }
    }
    if (child < 0) {
        close(ready[0]);
        return std::nullopt;
    }
    // The child's end closes the pipe; nothing is written after the first
    // byte, so readable means ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // A check someone may stop looks at its flag often enough that stopping
    // is prompt; the child's end wakes the poll at once either way.
    const long long step = wanted ? 50 : 1000;
    bool ended = false;
    bool stopped = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (wanted && !*wanted) {
            stopped = true;
            break;
        }
        pollfd watch{ready[0], POLLIN, 0};
        const int polled = poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), step)));
        if (polled > 0) {
            ended = true;
        } else if (polled < 0 && errno != EINTR) {
            ended = true;  // cannot watch: wait for the child below
        }
    }
    close(ready[0]);
    int status = 0;
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        if (stopped) {
            return std::string("its check was stopped");
        }
        return "reading it did not finish within " + std::to_string(timeout_seconds) + " s";
    }
    pid_t done = -1;
    do {
        done = waitpid(child, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != child || (WIFEXITED(status) && WEXITSTATUS(status) == kChildDone)) {
        return std::nullopt;
    }
    return Describe(status);
}

}  // namespace DataAPI::Fast5
