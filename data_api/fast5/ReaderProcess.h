#pragma once
// Reading fast5 files in a separate process. A damaged file can crash or
// hang the HDF5 library itself (its checks of object headers are
// incomplete), or corrupt its memory without crashing at once. So the
// reads of input files are read by a reader process, started afresh from
// this program's executable, which sends each file's list of reads and
// each read (metadata and signal as stored) back; no HDF5 code runs over an
// input file in the asking process, and a fault costs the reader process
// only, which is started again for the next request.
//
// Requests are answered in the order they were made; several may be under
// way at once, so the reader works ahead while earlier answers are used. A
// request whose reading crashes the reader is tried once more, first in a
// fresh process: what is reported for it depends on the file alone, not on
// what was read before it.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "data_api/fast5/ReaderMessages.h"

namespace DataAPI::Fast5 {

// The reader process could not answer: reading crashed or hung it, or the
// reading was stopped. Its text says which, for the file or read asked for.
class ReaderFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ReaderProcess {
public:
    using Ticket = uint64_t;

    // A request may go unanswered for `timeout_seconds` while it is waited
    // for before the reader is taken to hang on it. Once `wanted` (when
    // given) turns false, waits end at once with a fault.
    explicit ReaderProcess(unsigned timeout_seconds, const std::atomic<bool>* wanted = nullptr);
    ~ReaderProcess();
    ReaderProcess(const ReaderProcess&) = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;

    Ticket RequestListing(const std::string& file_name);
    Ticket RequestRead(const std::string& file_name, const std::string& read_id);

    // The answer to a request, taken once, waiting for it when needed.
    // Throws ReaderFault when the reader could not answer, and
    // std::runtime_error with the reader's text for an ordinary error (a
    // missing file, an invalid read).
    ReadListing TakeListing(Ticket ticket);
    ReadRecord TakeRead(Ticket ticket);

    // Reader processes started so far (the first, and one after each fault).
    uint64_t ProcessesStarted() const;

    // A file whose reading faulted this many times has its further requests
    // answered with a fault at once.
    static constexpr unsigned kMaxFaultsPerFile = 3;

private:
    struct Request {
        Ticket ticket = 0;
        ReaderWire::Kind kind = ReaderWire::Kind::ListReads;
        std::string file_name;
        std::string payload;
        bool retried = false;
    };
    struct Answer {
        bool fault = false;
        std::string fault_text;
        ReaderWire::Frame frame;
    };
    enum class Received { Answer, Ended, TimedOut, Stopped, Malformed };

    Ticket request(ReaderWire::Kind kind, const std::string& file_name, std::string payload);
    Answer take(Ticket ticket);
    // The payload of an answer of the `expected` kind.
    std::string takePayload(Ticket ticket, ReaderWire::Kind expected);
    // With the mutex held.
    void send(Request request);
    bool startProcess();
    void endProcess(int* status);
    void handleFailure(Received why);
    Received receive(int socket, ReaderWire::Frame& frame);

    const unsigned timeout_seconds_;
    const std::atomic<bool>* wanted_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Request> unanswered_;
    std::map<Ticket, Answer> answers_;
    std::map<std::string, unsigned> faults_;
    Ticket next_ticket_ = 0;
    bool reading_ = false;
    pid_t child_ = -1;
    int socket_ = -1;
    uint64_t started_ = 0;
    std::string start_error_;
};

}  // namespace DataAPI::Fast5
