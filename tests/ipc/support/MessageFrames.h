#pragma once
// Between messages of the code under test and raw frames: the bytes a
// message would put on the wire, and the parse of given bytes.

#include <string>

#include "ipc/Message.h"
#include "ipc/support/FrameBytes.h"

namespace quarro_test::ipc {

// Takes the message's frame, leaving the message empty.
Frame BytesOf(IpcTools::Message& message);
IpcTools::Message Parse(const Frame& bytes);
// The refusal's text, or "(accepted)".
std::string ParseError(const Frame& bytes);

}  // namespace quarro_test::ipc
