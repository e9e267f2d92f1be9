#pragma once
// The client end of the basecall service protocol: one REQ socket to the
// server and one blocking exchange, a request sent and its reply awaited for
// at most four polls of the reply time-out.

#include <cstdint>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "ipc/Message.h"

namespace IpcTools {

class ClientBase {
public:
    // `address` is a port on the local host ("5555") or host and port
    // ("host:5555").
    ClientBase(const std::string& address, std::uint32_t reply_timeout_ms);
    virtual ~ClientBase();

    ClientBase(const ClientBase&) = delete;
    ClientBase& operator=(const ClientBase&) = delete;

    static std::string MakeEndpoint(const std::string& address);

    // Sends `request` (leaving it empty) and moves the reply into `reply`.
    // True when a reply came: a frame that fails to parse becomes a local
    // "bad_reply". False when there was nothing to send, or no reply within
    // the polls; the socket then refuses to send until ResetSocket.
    bool Request(Message& request, Message& reply);

    // A General "bad_reply" with client id 0 carrying the error text.
    virtual void MakeBadReply(const std::string& error, Message& reply);

    // Replaces the socket with a fresh one connected to the same endpoint.
    void ResetSocket();

    // True once the server refused this socket's connection at its
    // handshake (it serves no more connections): no reply will come.
    bool Refused();

    // The ZeroMQ endpoint, "tcp://host:port", for messages about the server.
    const std::string& Endpoint() const { return endpoint_; }

private:
    void OpenSocket();

    // Declared first so that it is destroyed after the socket.
    zmq::context_t context_;
    std::unique_ptr<zmq::socket_t> socket_;
    // The socket's handshake failures, as its monitor reports them;
    // declared after it, so that it closes first.
    std::unique_ptr<zmq::socket_t> monitor_;
    std::uint64_t socketCount_ = 0;
    bool refused_ = false;
    std::string endpoint_;
    std::uint32_t reply_timeout_ms_ = 0;
};

}  // namespace IpcTools
