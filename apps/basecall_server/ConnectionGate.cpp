#include "apps/basecall_server/ConnectionGate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <zmq.h>

#include "common/logger/Log.h"

namespace IpcTools {

namespace {

constexpr char kZapEndpoint[] = "inproc://zeromq.zap.01";
constexpr auto kPollTime = std::chrono::milliseconds(100);
constexpr auto kReplyDelay = std::chrono::milliseconds(25);
// A refusal is logged for the first one and then once in this many.
constexpr std::uint64_t kRefusalLogEvery = 1000;

// All the parts of the next message, waiting at most `wait`.
std::optional<std::vector<zmq::message_t>> ReceiveAll(zmq::socket_t& socket, zmq::recv_flags flags) {
    std::vector<zmq::message_t> parts;
    do {
        zmq::message_t part;
        if (!socket.recv(part, parts.empty() ? flags : zmq::recv_flags::none)) {
            return std::nullopt;
        }
        parts.push_back(std::move(part));
    } while (parts.back().more());
    return parts;
}

}  // namespace

ConnectionGate::ConnectionGate(zmq::context_t& context, std::uint64_t max_connections)
    : context_(context), max_(max_connections) {
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false;
    std::exception_ptr failure;
    thread_ = std::thread([&, this] {
        std::optional<zmq::socket_t> handler;
        try {
            handler.emplace(context_, zmq::socket_type::router);
            handler->set(zmq::sockopt::linger, 0);
            handler->bind(kZapEndpoint);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            started = true;
        }
        ready.notify_one();
        if (!failure) {
            Loop(*handler);
        }
    });
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [&] { return started; });
    if (failure) {
        lock.unlock();
        thread_.join();
        std::rethrow_exception(failure);
    }
}

ConnectionGate::~ConnectionGate() {
    running_ = false;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ConnectionGate::Loop(zmq::socket_t& handler) {
    try {
        while (running_) {
            // Until the next answer is due, at most a poll time.
            auto wait = kPollTime;
            if (!pending_.empty()) {
                const auto due = pending_.front().due - std::chrono::steady_clock::now();
                wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(due),
                                  std::chrono::milliseconds(0), kPollTime);
            }
            zmq::pollitem_t items[] = {{handler.handle(), 0, ZMQ_POLLIN, 0}};
            zmq::poll(items, 1, wait);
            if ((items[0].revents & ZMQ_POLLIN) != 0) {
                Decide(handler);
            }
            SendDue(handler);
        }
    } catch (const zmq::error_t& error) {
        // The context going down ends the gate; anything else leaves every
        // further handshake unanswered, so it is said.
        if (error.num() != ETERM) {
            QLOG_ERROR << "The connection gate stopped: " << error.what();
        }
    }
}

std::uint64_t ConnectionGate::CountOpen() const {
    const std::uint32_t port = port_;
    std::uint64_t open = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // "sl local_address rem_address st ...": the local address ends
            // in ":PORT" in hexadecimal, state 01 is established.
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            std::string remote;
            std::string state;
            fields >> slot >> local >> remote >> state;
            const std::size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != "01") {
                continue;
            }
            open += std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port ? 1 : 0;
        }
    }
    return open;
}

void ConnectionGate::Decide(zmq::socket_t& handler) {
    while (auto request = ReceiveAll(handler, zmq::recv_flags::dontwait)) {
        // Routing id, empty delimiter, then version, request id, domain,
        // address, identity, mechanism (and credentials).
        auto& parts = *request;
        if (parts.size() < 8 || parts[1].size() != 0 || parts[2].to_string() != "1.0") {
            continue;  // not a handshake's question: nobody waits for it
        }
        // This connection is among those open.
        const std::uint64_t open = CountOpen();
        const bool admit = open <= max_;
        if (!admit) {
            const std::uint64_t refused = ++refused_;
            if (refused % kRefusalLogEvery == 1) {
                QLOG_WARNING << "Refused a connection: " << open - 1 << " are open, at most " << max_
                             << " are served at once (" << refused << " refused so far).";
            }
        }
        // The library reads the answer once right after asking, and again
        // when the answer's arrival wakes it; an answer that lands in
        // between is read twice, which it takes for a protocol error that
        // drops the connection (with a client's first request). Answering
        // a while later keeps it out of the first read.
        pending_.push_back(Pending{std::chrono::steady_clock::now() + kReplyDelay, std::move(parts[0]),
                                   std::move(parts[3]), admit});
    }
}

void ConnectionGate::SendDue(zmq::socket_t& handler) {
    const auto now = std::chrono::steady_clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
        Pending& answer = pending_.front();
        const std::string status = answer.admit ? "200" : "400";
        const std::string text = answer.admit ? "OK" : "Too many connections";
        const std::vector<zmq::const_buffer> reply{
            zmq::buffer(answer.route.data(), answer.route.size()),
            zmq::str_buffer(""),
            zmq::str_buffer("1.0"),
            zmq::buffer(answer.requestId.data(), answer.requestId.size()),
            zmq::buffer(status),
            zmq::buffer(text),
            zmq::str_buffer(""),
            zmq::str_buffer("")};
        for (std::size_t i = 0; i < reply.size(); ++i) {
            handler.send(reply[i], i + 1 < reply.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
        pending_.pop_front();
    }
}

}  // namespace IpcTools
