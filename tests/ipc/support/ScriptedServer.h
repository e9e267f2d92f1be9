#pragma once
// A REP server on a thread of its own, bound to a free loopback port, that
// answers each request with the next step of a script: a given frame (any
// bytes, valid or not), possibly after a delay, or no answer at all. Every
// request it receives is kept for the test to look at.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "ipc/support/FrameBytes.h"

namespace quarro_test::ipc {

class ScriptedServer {
public:
    struct Step {
        bool answer = true;
        Frame frame;
        std::chrono::milliseconds delay{0};
    };
    static Step Reply(Frame frame, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // No answer until Release() (or the server stops). A REP socket must
    // answer before it can receive again, so the held request is then
    // answered with an empty frame, which goes to a client that has long
    // since replaced its socket.
    static Step Hold();
    // What answers a request once the script is used up.
    using Responder = std::function<Step(const Frame& request)>;

    explicit ScriptedServer(std::vector<Step> script = {}, Responder responder = {});
    ~ScriptedServer();

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // "127.0.0.1:<port>", the form a client is given.
    const std::string& Address() const { return address_; }

    void Push(Step step);
    void Release();
    std::vector<Frame> Requests() const;
    // Waits at most `timeout` for `count` requests; true when they came.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void Serve(zmq::socket_t& socket);
    Step NextStep(const Frame& request);
    // Waits for the step's delay or release; false when the server stops.
    bool WaitToAnswer(const Step& step);

    zmq::context_t context_;
    std::string address_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Step> script_;
    Responder responder_;
    std::vector<Frame> requests_;
    std::size_t releases_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quarro_test::ipc
