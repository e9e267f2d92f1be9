/*
 * Checks that a raw read block's payload holds exactly the samples its head announces, then
 * exposes them in place as bytes.
 */
#include "ipc/RawRead1dMessageData.h"

#include <stdexcept>

#include "ipc/FrameLayout.h"
#include "ipc/Message.h"

namespace IpcTools {

RawRead1dMessageData::RawRead1dMessageData(const Message& message)
    : RawRead1dMessageData(
          BufferOf(message, MessageType::RawRead1d, "Type mismatch in RawRead1dMessageData constructor.")) {}

RawRead1dMessageData::RawRead1dMessageData(std::uint8_t* buffer, std::size_t size)
    : RawRead1dMessageData(Buffer{buffer, size}) {}

RawRead1dMessageData::RawRead1dMessageData(Buffer buffer) : ReadMessageData(buffer) {
    // The head fills the first 168 payload bytes, so its room is established before the checks
    // below use it.
    if (DataSize() < Layout::kReadHeadSize) {
        throw std::runtime_error("Not enough size reserved for raw read message type.");
    }
    if (Type() != MessageType::RawRead1d) {
        throw std::runtime_error("Message type mismatch in RawReadMessageData constructor.");
    }
    // Neither missing nor spare bytes pass: 1,000 samples require exactly 2,168. The 64-bit
    // product keeps a huge count from wrapping into a match.
    if (DataSize() != Layout::kReadHeadSize + 2 * std::uint64_t{NumSamples()}) {
        throw std::runtime_error("Incorrect buffer size for raw read message data.");
    }
    CheckReadHead();
    samples_ = Head() + Layout::kReadHeadSize;
}

ByteView RawRead1dMessageData::SampleBytes() const {
    return ByteView(samples_, 2 * std::uint64_t{NumSamples()});
}

}  // namespace IpcTools
