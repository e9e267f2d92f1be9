#include "apps/basecall_server/ServerBase.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/TimeUtils.h"
#include "common/logger/Log.h"
#include "ipc/ServicePayloads.h"
#include "ipc/ServiceWords.h"
#include "ipc/SocketPoll.h"

namespace IpcTools {

namespace {

constexpr int kIoThreads = 1;
// Complete requests a pipe holds: between a connection and the front end,
// and on each side of the back end's pipe to a worker.
constexpr int kPipeMessages = 2;
constexpr int kMaxSockets = 1024;
constexpr char kBackendEndpoint[] = "inproc://workers";
constexpr std::uint32_t kMinPollMs = 100;
constexpr std::uint64_t kSamplePeriodMs = 5000;
// Lets the proxy forward the last replies before the context goes down;
// on a loaded machine its thread may not run for a good while.
constexpr auto kShutdownGrace = std::chrono::milliseconds(250);
// How long closing waits for replies already handed to the front end
// (the answer to "terminate"); clients that are gone cost no more.
constexpr int kFrontendLingerMs = 200;

bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::uint64_t NowMs() { return static_cast<std::uint64_t>(Common::GetSteadyTimeMs()); }

}  // namespace

ServerBase::Endpoint ServerBase::MakeEndpoint(const std::string& port) {
    if (port.empty() || port == "auto") {
        return {"tcp://127.0.0.1:*", false};
    }
    const std::size_t colon = port.rfind(':');
    if (colon == std::string::npos) {
        return {"tcp://127.0.0.1:" + port, false};
    }
    const std::string host = port.substr(0, colon);
    const std::string number = port.substr(colon + 1);
    // ZeroMQ binds interfaces and addresses, not host names: "localhost"
    // is the IPv4 loopback address.
    if (host == "localhost") {
        return {"tcp://127.0.0.1:" + number, false, false};
    }
    // A bracketed host is an IPv6 address, which the socket must be told of.
    const bool ipv6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    return {"tcp://" + port, !IsLoopbackHost(host), ipv6};
}

ServerBase::ServerBase(const std::string& port, std::uint64_t num_workers, std::uint32_t timeout,
                       std::uint64_t max_request_size, std::uint64_t max_connections)
    : context_(), frontend_(), backend_(), port_(port), timeout_(timeout), numWorkers_(num_workers) {
    context_.set(zmq::ctxopt::io_threads, kIoThreads);
    context_.set(zmq::ctxopt::max_sockets, kMaxSockets);
    frontend_ = zmq::socket_t(context_, zmq::socket_type::router);
    backend_ = zmq::socket_t(context_, zmq::socket_type::dealer);
    frontend_.set(zmq::sockopt::linger, kFrontendLingerMs);
    // A connection holds at most two complete requests in its pipe (and
    // one frame in its decoder); a peer that sends more before reading
    // waits in TCP, not in the server's memory. The back end's pipe to each
    // worker holds as few, so that nothing piles up there while the workers
    // are busy. (A mark of one message stalls the library's flow control
    // for a peer that sends several requests at once; two does not.)
    frontend_.set(zmq::sockopt::rcvhwm, kPipeMessages);
    backend_.set(zmq::sockopt::sndhwm, kPipeMessages);
    frontend_.set(zmq::sockopt::zap_domain, ConnectionGate::kDomain);
    gate_ = std::make_unique<ConnectionGate>(context_, max_connections);
    // A peer cannot make the library allocate more than the largest request
    // the service takes: a longer frame drops its connection before it is
    // read.
    frontend_.set(zmq::sockopt::maxmsgsize,
                  static_cast<std::int64_t>(std::min<std::uint64_t>(max_request_size, kMaxMessageSize)));
    const Endpoint endpoint = MakeEndpoint(port);
    frontend_.set(zmq::sockopt::ipv6, endpoint.ipv6);
    frontend_.bind(endpoint.address);
    const std::string bound = frontend_.get(zmq::sockopt::last_endpoint);
    port_ = bound.substr(bound.rfind(':') + 1);
    gate_->SetPort(static_cast<std::uint16_t>(std::stoul(port_)));
    backend_.bind(kBackendEndpoint);
    if (endpoint.exposed) {
        QLOG_WARNING << "The basecall service listens on " << Common::logging::EscapeForLog(bound)
                     << ", which other hosts may reach: it has no authentication, so anyone who can "
                        "connect can use it and stop it.";
    }
    state_ = Bound;
    failure_.Reset();
}

ServerBase::~ServerBase() {
    StopAndWait();
    // Run closed them when it ran; the context's own destructor terminates
    // it once every socket is closed.
    CloseProxySockets();
}

void ServerBase::StopAndWait() {
    Stop();
    std::unique_lock<std::mutex> lock(runMutex_);
    if (runStarted_) {
        runEnded_.wait(lock, [this] { return runFinished_; });
    }
}

void ServerBase::MakeBadRequest(const std::string& error, Message& reply) {
    reply = MakeTextMessage(0, Words::kBadRequest, error);
}

void ServerBase::Run() {
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        if (runStarted_) {
            throw std::runtime_error("The basecall service can be run only once.");
        }
        runStarted_ = true;
        if (stopRequested_) {
            // Stopped before it started: nothing to serve.
            CloseProxySockets();
            state_ = Finished;
            runFinished_ = true;
            runEnded_.notify_all();
            return;
        }
        // Under the lock, so that a Stop cannot fall between test and start.
        running_ = true;
        state_ = Running;
    }
    try {
        if (numWorkers_ == 0) {
            // Nothing would ever end the proxy.
            throw std::runtime_error("Could not start worker thread 0");
        }
        workers_.Resize(numWorkers_);
        for (std::uint64_t i = 0; i < numWorkers_; ++i) {
            ++activeWorkers_;
            int slot = -1;
            try {
                slot = workers_.AssignJob([this, i] { return WorkerLoop(i); }, static_cast<int>(i));
            } catch (...) {
                --activeWorkers_;
                throw;
            }
            if (slot < 0) {
                --activeWorkers_;
                throw std::runtime_error("Could not start worker thread " + std::to_string(i));
            }
        }
    } catch (const std::exception& error) {
        // The workers that did start leave at once; without any, nothing would
        // end the (not yet running) proxy, so it is never entered.
        running_ = false;
        workers_.WaitAll();
        CloseProxySockets();
        MarkRunEnded();
        throw std::runtime_error(std::string("Error starting server threads: ") + error.what());
    }
    try {
        zmq::proxy(frontend_, backend_);
    } catch (const zmq::error_t&) {
        // The context was shut down: the service is over.
    }
    running_ = false;
    workers_.WaitAll();
    CloseProxySockets();
    MarkRunEnded();
}

