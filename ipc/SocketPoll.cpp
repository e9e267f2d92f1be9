/*
 * Polls one socket and reports whether it is readable, starting again with the full timeout after
 * EINTR and passing other ZeroMQ errors to the caller.
 */
#include "ipc/SocketPoll.h"

#include <cerrno>

namespace IpcTools {

bool PollForInput(zmq::socket_t& socket, std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    for (;;) {
        try {
            return zmq::poll(&item, 1, timeout) > 0 && (item.revents & ZMQ_POLLIN) != 0;
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                throw;
            }
        }
    }
}

}  // namespace IpcTools
