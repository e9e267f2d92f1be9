/*
 * Reaches a server on the network at three levels: bare bytes over TCP, libzmq sockets, and a ZMTP
 * 3 client that does its own handshake and framing. The last can announce a frame length that its
 * body does not have, which libzmq would not let a test do. DealerProbe and ZmtpClient put an
 * empty delimiter part before a message and drop the first part of what they receive, so callers
 * deal in the parts behind it. Waiting for replies is bounded by a timeout or deadline, and
 * running out gives an empty optional or false rather than an exception.
 */
#include "ipc/support/FrameProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace quarro_test::ipc {

namespace {

// Flag bits in the first byte of a ZMTP frame: more parts follow, the length takes 8 bytes instead
// of 1, and the frame is a command rather than part of a message.
constexpr std::uint8_t kMore = 0x01;
constexpr std::uint8_t kLong = 0x02;
constexpr std::uint8_t kCommand = 0x04;
constexpr std::size_t kGreetingSize = 64;

// Waits until `fd` has something to read (or is closed); false once
// `deadline` has passed.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    // The time left is worked out afresh on each round, so a poll interrupted by a signal is
    // repeated without extending the wait.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is cut to whole milliseconds, so less than one counts as expired, and a
        // zero timeout returns false without polling.
        if (left.count() <= 0) {
            return false;
        }
        pollfd item{fd, POLLIN, 0};
        // Poll also returns a positive count for a hang-up or an error; the caller's recv then
        // tells which it was.
        if (::poll(&item, 1, static_cast<int>(left.count())) > 0) {
            return true;
        }
    }
}

Frame Greeting() {
    Frame greeting(kGreetingSize, 0);
    greeting[0] = 0xff;
    greeting[9] = 0x7f;
    greeting[10] = 3;  // version 3.0
    greeting[11] = 0;
    std::memcpy(greeting.data() + 12, "NULL", 4);
    // as-server 0 and the filler stay zero
    return greeting;
}

// The NULL mechanism's READY command naming our socket type.
Frame ReadyCommand(const std::string& socket_type) {
    // The body is a name and a property, each behind a length byte, then the value behind a 4-byte
    // big-endian length. For "DEALER" that is 1 + 5 + 1 + 11 + 4 + 6 = 28 bytes.
    Frame body;
    const std::string name = "READY";
    body.push_back(static_cast<std::uint8_t>(name.size()));
    body.insert(body.end(), name.begin(), name.end());
    const std::string property = "Socket-Type";
    body.push_back(static_cast<std::uint8_t>(property.size()));
    body.insert(body.end(), property.begin(), property.end());
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(socket_type.size()));
    const auto* length_bytes = reinterpret_cast<const std::uint8_t*>(&length);
    body.insert(body.end(), length_bytes, length_bytes + 4);
    body.insert(body.end(), socket_type.begin(), socket_type.end());
    return body;
}

Frame AsFrame(const zmq::message_t& message) {
    const auto* data = message.data<std::uint8_t>();
    return Frame(data, data + message.size());
}

// A plain TCP connection to the port on the loopback interface; throws
// std::runtime_error when it cannot be made.
int ConnectToLoopback(const std::string& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The reason is saved before close, which may itself change errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("connect: " + reason);
    }
    return fd;
}

}  // namespace

std::string LoopbackAddress(const std::string& port) { return "127.0.0.1:" + port; }

// Sends the bytes without any ZMTP handshake and closes the connection without reading a reply.
void SendRawBytes(const std::string& port, const std::vector<std::uint8_t>& bytes) {
    const int fd = ConnectToLoopback(port);
    std::size_t written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process. A send may also take fewer bytes than offered, hence
        // the loop.
        const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n <= 0) {
            break;  // the server closed it: what was sent is enough
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

ReqProbe::ReqProbe(const std::string& address) : endpoint_("tcp://" + address) { Open(); }

// Also used to start over after a timeout: a REQ socket may not send again until it has received
// its reply, so the old one is replaced. Linger 0 lets it go without waiting for unsent messages.
void ReqProbe::Open() {
    socket_ = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::req);
    socket_->set(zmq::sockopt::linger, 0);
    socket_->connect(endpoint_);
}

