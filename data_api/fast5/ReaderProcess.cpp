/*
 * Runs a child copy of this executable and exchanges frames with it over a socket pair. A request
 * gets a ticket, is written to the socket and joins the unanswered queue; since answers come back
 * in the same order, each arriving frame belongs to the front of that queue. Whichever thread
 * waits for a ticket reads the socket for all of them and files the answers by ticket. When the
 * child ends, hangs or sends nonsense, it is reaped and the queue is sent again to a new one,
 * apart from a request given up on. One mutex guards this state and is released only while
 * waiting.
 */
#include "data_api/fast5/ReaderProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "data_api/fast5/ReaderChild.h"

extern char** environ;

namespace DataAPI::Fast5 {

namespace {

using ReaderWire::Kind;

// How often a wait looks at the stop flag.
constexpr int kPollMilliseconds = 50;

// send may take only a part of the bytes, so it is repeated from where it stopped. An interrupted
// call is simply made again.
bool SendAll(int socket, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // No SIGPIPE when the reader is gone: its end is seen by the reading
        // side, which starts the next one.
        const ssize_t put = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// The environment of a reader process: this one's, with the maths library
// held to one thread (the reader does no maths; a pool of threads per
// process would only cost).
std::vector<std::string> ReaderEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // 21 is the length of the name with its equals sign. An inherited setting is left out so
        // that the one appended below is the only one.
        if (std::strncmp(*entry, "OPENBLAS_NUM_THREADS=", 21) != 0) {
            entries.emplace_back(*entry);
        }
    }
    entries.emplace_back("OPENBLAS_NUM_THREADS=1");
    return entries;
}

// Takes the raw status from waitpid, whose signal number or exit code may be read only after the
// matching test.
std::string DescribeEnd(int status) {
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        return "reading it crashed the reader process (signal " + std::to_string(number) + ", " +
               strsignal(number) + ")";
    }
    if (WIFEXITED(status)) {
        return "reading it ended the reader process abnormally (exit status " +
               std::to_string(WEXITSTATUS(status)) + ")";
    }
    return "reading it ended the reader process abnormally";
}

}  // namespace

ReaderProcess::ReaderProcess(unsigned timeout_seconds, const std::atomic<bool>* wanted)
    : timeout_seconds_(timeout_seconds), wanted_(wanted) {}

// Kills a reader that is still running and reaps it, so that no zombie is left. Answers not yet
// taken are lost.
ReaderProcess::~ReaderProcess() {
    std::lock_guard<std::mutex> lock(mutex_);
    endProcess(nullptr);
}

ReaderProcess::Ticket ReaderProcess::RequestListing(const std::string& file_name) {
    return request(Kind::ListReads, file_name, ReaderWire::EncodeListRequest(file_name));
}

ReaderProcess::Ticket ReaderProcess::RequestRead(const std::string& file_name, const std::string& read_id) {
    return request(Kind::ReadOne, file_name, ReaderWire::EncodeReadRequest(file_name, read_id));
}

ReadListing ReaderProcess::TakeListing(Ticket ticket) {
    return ReaderWire::DecodeListing(takePayload(ticket, Kind::Listing));
}

ReadRecord ReaderProcess::TakeRead(Ticket ticket) {
    return ReaderWire::DecodeRead(takePayload(ticket, Kind::Read));
}

// Sorts the outcomes: take throws for a fault, an Error frame becomes a plain runtime_error with
// the reader's text, and a frame of another kind is a fault. Taking a listing with a ticket from
// RequestRead ends in the last case, and the answer is used up by then.
std::string ReaderProcess::takePayload(Ticket ticket, Kind expected) {
    Answer answer = take(ticket);
    if (answer.frame.kind == Kind::Error) {
        throw std::runtime_error(answer.frame.payload);
    }
    if (answer.frame.kind != expected) {
        throw ReaderFault("the reader process sent a malformed answer for it");
    }
    return std::move(answer.frame.payload);
}

uint64_t ReaderProcess::ProcessesStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

// The mutex is held from numbering to sending, so that tickets, queue and socket agree on the
// order even when several threads ask at once.
ReaderProcess::Ticket ReaderProcess::request(Kind kind, const std::string& file_name, std::string payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    Request request;
    request.ticket = next_ticket_++;
    request.kind = kind;
    request.file_name = file_name;
    request.payload = std::move(payload);
    const Ticket ticket = request.ticket;
    send(std::move(request));
    return ticket;
}

