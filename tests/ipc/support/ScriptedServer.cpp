/*
 * Runs a REP socket on one thread that polls for a request, records it, picks a step for it and
 * waits that step out before it sends the frame. The script, the recorded requests, the release
 * count and the stop flag are shared with the test's threads under one mutex. One condition
 * variable wakes both a server that is waiting to answer and a test that is waiting for requests.
 * The constructor returns only once the port is bound, and the destructor sets the stop flag and
 * joins the thread.
 */
#include "ipc/support/ScriptedServer.h"

#include <future>
#include <iostream>
#include <utility>

namespace quarro_test::ipc {

namespace {

// How often the server looks at its stop flag while no request waits.
constexpr std::chrono::milliseconds kPollInterval(10);

}  // namespace

ScriptedServer::Step ScriptedServer::Reply(Frame frame, std::chrono::milliseconds delay) {
    return Step{true, std::move(frame), delay};
}

ScriptedServer::Step ScriptedServer::Hold() { return Step{false, {}, {}}; }

ScriptedServer::ScriptedServer(std::vector<Step> script, Responder responder)
    : script_(std::make_move_iterator(script.begin()), std::make_move_iterator(script.end())),
      responder_(std::move(responder)) {
    std::promise<std::string> bound;
    std::future<std::string> endpoint = bound.get_future();
    // The socket lives and dies on the server's thread.
    thread_ = std::thread([this, bound = std::move(bound)]() mutable {
        zmq::socket_t socket(context_, zmq::socket_type::rep);
        try {
            // Without this, an unsent reply could keep the context's destructor waiting.
            socket.set(zmq::sockopt::linger, 0);
            socket.bind("tcp://127.0.0.1:*");
            bound.set_value(socket.get(zmq::sockopt::last_endpoint));
        } catch (...) {
            bound.set_exception(std::current_exception());
            return;
        }
        try {
            Serve(socket);
        } catch (const zmq::error_t& error) {
            // The clients of a broken server see silence and fail on it; the
            // reason goes where the test log shows it.
            std::cerr << "ScriptedServer stopped: " << error.what() << "\n";
        }
    });
    try {
        address_ = endpoint.get().substr(std::string("tcp://").size());
    } catch (...) {
        // The destructor does not run when the constructor throws, and destroying a thread that is
        // still joinable ends the process.
        thread_.join();
        throw;
    }
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ScriptedServer::Push(Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(step));
}

void ScriptedServer::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Releases are counted, so one that comes before its held request is kept for it.
        ++releases_;
    }
    changed_.notify_all();
}

std::vector<Frame> ScriptedServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool ScriptedServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void ScriptedServer::Serve(zmq::socket_t& socket) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                return;
            }
        }
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, kPollInterval) == 0) {
            continue;
        }
        zmq::message_t received;
        if (!socket.recv(received, zmq::recv_flags::dontwait)) {
            continue;
        }
        const Frame request(received.data<std::uint8_t>(), received.data<std::uint8_t>() + received.size());
        const Step step = NextStep(request);
        if (!WaitToAnswer(step)) {
            return;
        }
        socket.send(zmq::buffer(step.frame), zmq::send_flags::none);
    }
}

ScriptedServer::Step ScriptedServer::NextStep(const Frame& request) {
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        changed_.notify_all();
        if (!script_.empty()) {
            Step step = std::move(script_.front());
            script_.pop_front();
            return step;
        }
        // The responder is copied so that it runs without the lock and may itself call Push() or
        // Requests().
        responder = responder_;
    }
    return responder ? responder(request) : Hold();
}

bool ScriptedServer::WaitToAnswer(const Step& step) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (step.answer) {
        // Only a stop cuts the delay short; a release does not.
        changed_.wait_for(lock, step.delay, [this] { return stop_; });
    } else {
        changed_.wait(lock, [this] { return stop_ || releases_ > 0; });
        if (!stop_) {
            // Each held request uses up one release: after two calls of Release(), two holds pass
            // and a third waits.
            --releases_;
        }
    }
    return !stop_;
}

}  // namespace quarro_test::ipc
