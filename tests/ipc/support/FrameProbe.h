#pragma once
// Clients that put raw frames on a basecall server's port: a REQ and a
// DEALER socket that send any bytes as one request, and a TCP client that
// speaks ZMTP 3.0 (NULL mechanism) itself, for what no ZeroMQ socket
// sends: multipart requests and frames that announce more bytes than
// ever arrive.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "ipc/support/FrameBytes.h"

namespace quarro_test::ipc {

// "127.0.0.1:<port>" for a port text.
std::string LoopbackAddress(const std::string& port);

// Connects over plain TCP, writes `bytes` (no greeting, no framing) and
// closes; throws std::runtime_error when it cannot connect.
void SendRawBytes(const std::string& port, const std::vector<std::uint8_t>& bytes);

// A REQ socket: one request frame, then its reply.
class ReqProbe {
public:
    explicit ReqProbe(const std::string& address);
    // The reply frame; none within `timeout` (the socket is then replaced,
    // so the probe stays usable).
    std::optional<Frame> Request(const Frame& request,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void Open();

    zmq::context_t context_;
    std::string endpoint_;
    std::unique_ptr<zmq::socket_t> socket_;
};

// A DEALER socket speaking to a REP server: each request goes out behind
// the empty delimiter frame, possibly as several parts.
class DealerProbe {
public:
    explicit DealerProbe(const std::string& address);
    void Send(const std::vector<Frame>& parts);
    // The parts of the next reply after its delimiter; none within `timeout`.
    std::optional<std::vector<Frame>> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

// ZMTP 3.0 over a plain TCP connection, as a DEALER peer.
class ZmtpClient {
public:
    // Connects and completes the greeting and the NULL handshake; throws
    // std::runtime_error when the server does not.
    explicit ZmtpClient(const std::string& port);
    ~ZmtpClient();
    ZmtpClient(const ZmtpClient&) = delete;
    ZmtpClient& operator=(const ZmtpClient&) = delete;

    // One message: the empty delimiter, then the parts (all but the last
    // flagged MORE).
    void SendMessage(const std::vector<Frame>& parts);
    // The delimiter, then a frame header announcing `announced` bytes (long
    // form) followed by only `body` of them.
    void SendAnnouncement(std::uint64_t announced, const Frame& body);
    // The parts of the next message after its delimiter; none within
    // `timeout` or when the connection closed.
    std::optional<std::vector<Frame>> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closes the connection within `timeout`.
    bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void WriteAll(const std::uint8_t* data, std::size_t size);
    void WriteFrame(std::uint8_t flags, const Frame& body);
    // False on time-out or end of stream.
    bool ReadExactly(std::uint8_t* data, std::size_t size, std::chrono::steady_clock::time_point deadline);
    // One frame: flags and body; none on time-out or end of stream.
    std::optional<std::pair<std::uint8_t, Frame>> ReadFrame(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
};

}  // namespace quarro_test::ipc
