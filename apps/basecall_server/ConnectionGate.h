#pragma once
// Caps the connections a ZeroMQ socket serves at once. Each frame a peer
// has begun to send costs memory up to the largest request taken, so the
// number of connections, not the requests, bounds what unfinished frames
// can hold. The gate is the context's ZAP handler: every new connection's
// handshake asks it, and it admits the connection while no more than the
// cap are open (the established TCP connections on the socket's port, as
// the kernel lists them), and refuses it otherwise with status 400, which
// the peer's library reports as a failed handshake (the service's client
// says the server refused the connection) and which ends that connection
// without a reconnect. (The socket's own accept and disconnect events
// would count them too, but sending those stalls the library's IO thread
// now and then under load.) Runs on a thread of its own; its socket is used
// by that thread alone.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <thread>

#include <zmq.hpp>

namespace IpcTools {

class ConnectionGate {
public:
    // The ZAP domain a socket must name to be gated.
    static constexpr const char* kDomain = "quarro";

    // Starts the gate in `context`; returns once it answers handshakes of
    // sockets that name kDomain. Throws zmq::error_t when a step fails.
    ConnectionGate(zmq::context_t& context, std::uint64_t max_connections);
    // Stops the thread; call before the context is shut down.
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // The port whose connections are counted, once the socket is bound.
    void SetPort(std::uint16_t port) { port_ = port; }
    std::uint64_t Refused() const { return refused_; }

private:
    void Loop(zmq::socket_t& handler);
    // Established TCP connections to port_ (in both address families);
    // none when the kernel's tables cannot be read.
    std::optional<std::uint64_t> CountOpen();
    // Answers the handshakes asking now.
    void Decide(zmq::socket_t& handler);
    void Answer(zmq::socket_t& handler, const zmq::message_t& route, const zmq::message_t& requestId,
                bool admit);

    zmq::context_t& context_;
    std::uint64_t max_;
    std::atomic<std::uint32_t> port_{0};
    // The kernel's TCP tables, IPv4 and IPv6; the gate's thread reads them.
    std::ifstream tables_[2];
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> refused_{0};
    std::thread thread_;
};

}  // namespace IpcTools
