#pragma once
// The ZeroMQ side of the basecall server: a ROUTER front end on TCP, a
// DEALER back end on "inproc://workers", the proxy between them (run by
// Run on the server's IO thread) and a pool of request workers, each with
// a REP socket, that turn every request frame into a Message, hand it to
// HandleRequest and send exactly one reply frame back. Knows nothing of
// basecalling.
//
// End of service: once `running` drops (a handler asked to stop, Stop, or
// a worker failed) the workers leave their loops within one poll time; the
// last one to close its socket shuts the context down, which ends the
// proxy; Run, on the IO thread alone, then waits for the workers and
// closes the front and back end. No socket is ever used by two threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <zmq.hpp>

#include "apps/basecall_server/ConnectionGate.h"
#include "common/FailureLatch.h"
#include "common/WorkerPool.h"
#include "ipc/Message.h"

namespace IpcTools {

class ServerBase {
public:
    enum State : std::int32_t { Created = 0, Bound = 1, Running = 2, Finished = 3, TimedOut = 4 };

    // The endpoint the front end binds for a port text: the loopback
    // interface for "auto" or an empty text (any free port) and for a bare
    // port; "host:port" binds that interface ("localhost" the IPv4 loopback
    // address, a bracketed host such as "[::1]" an IPv6 address). `exposed`
    // tells whether the interface is reachable from other hosts.
    struct Endpoint {
        std::string address;
        bool exposed = false;
        bool ipv6 = false;
    };
    static Endpoint MakeEndpoint(const std::string& port);

    // Creates the context and binds both sockets; throws zmq::error_t when
    // ZeroMQ refuses a step (a port in use, a bad port text), with nothing
    // left bound. `timeout` is a worker's idle limit in seconds, 0 for none.
    // A peer that sends a frame longer than `max_request_size` bytes (at
    // most the protocol's kMaxMessageSize) is disconnected before the frame
    // is read, so an unfinished frame costs no more than that; at most
    // `max_connections` connections are served at once (a further one is
    // refused at its handshake), and each holds at most three requests
    // (one being received, two waiting for the proxy), so requests in the
    // library's hands take at most
    // UnfinishedBytes(max_connections, num_workers, max_request_size).
    ServerBase(const std::string& port, std::uint64_t num_workers, std::uint32_t timeout,
               std::uint64_t max_request_size = kMaxMessageSize,
               std::uint64_t max_connections = kDefaultMaxConnections);
    ServerBase(const ServerBase&) = delete;
    ServerBase& operator=(const ServerBase&) = delete;
    virtual ~ServerBase();

    static constexpr std::uint64_t kDefaultMaxConnections = 64;
    // The most that requests received but not yet handed to HandleRequest
    // can hold: three per connection, one in the proxy, and five per
    // worker (four in the back end's pipe to it, one being served).
    static std::uint64_t UnfinishedBytes(std::uint64_t max_connections, std::uint64_t num_workers,
                                         std::uint64_t max_request_size) {
        return (3 * max_connections + 5 * num_workers + 1) * max_request_size;
    }

    // Answers one request; false asks the service to stop after this reply.
    virtual bool HandleRequest(const Message& request, Message& reply) = 0;
    // A General "bad_request" with client id 0 carrying `error` and a NUL.
    virtual void MakeBadRequest(const std::string& error, Message& reply);
    // Called by request worker 0 between requests, at least once a poll
    // time (100 ms) while the service runs, for work of the handler's own
    // that is due by the clock. An exception stops the service like one
    // from HandleRequest.
    virtual void Housekeeping() {}

    // Starts the workers and runs the proxy until the service ends; blocks.
    // Called once, on the IO thread. Throws "Error starting server threads: "
    // and the reason when the workers cannot be started (the service is then
    // over).
    void Run();
    // Ends the service; returns at once (Run finishes within a poll time).
    void Stop();
    // Waits until Run has ended (when it was started), then throws the
    // first stored worker failure, if any, once.
    void WaitAndRethrow();

    // The decimal port number the front end is bound to.
    const std::string& Port() const { return port_; }
    State GetState() const { return static_cast<State>(state_.load()); }
    bool Failed() const { return failure_.Failed(); }

protected:
    // Stop, then waits until Run has ended (when it was started). Derived
    // destructors call it first, so no request worker is left using their
    // members.
    void StopAndWait();

    // The four read counters, each under a mutex of its own.
    class Counter {
    public:
        void Add(std::uint64_t n) {
            std::lock_guard<std::mutex> lock(mutex_);
            value_ += n;
        }
        void Set(std::uint64_t n) {
            std::lock_guard<std::mutex> lock(mutex_);
            value_ = n;
        }
        std::uint64_t Get() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return value_;
        }

    private:
        mutable std::mutex mutex_;
        std::uint64_t value_ = 0;
    };

    Counter readsReceived;
    Counter readsReturned;
    Counter recentReadsReceived;
    Counter recentReadsReturned;

private:
    int WorkerLoop(std::uint64_t index);
    // One received request (first frame given) and its reply; false when
    // the handler asked to stop.
    bool Serve(zmq::socket_t& socket, zmq::message_t& frame);
    void SampleCounters(std::uint64_t& last_ms, std::uint64_t& last_received, std::uint64_t& last_returned);
    void StoreFailure(const std::string& text);
    // Called by every worker as it leaves; the last one ends the proxy.
    void WorkerLeft();
    void CloseProxySockets();
    void MarkRunEnded();

    zmq::context_t context_;
    // Before the front end, which it watches: destroyed after it.
    std::unique_ptr<ConnectionGate> gate_;
    zmq::socket_t frontend_;
    zmq::socket_t backend_;
    std::string port_;
    std::uint32_t timeout_;
    std::atomic<std::int32_t> state_{Created};
    std::atomic<bool> running_{false};
    Common::FailureLatch failure_;
    Common::WorkerPool workers_;  // used by the IO thread only
    std::uint64_t numWorkers_;
    std::atomic<std::uint64_t> activeWorkers_{0};

    // Where Run stands, for Stop, WaitAndRethrow and the destructor.
    std::mutex runMutex_;
    std::condition_variable runEnded_;
    bool runStarted_ = false;
    bool runFinished_ = false;
    bool stopRequested_ = false;
};

}  // namespace IpcTools