std::optional<Frame> ReqProbe::Request(const Frame& request, std::chrono::milliseconds timeout) {
    socket_->send(zmq::buffer(request), zmq::send_flags::none);
    zmq::pollitem_t item{socket_->handle(), 0, ZMQ_POLLIN, 0};
    // A reply that arrives after the timeout belongs to the discarded socket and cannot be taken
    // for the answer to a later request.
    if (zmq::poll(&item, 1, timeout) <= 0) {
        Open();
        return std::nullopt;
    }
    zmq::message_t reply;
    if (!socket_->recv(reply, zmq::recv_flags::dontwait)) {
        Open();
        return std::nullopt;
    }
    return AsFrame(reply);
}

DealerProbe::DealerProbe(const std::string& address) : socket_(context_, zmq::socket_type::dealer) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.connect("tcp://" + address);
}

void DealerProbe::Send(const std::vector<Frame>& parts) {
    // A DEALER socket does not add the empty delimiter that a REQ socket puts in front, so it is
    // sent here. With no parts it is the whole message and must not announce more.
    socket_.send(zmq::message_t(), parts.empty() ? zmq::send_flags::none : zmq::send_flags::sndmore);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        socket_.send(zmq::buffer(parts[i]),
                     i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

std::optional<std::vector<Frame>> DealerProbe::Receive(std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) <= 0) {
        return std::nullopt;
    }
    std::vector<Frame> parts;
    zmq::message_t part;
    bool delimiter = true;
    do {
        // A blocking receive is enough after the poll, since ZeroMQ delivers the parts of a
        // message together or not at all.
        if (!socket_.recv(part, zmq::recv_flags::none)) {
            return std::nullopt;
        }
        if (!delimiter) {
            parts.push_back(AsFrame(part));
        }
        delimiter = false;
    } while (part.more());
    return parts;
}

// Completes the handshake before returning: greetings first, then READY commands. The destructor
// does not run for a constructor that throws, so the refusals below close fd_ themselves.
ZmtpClient::ZmtpClient(const std::string& port) {
    fd_ = ConnectToLoopback(port);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const Frame greeting = Greeting();
    WriteAll(greeting.data(), greeting.size());
    // One deadline of ten seconds covers both the greeting and the READY command.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Frame theirs(kGreetingSize);
    // Checks the two signature bytes and the major version; the minor version is not compared.
    if (!ReadExactly(theirs.data(), theirs.size(), deadline) || theirs[0] != 0xff || theirs[9] != 0x7f ||
        theirs[10] != 3) {
        ::close(fd_);
        throw std::runtime_error("no ZMTP 3 greeting from the server");
    }
    WriteFrame(kCommand, ReadyCommand("DEALER"));
    const auto ready = ReadFrame(deadline);
    if (!ready || !(ready->first & kCommand)) {
        ::close(fd_);
        throw std::runtime_error("no READY command from the server");
    }
    // A server that turns the connection away sends ERROR instead.
    static constexpr char kReady[] = "\5READY";
    // The size is tested first so that memcmp does not read past a short body. The 6 bytes are the
    // length byte 5 and the five letters.
    if (ready->second.size() < 6 || std::memcmp(ready->second.data(), kReady, 6) != 0) {
        ::close(fd_);
        throw std::runtime_error("the server refused the handshake");
    }
}

ZmtpClient::~ZmtpClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The delimiter goes first, and every frame but the last carries kMore: two parts give the flags
// 1, 1 and 0.
void ZmtpClient::SendMessage(const std::vector<Frame>& parts) {
    WriteFrame(parts.empty() ? 0 : kMore, Frame());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        WriteFrame(i + 1 < parts.size() ? kMore : 0, parts[i]);
    }
}

