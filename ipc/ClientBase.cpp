/*
 * Carries one request and its reply at a time over a ZeroMQ REQ socket. OpenSocket pairs that
 * socket with a monitor that reports failed authentication, and Request checks it through Refused
 * to stop waiting early. A REQ socket must receive before it may send again, so once a sent
 * request has gone unanswered, ResetSocket has to come before the next Request.
 */
#include "ipc/ClientBase.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "ipc/ServicePayloads.h"
#include "ipc/ServiceWords.h"
#include "ipc/SocketPoll.h"

namespace IpcTools {

namespace {

constexpr int kMaxPolls = 4;
constexpr int kMaxSockets = 1024;

}  // namespace

ClientBase::ClientBase(const std::string& address, std::uint32_t reply_timeout_ms)
    : endpoint_(MakeEndpoint(address)), reply_timeout_ms_(reply_timeout_ms) {
    // Set before the first socket is made, since the I/O thread count has no effect afterwards.
    context_.set(zmq::ctxopt::io_threads, 1);
    context_.set(zmq::ctxopt::max_sockets, kMaxSockets);
    OpenSocket();
}

ClientBase::~ClientBase() = default;

// An address without a colon is taken as a port on this machine. The scheme is added here, so the
// address must come without one.
std::string ClientBase::MakeEndpoint(const std::string& address) {
    if (address.find(':') == std::string::npos) {
        return "tcp://localhost:" + address;
    }
    return "tcp://" + address;
}

bool ClientBase::Request(Message& request, Message& reply) {
    if (request.Empty()) {
        return false;
    }
    zmq::message_t outgoing;
    if (!request.TakeZmqMessage(outgoing)) {
        return false;
    }
    if (!socket_->send(outgoing, zmq::send_flags::none)) {
        throw std::runtime_error("Client zmq_msg_send failed with EAGAIN");
    }

    const std::chrono::milliseconds timeout(reply_timeout_ms_);
    bool arrived = false;
    // With a time-out of 1000 ms this waits up to 4 s; a refusal is noticed only between polls.
    for (int polls = 0; polls < kMaxPolls && !arrived && !Refused(); ++polls) {
        arrived = PollForInput(*socket_, timeout);
    }
    if (!arrived) {
        return false;
    }

    zmq::message_t incoming;
    if (!socket_->recv(incoming, zmq::recv_flags::dontwait)) {
        throw std::runtime_error("Client zmq_msg_recv failed with EAGAIN");
    }
    try {
        reply = Message(std::move(incoming));
    } catch (const std::exception& error) {
        // A malformed frame still counts as a reply, so true does not mean a usable answer: the
        // caller has to look for the bad-reply word.
        MakeBadReply(error.what(), reply);
    }
    return true;
}

void ClientBase::MakeBadReply(const std::string& error, Message& reply) {
    reply = MakeTextMessage(0, Words::kBadReply, error);
}

void ClientBase::ResetSocket() { OpenSocket(); }

bool ClientBase::Refused() {
    while (!refused_ && monitor_) {
        zmq::message_t event;
        if (!monitor_->recv(event, zmq::recv_flags::dontwait)) {
            break;
        }
        // An event is its number and value, then the endpoint.
        if (event.more()) {
            // The frames of one message arrive together, so this receive does not have to wait.
            zmq::message_t address;
            (void)monitor_->recv(address, zmq::recv_flags::none);
        }
        std::uint16_t number = 0;
        if (event.size() >= sizeof number) {
            std::memcpy(&number, event.data(), sizeof number);
        }
        refused_ = number == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
    }
    return refused_;
}

void ClientBase::OpenSocket() {
    monitor_.reset();
    refused_ = false;
    auto socket = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::req);
    socket_ = std::move(socket);
    // Each socket's monitor under a name of its own: the old one may still
    // be bound while its socket closes.
    const std::string monitored = "inproc://client-monitor-" + std::to_string(++socketCount_);
    // Started before connect so that no handshake failure is missed. If it fails, Refused stays
    // false and Request waits out its polls.
    if (zmq_socket_monitor(socket_->handle(), monitored.c_str(), ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) == 0) {
        monitor_ = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::pair);
        monitor_->set(zmq::sockopt::linger, 0);
        monitor_->connect(monitored);
    }
    // Unsent requests are dropped at close, so closing cannot hang on an absent server.
    socket_->set(zmq::sockopt::linger, 0);
    // A peer cannot make the library allocate more than the largest valid
    // frame: anything longer drops the connection before it is read.
    socket_->set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(kMaxMessageSize));
    socket_->connect(endpoint_);
}

}  // namespace IpcTools
