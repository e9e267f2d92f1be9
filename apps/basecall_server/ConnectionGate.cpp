#include "apps/basecall_server/ConnectionGate.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zmq.h>

#include "common/logger/Log.h"

namespace IpcTools {

namespace {

constexpr char kZapEndpoint[] = "inproc://zeromq.zap.01";
constexpr auto kPollTime = std::chrono::milliseconds(100);
// A refusal is logged for the first one and then once in this many.
constexpr std::uint64_t kRefusalLogEvery = 1000;

// All the parts of the next message; none when the first part is not
// there (with `flags` dontwait, when nothing is waiting).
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
    // Opened once: a server short of descriptors must still count.
    tables_[0].open("/proc/net/tcp");
    tables_[1].open("/proc/net/tcp6");
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false;
    std::exception_ptr failure;
    thread_ = std::thread([&, this] {
        std::optional<zmq::socket_t> handler;
        // The thread's own: the constructor's locals are gone once it sees
        // the flag.
        bool bound = false;
        try {
            handler.emplace(context_, zmq::socket_type::router);
            handler->set(zmq::sockopt::linger, 0);
            handler->bind(kZapEndpoint);
            bound = true;
        } catch (...) {
            failure = std::current_exception();
        }
        {
            // Told under the lock: the constructor's condition variable and
            // flags go as soon as it sees the flag.
            std::lock_guard<std::mutex> lock(mutex);
            started = true;
            ready.notify_one();
        }
        if (bound) {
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
    bool reported = false;
    while (running_) {
        try {
            zmq::pollitem_t items[] = {{handler.handle(), 0, ZMQ_POLLIN, 0}};
            zmq::poll(items, 1, kPollTime);
            if ((items[0].revents & ZMQ_POLLIN) != 0) {
                Decide(handler);
            }
        } catch (const zmq::error_t& error) {
            // The context going down ends the gate. Anything else (a poll
            // cut short by a signal) must not: without the gate every
            // further connection would be let in unasked.
            if (error.num() == ETERM) {
                return;
            }
            if (error.num() != EINTR && !std::exchange(reported, true)) {
                QLOG_ERROR << "The connection gate failed (it goes on): " << error.what();
            }
        }
    }
}

std::optional<std::uint64_t> ConnectionGate::CountOpen() {
    const std::uint32_t port = port_;
    std::uint64_t open = 0;
    for (std::ifstream& table : tables_) {
        // A machine without IPv6 has no second table; the first must be
        // there.
        if (!table.is_open()) {
            if (&table == &tables_[0]) {
                return std::nullopt;
            }
            continue;
        }
        // Read afresh from the start: the kernel lists the connections as
        // they are at each read.
        table.clear();
        table.seekg(0);
        std::string line;
        if (!std::getline(table, line)) {  // the heading
            return std::nullopt;
        }
        while (std::getline(table, line)) {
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
        // This connection is among those open. Connections that cannot be
        // counted are refused: the cap is what bounds their memory.
        const std::optional<std::uint64_t> counted = CountOpen();
        const std::uint64_t open = counted.value_or(max_ + 1);
        const bool admit = open <= max_;
        if (!admit) {
            const std::uint64_t refused = ++refused_;
            if (refused % kRefusalLogEvery == 1) {
                QLOG_WARNING << "Refused a connection: " << open - 1 << " are open, at most " << max_
                             << " are served at once (" << refused << " refused so far).";
            }
        }
        Answer(handler, parts[0], parts[3], admit);
    }
}

void ConnectionGate::Answer(zmq::socket_t& handler, const zmq::message_t& route,
                            const zmq::message_t& requestId, bool admit) {
    const std::string status = admit ? "200" : "400";
    const std::string text = admit ? "OK" : "Too many connections";
    const std::vector<zmq::const_buffer> reply{zmq::buffer(route.data(), route.size()),
                                               zmq::str_buffer(""),
                                               zmq::str_buffer("1.0"),
                                               zmq::buffer(requestId.data(), requestId.size()),
                                               zmq::buffer(status),
                                               zmq::buffer(text),
                                               zmq::str_buffer(""),
                                               zmq::str_buffer("")};
    for (std::size_t i = 0; i < reply.size(); ++i) {
        handler.send(reply[i], i + 1 < reply.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

}  // namespace IpcTools