// Writes the header of a last frame by hand, so the announced length is independent of the body.
// If the body is shorter, the peer is left expecting the rest.
void ZmtpClient::SendAnnouncement(std::uint64_t announced, const Frame& body) {
    WriteFrame(kMore, Frame());
    std::uint8_t header[9];
    header[0] = kLong;
    for (int i = 0; i < 8; ++i) {
        // Big-endian, highest byte first: 300 ends in the bytes 1 and 44.
        header[1 + i] = static_cast<std::uint8_t>(announced >> (8 * (7 - i)));
    }
    WriteAll(header, sizeof header);
    WriteAll(body.data(), body.size());
}

// The timeout covers the whole message, so neither further parts nor skipped commands extend it.
// When it runs out in the middle of a message, the parts read so far are dropped.
std::optional<std::vector<Frame>> ZmtpClient::Receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Frame> parts;
    bool delimiter = true;
    for (;;) {
        auto frame = ReadFrame(deadline);
        if (!frame) {
            return std::nullopt;
        }
        if (frame->first & kCommand) {
            continue;  // heartbeats and the like
        }
        if (!delimiter) {
            parts.push_back(std::move(frame->second));
        }
        delimiter = false;
        if (!(frame->first & kMore)) {
            return parts;
        }
    }
}

// Reads and throws away whatever is still arriving until the connection ends, so messages not yet
// received are lost. A reset counts as closed, just like an orderly end.
bool ZmtpClient::ClosedByPeer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t byte = 0;
    for (;;) {
        if (!WaitReadable(fd_, deadline)) {
            return false;
        }
        const ssize_t got = ::recv(fd_, &byte, 1, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

// Sends until nothing is left, going on from where a partial send stopped. A size of 0 sends
// nothing, which is what an empty frame body needs.
void ZmtpClient::WriteAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("send: " + std::string(std::strerror(errno)));
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

void ZmtpClient::WriteFrame(std::uint8_t flags, const Frame& body) {
    // A length of 255 still fits the short form with its 2-byte header; from 256 on the header
    // takes 9 bytes and sets kLong.
    if (body.size() > 255) {
        std::uint8_t header[9];
        header[0] = flags | kLong;
        const std::uint64_t size = body.size();
        for (int i = 0; i < 8; ++i) {
            header[1 + i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
        }
        WriteAll(header, sizeof header);
    } else {
        const std::uint8_t header[2] = {flags, static_cast<std::uint8_t>(body.size())};
        WriteAll(header, sizeof header);
    }
    WriteAll(body.data(), body.size());
}

// Gives false alike for a passed deadline, a closed connection and an error. Bytes already taken
// from the socket are not put back.
bool ZmtpClient::ReadExactly(std::uint8_t* data, std::size_t size,
                             std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        if (!WaitReadable(fd_, deadline)) {
            return false;
        }
        const ssize_t got = ::recv(fd_, data, size, 0);
        if (got == 0) {
            return false;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Reads flags, length and body under one deadline. The flags are handed back as received, and
// callers test them for kMore and kCommand.
std::optional<std::pair<std::uint8_t, Frame>> ZmtpClient::ReadFrame(
    std::chrono::steady_clock::time_point deadline) {
    std::uint8_t flags = 0;
    if (!ReadExactly(&flags, 1, deadline)) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    if (flags & kLong) {
        std::uint8_t bytes[8];
        if (!ReadExactly(bytes, 8, deadline)) {
            return std::nullopt;
        }
        for (const std::uint8_t byte : bytes) {
            // Builds the big-endian length a byte at a time: 1 and then 44 give 1 x 256 + 44 =
            // 300.
            size = (size << 8) | byte;
        }
    } else {
        std::uint8_t byte = 0;
        if (!ReadExactly(&byte, 1, deadline)) {
            return std::nullopt;
        }
        size = byte;
    }
    // Tested before the body is allocated, so a huge announced length does not turn into a huge
    // allocation. Exactly 2^30 bytes still passes.
    if (size > (std::uint64_t{1} << 30)) {
        return std::nullopt;  // nothing a test server sends
    }
    Frame body(size);
    if (size > 0 && !ReadExactly(body.data(), body.size(), deadline)) {
        return std::nullopt;
    }
    return std::make_pair(flags, std::move(body));
}

}  // namespace quarro_test::ipc
