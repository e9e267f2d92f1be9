#pragma once
// Caps the connections a ZeroMQ socket serves at once. Each frame a peer
// has begun to send costs memory up to the largest request taken, so the
// number of connections, not the requests, bounds what unfinished frames
// can hold. The gate is the context's ZAP handler: every new connection's
// handshake asks it, and it admits the connection while no more than the
// cap are open (counted from the socket's accept and disconnect events,
// read before each answer), and refuses it otherwise with status 400,
// which the peer's library reports as a failed handshake (the service's
// client says the server refused the connection) and which ends that
// connection without a reconnect. Answers go out a short while after the
// question (see Decide), each on its own time, so handshakes wait a little
// but never for one another. Runs on a thread of its own; its two sockets
// are used by that thread alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include <zmq.hpp>

namespace IpcTools {

class ConnectionGate {
public:
    // The ZAP domain a socket must name to be gated.
    static constexpr const char* kDomain = "quarro";

    // Starts the gate over `socket` (not yet bound, with the ZAP domain set
    // by the caller); returns once the gate answers handshakes. Throws
    // zmq::error_t when a step fails.
    ConnectionGate(zmq::context_t& context, zmq::socket_t& socket, std::uint64_t max_connections);
    // Stops the thread; call before the context is shut down.
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Connections open now, and those refused so far (for the log).
    std::uint64_t Open() const { return open_; }
    std::uint64_t Refused() const { return refused_; }

private:
    // A decided handshake whose answer waits until it is due.
    struct Pending {
        std::chrono::steady_clock::time_point due;
        zmq::message_t route;
        zmq::message_t requestId;
        bool admit = false;
    };

    void Loop(zmq::socket_t& handler, zmq::socket_t& events);
    // Counts the socket's accept and disconnect events waiting now.
    void DrainEvents(zmq::socket_t& events);
    // Decides the handshakes asking now; their answers wait in pending_.
    void Decide(zmq::socket_t& handler);
    void SendDue(zmq::socket_t& handler);

    zmq::context_t& context_;
    std::uint64_t max_;
    std::string monitorEndpoint_;
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> open_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::deque<Pending> pending_;  // the gate's thread alone, oldest first
    std::thread thread_;
};

}  // namespace IpcTools
