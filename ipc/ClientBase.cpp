#include "ipc/ClientBase.h"

#include <chrono>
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
    context_.set(zmq::ctxopt::io_threads, 1);
    context_.set(zmq::ctxopt::max_sockets, kMaxSockets);
    OpenSocket();
}

ClientBase::~ClientBase() = default;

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
    for (int polls = 0; polls < kMaxPolls && !arrived; ++polls) {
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
        MakeBadReply(error.what(), reply);
    }
    return true;
}

void ClientBase::MakeBadReply(const std::string& error, Message& reply) {
    reply = MakeTextMessage(0, Words::kBadReply, error);
}

void ClientBase::ResetSocket() { OpenSocket(); }

void ClientBase::OpenSocket() {
    auto socket = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::req);
    socket_ = std::move(socket);
    socket_->set(zmq::sockopt::linger, 0);
    // A peer cannot make the library allocate more than the largest valid
    // frame: anything longer drops the connection before it is read.
    socket_->set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(kMaxMessageSize));
    socket_->connect(endpoint_);
}

}  // namespace IpcTools