// Never throws for a request that cannot be served: it files a fault under the ticket, and the
// caller gets it from take. A child is started here on demand, for the first request and after
// endProcess has cleared child_.
void ReaderProcess::send(Request request) {
    if (wanted_ != nullptr && !*wanted_) {
        answers_[request.ticket] = Answer{true, "its reading was stopped", {}};
        return;
    }
    const auto faults = faults_.find(request.file_name);
    if (faults != faults_.end() && faults->second >= kMaxFaultsPerFile) {
        answers_[request.ticket] = Answer{
            true,
            "its file was skipped after reading it failed " + std::to_string(faults->second) + " times",
            {}};
        return;
    }
    if (child_ < 0 && !startProcess()) {
        answers_[request.ticket] =
            Answer{true, "no reader process could be started (" + start_error_ + ")", {}};
        return;
    }
    // A failed send means the reader has ended; the request is answered
    // once that end is seen.
    SendAll(socket_, ReaderWire::FrameHeader(request.kind, request.payload.size()) + request.payload);
    // Queued in the order written to the socket, which is what lets take match a frame to the
    // front entry.
    unanswered_.push_back(std::move(request));
}

bool ReaderProcess::startProcess() {
    int sockets[2];
    // Close-on-exec keeps both ends out of other programs this process may start. The copy made on
    // descriptor 0 below does not carry the flag, so the reader keeps it.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        start_error_ = std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Requests and answers on standard input; standard output goes nowhere
    // (standard error stays, for whatever the C library has to say); every
    // other descriptor of this process is closed in the new one.
    posix_spawn_file_actions_adddup2(&actions, sockets[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored in a started program, and so does a blocked one. The reader
    // therefore gets SIGPIPE's default action and an empty mask, whatever the calling thread has
    // set.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn would disregard the mask and the defaults set above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string name = "quarro-fast5-reader";
    std::string argument = ReaderChildArgument();
    char* arguments[] = {name.data(), argument.data(), nullptr};
    // `entries` points into these strings, so they have to live until posix_spawn has returned.
    std::vector<std::string> environment = ReaderEnvironment();
    std::vector<char*> entries;
    for (std::string& entry : environment) {
        entries.push_back(entry.data());
    }
    entries.push_back(nullptr);
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, "/proc/self/exe", &actions, &attributes, arguments, entries.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its copy of the child's end. While it stayed open, recv would not
    // report the end of the stream after the reader had died, and a crash would look like a hang.
    close(sockets[1]);
    if (spawned != 0) {
        close(sockets[0]);
        // posix_spawn returns the error number, so errno is not consulted here.
        start_error_ = std::strerror(spawned);
        return false;
    }
    child_ = child;
    socket_ = sockets[0];
    ++started_;
    return true;
}

// Leaves child_ and socket_ at -1, which makes the next send start a new reader. `status` may be
// null, and is written only if there was a child.
void ReaderProcess::endProcess(int* status) {
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
    if (child_ > 0) {
        int ended = 0;
        // A reader that has ended is reaped as it is; one still running is
        // killed (its requests are given up or sent again).
        pid_t done = 0;
        do {
            done = waitpid(child_, &ended, WNOHANG);
        } while (done < 0 && errno == EINTR);
        // Zero from WNOHANG means that the child still runs. After the kill, the blocking wait is
        // sure to be short.
        if (done == 0) {
            kill(child_, SIGKILL);
            do {
                done = waitpid(child_, &ended, 0);
            } while (done < 0 && errno == EINTR);
        }
        if (status != nullptr) {
            *status = ended;
        }
    }
    child_ = -1;
}

// Runs without the mutex, so it uses only its arguments, the constant timeout and the atomic flag.
// It first fills the 9-byte header, then the payload, whose size the header gives.
ReaderProcess::Received ReaderProcess::receive(int socket, ReaderWire::Frame& frame) {
    const auto timeout = std::chrono::seconds(timeout_seconds_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char header[ReaderWire::kFrameHeaderBytes];
    std::size_t have = 0;
    uint64_t size = 0;
    bool in_payload = false;
    for (;;) {
        if (wanted_ != nullptr && !*wanted_) {
            return Received::Stopped;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return Received::TimedOut;
        }
        // Waits in short slices so that the stop flag is seen soon: with 3000 ms left it polls for
        // 50 ms, with 20 ms left for 20.
        pollfd watch{socket, POLLIN, 0};
        const int polled =
            poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), kPollMilliseconds)));
        if (polled < 0 && errno != EINTR) {
            return Received::Ended;
        }
        if (polled <= 0) {
            continue;
        }
        char* into = in_payload ? frame.payload.data() + have : header + have;
        const std::size_t wanted_bytes = in_payload ? frame.payload.size() - have : sizeof(header) - have;
        const ssize_t got = recv(socket, into, wanted_bytes, 0);
        // Zero bytes means that the other end is closed. An interruption or a false wake-up is no
        // failure and leads to another round.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            return Received::Ended;
        }
        if (got < 0) {
            continue;
        }
        // Progress: a large answer may take long to arrive as a whole.
        deadline = std::chrono::steady_clock::now() + timeout;
        have += static_cast<std::size_t>(got);
        if (!in_payload && have == sizeof(header)) {
            try {
                ReaderWire::ParseFrameHeader(header, frame.kind, size);
            } catch (const std::exception&) {
                return Received::Malformed;
            }
            // The header check has already capped the size, so a garbled length cannot ask for an
            // enormous buffer.
            frame.payload.assign(size, '\0');
            in_payload = true;
            have = 0;
        }
        // Tested right after the header too, so an empty payload completes at once; another recv
        // would wait for bytes that are not coming.
        if (in_payload && have == frame.payload.size()) {
            return Received::Answer;
        }
    }
}

