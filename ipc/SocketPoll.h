#pragma once
// Waiting for input on one ZeroMQ socket, shared by the request client and
// the server's workers.

#include <chrono>

#include <zmq.hpp>

namespace IpcTools {

// True when input arrived within `timeout`; a poll interrupted by a signal
// is repeated and does not count as a time-out.
bool PollForInput(zmq::socket_t& socket, std::chrono::milliseconds timeout);

}  // namespace IpcTools
