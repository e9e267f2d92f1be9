/*
 * Checks message headers and gives typed access to the fields. Each view constructor ends in one
 * taking a Buffer, whose base part runs ValidateHeader before the derived class tests its own type
 * and payload rule, so a view that fails a check is never created. Views made from a Message first
 * pass BufferOf, which refuses an empty message or one of another kind. The getters copy fields
 * out of the shared buffer on each call and cache nothing.
 */
#include "ipc/MessageData.h"

#include <cstring>
#include <stdexcept>

#include "ipc/FrameLayout.h"
#include "ipc/Message.h"

namespace IpcTools {

namespace {

// The header checks, in the order in which they are reported.
void ValidateHeader(const std::uint8_t* buffer, std::size_t size) {
    // Has to come first, because the loads below reach up to byte 83.
    if (buffer == nullptr || size < kHeaderSize) {
        throw std::runtime_error("Message buffer of " + std::to_string(size) +
                                 " bytes is shorter than a message header.");
    }
    // Bounding the size here also keeps the sum with the header size below from wrapping, even
    // where size_t has 32 bits.
    const auto data_size = LoadField<std::uint32_t>(buffer + Layout::kDataSize);
    if (data_size > kMaxDataSize) {
        throw std::runtime_error("Excessively large buffer size of " + std::to_string(data_size) +
                                 " indicated. This is probably a garbage value.");
    }
    const auto version = LoadField<std::uint32_t>(buffer + Layout::kProtocolVersion);
    if (version != kProtocolVersion) {
        throw std::runtime_error("Message with protocol " + std::to_string(version) + " received, but " +
                                 std::to_string(kProtocolVersion) + " expected.");
    }
    const auto total_size = LoadField<std::uint32_t>(buffer + Layout::kTotalSize);
    // A payload of 2,000 bytes must be announced as a total of 2,084; the next check then holds
    // that total against the real buffer length.
    if (total_size != data_size + kHeaderSize) {
        throw std::runtime_error("Message data buffer is incorrectly initialized.");
    }
    if (size != total_size) {
        throw std::runtime_error("Message buffer of " + std::to_string(size) +
                                 " bytes does not match its total size of " + std::to_string(total_size) +
                                 " bytes.");
    }
    const auto type = LoadField<std::uint32_t>(buffer + Layout::kType);
    // The range is wider than the named kinds: 5 and 6 pass here and are refused by the type tests
    // of the views.
    if (type == 0 || type > 6) {
        throw std::runtime_error("Unrecognized message type specified.");
    }
    // This is byte 75 of the frame, the last of the command field, so a command has at most 63
    // characters.
    if (buffer[Layout::kCommand + kCommandFieldSize - 1] != 0) {
        throw std::runtime_error("Command string is not null terminated.");
    }
}

}  // namespace

MessageData::MessageData(Buffer buffer) : buffer_(buffer.data), size_(buffer.size) {
    ValidateHeader(buffer_, size_);
}

// Tested ahead of the header checks, so an empty message is refused with the caller's text and not
// as a buffer that is too short. The result borrows the message's bytes.
MessageData::Buffer MessageData::BufferOf(const MessageData& message, MessageType type,
                                          const char* mismatch) {
    if (message.buffer_ == nullptr || message.Type() != type) {
        throw std::runtime_error(mismatch);
    }
    return Buffer{message.buffer_, message.size_};
}

// The cast checks nothing, so the result can lie outside the named kinds, and a switch over it
// needs a default.
MessageType MessageData::Type() const {
    return buffer_ ? static_cast<MessageType>(LoadField<std::uint32_t>(buffer_ + Layout::kType))
                   : MessageType{0};
}

std::int32_t MessageData::ClientId() const {
    return buffer_ ? LoadField<std::int32_t>(buffer_ + Layout::kClientId) : 0;
}

std::string MessageData::Command() const {
    if (buffer_ == nullptr) {
        return {};
    }
    const auto* field = reinterpret_cast<const char*>(buffer_ + Layout::kCommand);
    // The length ends at the first null or at the field's end, so the read cannot run on into the
    // total size that follows.
    return std::string(field, strnlen(field, kCommandFieldSize));
}

std::uint32_t MessageData::DataSize() const {
    return buffer_ ? LoadField<std::uint32_t>(buffer_ + Layout::kDataSize) : 0;
}

SimpleMessageData::SimpleMessageData(const Message& message)
    : SimpleMessageData(
          BufferOf(message, MessageType::Simple, "Type mismatch in SimpleMessageData constructor.")) {}

SimpleMessageData::SimpleMessageData(std::uint8_t* buffer, std::size_t size)
    : SimpleMessageData(Buffer{buffer, size}) {}

SimpleMessageData::SimpleMessageData(Buffer buffer) : MessageData(buffer) {
    // BufferOf has tested the type only for views made from a Message; a view over a raw buffer
    // relies on this test.
    if (Type() != MessageType::Simple) {
        throw std::runtime_error("Message type mismatch in SimpleMessageData constructor.");
    }
    // Together with the header checks this fixes a simple frame at exactly 84 bytes.
    if (DataSize() != 0) {
        throw std::runtime_error("DataSize field should be zero for a simple message.");
    }
}

GeneralMessageData::GeneralMessageData(const Message& message)
    : GeneralMessageData(
          BufferOf(message, MessageType::General, "Type mismatch in GeneralMessageData constructor.")) {}

GeneralMessageData::GeneralMessageData(std::uint8_t* buffer, std::size_t size)
    : GeneralMessageData(Buffer{buffer, size}) {}

GeneralMessageData::GeneralMessageData(Buffer buffer) : MessageData(buffer) {
    if (Type() != MessageType::General) {
        throw std::runtime_error("Message type mismatch in GeneralMessageData constructor.");
    }
    // With an empty payload this points just past the buffer, so DataSize() must be consulted
    // before reading or writing.
    data_ = Payload();
}

}  // namespace IpcTools