// Waits until the ticket has an answer and removes it, so a second take of the same ticket throws
// logic_error. Of several waiting threads one reads the socket while the others sleep on changed_.
ReaderProcess::Answer ReaderProcess::take(Ticket ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (auto found = answers_.find(ticket); found != answers_.end()) {
            Answer answer = std::move(found->second);
            answers_.erase(found);
            if (answer.fault) {
                throw ReaderFault(answer.fault_text);
            }
            return answer;
        }
        const bool pending = std::any_of(unanswered_.begin(), unanswered_.end(),
                                         [ticket](const Request& r) { return r.ticket == ticket; });
        if (!pending) {
            throw std::logic_error("No such request to the reader process.");
        }
        if (reading_) {
            changed_.wait(lock);
            continue;
        }
        reading_ = true;
        const int socket = socket_;
        lock.unlock();
        ReaderWire::Frame frame;
        const Received received = receive(socket, frame);
        lock.lock();
        reading_ = false;
        if (received == Received::Answer) {
            // The frame answers the oldest request, which need not be this ticket. With 4 and 5
            // under way, a caller waiting for 5 first files the answer to 4, then goes round again
            // for its own.
            Request answered = std::move(unanswered_.front());
            unanswered_.pop_front();
            answers_[answered.ticket] = Answer{false, {}, std::move(frame)};
        } else {
            handleFailure(received);
        }
        // Wakes all waiters: each wants a different ticket, and one of them may have to take over
        // the reading.
        changed_.notify_all();
    }
}

// Blames the request at the front, as the reader was working on it or about to. Say 6, 7 and 8 are
// queued and 6 crashes the reader twice: the first time all three are sent again, the second time
// 6 gets the fault and 7 and 8 go to a third process.
void ReaderProcess::handleFailure(Received why) {
    int status = 0;
    // Has to come before anything is sent again, because send starts a new reader only when child_
    // is negative.
    endProcess(&status);
    if (unanswered_.empty()) {
        return;
    }
    Request culprit = std::move(unanswered_.front());
    unanswered_.pop_front();
    // The queue is emptied first because send appends to it again.
    std::deque<Request> rest = std::move(unanswered_);
    unanswered_.clear();
    if (why == Received::Stopped) {
        answers_[culprit.ticket] = Answer{true, "its reading was stopped", {}};
        for (const Request& request : rest) {
            answers_[request.ticket] = Answer{true, "its reading was stopped", {}};
        }
        return;
    }
    std::string text;
    switch (why) {
    case Received::TimedOut:
        text = "reading it did not finish within " + std::to_string(timeout_seconds_) + " s";
        break;
    case Received::Malformed:
        text = "the reader process sent a malformed answer for it";
        break;
    default:
        text = DescribeEnd(status);
        break;
    }
    // A crash is tried again once, first in a fresh process, so that the
    // verdict is the file's own; a hang is not waited out twice.
    if (why == Received::Ended && !culprit.retried) {
        culprit.retried = true;
        rest.push_front(std::move(culprit));
    } else {
        // Only a final verdict counts, so a crash and its repeat add one, not two.
        ++faults_[culprit.file_name];
        answers_[culprit.ticket] = Answer{true, text, {}};
    }
    for (Request& request : rest) {
        // Goes through all the checks of send, so once a file reaches kMaxFaultsPerFile its queued
        // requests are answered with a fault here.
        send(std::move(request));
    }
}

}  // namespace DataAPI::Fast5