void ServerBase::MarkRunEnded() {
    std::lock_guard<std::mutex> lock(runMutex_);
    state_ = Finished;
    runFinished_ = true;
    runEnded_.notify_all();
}

void ServerBase::Stop() {
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        stopRequested_ = true;
    }
    running_ = false;
}

void ServerBase::WaitAndRethrow() {
    {
        std::unique_lock<std::mutex> lock(runMutex_);
        if (runStarted_) {
            runEnded_.wait(lock, [this] { return runFinished_; });
        }
    }
    failure_.RethrowOnce();
}

void ServerBase::CloseProxySockets() {
    if (backend_) {
        backend_.close();
    }
    if (frontend_) {
        frontend_.close();
    }
}

int ServerBase::WorkerLoop(std::uint64_t index) {
    try {
        zmq::socket_t socket(context_, zmq::socket_type::rep);
        socket.set(zmq::sockopt::rcvhwm, kPipeMessages);

        try {
            socket.connect(kBackendEndpoint);
            std::uint64_t last_ms = NowMs();
            std::uint64_t last_received = 0;
            std::uint64_t last_returned = 0;
            if (index == 0) {
                recentReadsReceived.Set(0);
                recentReadsReturned.Set(0);
            }
            // The product and the comparison in 32 bits, as the setting is kept.
            const std::uint32_t poll_ms = std::max<std::uint32_t>(kMinPollMs, timeout_ * 1000u);
            while (running_) {
                if (failure_.Failed()) {
                    break;
                }
                const bool waiting = PollForInput(socket, std::chrono::milliseconds(poll_ms));
                if (index == 0) {
                    SampleCounters(last_ms, last_received, last_returned);
                    Housekeeping();
                }
                if (waiting) {
                    zmq::message_t frame;
                    // A message without the empty delimiter frame (or any
                    // other envelope the REP socket cannot answer) wakes the
                    // poll and is then discarded by the socket itself: there
                    // is nothing to serve, and nothing to answer it with.
                    if (!socket.recv(frame, zmq::recv_flags::dontwait)) {
                        continue;
                    }
                    if (!Serve(socket, frame)) {
                        running_ = false;
                    }
                } else if (timeout_ > 0) {
                    state_ = TimedOut;
                    std::cerr << "A worker thread timed out on polling!" << std::endl;
                    throw std::runtime_error("A worker thread timed out on polling.");
                }
            }
        } catch (const zmq::error_t& error) {
            // A context shut down under a worker that already saw the end of
            // service is no failure.
            if (error.num() != ETERM || running_) {
                throw;
            }
        }
    } catch (const std::exception& error) {
        StoreFailure(std::string("Exception thrown in ServerBase worker thread: ") + error.what());
    } catch (...) {
        StoreFailure("Unknown exception thrown in ServerBase worker thread.");
    }
    WorkerLeft();
    return 0;
}

