/*
 * Copies bytes between messages and plain frames, so a frame a test holds stays valid after the
 * ZeroMQ message it came from is gone.
 */
#include "ipc/support/MessageFrames.h"

#include <stdexcept>

namespace quarro_test::ipc {

Frame BytesOf(IpcTools::Message& message) {
    zmq::message_t frame;
    if (!message.TakeZmqMessage(frame)) {
        throw std::logic_error("The message holds no frame.");
    }
    return Frame(frame.data<std::uint8_t>(), frame.data<std::uint8_t>() + frame.size());
}

IpcTools::Message Parse(const Frame& bytes) {
    return IpcTools::Message(zmq::message_t(bytes.data(), bytes.size()));
}

// Only std::runtime_error counts as a refusal; an exception of another kind passes through to the
// caller.
std::string ParseError(const Frame& bytes) {
    try {
        Parse(bytes);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(accepted)";
}

}  // namespace quarro_test::ipc