bool ServerBase::Serve(zmq::socket_t& socket, zmq::message_t& frame) {
    Message reply;
    bool keep_running = true;
    if (frame.more()) {
        // A REP socket answers a request only once all of it has been taken.
        zmq::message_t part;
        do {
            if (!socket.recv(part, zmq::recv_flags::none)) {
                throw std::runtime_error("Server zmq_msg_recv failed with EAGAIN");
            }
        } while (part.more());
        MakeBadRequest("Multipart request messages are not supported.", reply);
    } else {
        std::unique_ptr<Message> request;
        try {
            request = std::make_unique<Message>(std::move(frame));
        } catch (const std::exception& error) {
            MakeBadRequest(error.what(), reply);
        }
        if (request) {
            keep_running = HandleRequest(*request, reply);
        }
    }
    zmq::message_t outgoing;
    reply.TakeZmqMessage(outgoing);  // a reply left empty goes out as an empty frame
    if (!socket.send(outgoing, zmq::send_flags::none)) {
        throw std::runtime_error("Server zmq_msg_send failed with EAGAIN");
    }
    return keep_running;
}

void ServerBase::SampleCounters(std::uint64_t& last_ms, std::uint64_t& last_received,
                                std::uint64_t& last_returned) {
    const std::uint64_t now = NowMs();
    if (now - last_ms <= kSamplePeriodMs) {
        return;
    }
    const std::uint64_t received = readsReceived.Get();
    const std::uint64_t returned = readsReturned.Get();
    recentReadsReceived.Set(received - last_received);
    recentReadsReturned.Set(returned - last_returned);
    last_received = received;
    last_returned = returned;
    last_ms = now;
}

void ServerBase::StoreFailure(const std::string& text) {
    // The first worker's failure is the one the service reports; the others
    // mostly follow from it, but each is still printed as it happens.
    failure_.Store(text);
    running_ = false;
    std::cerr << text << std::endl;
}

void ServerBase::WorkerLeft() {
    if (--activeWorkers_ == 0) {
        std::this_thread::sleep_for(kShutdownGrace);
        context_.shutdown();
    }
}

}  // namespace IpcTools
