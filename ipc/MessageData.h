#pragma once
// Views of one basecall service message: an 84-byte little-endian header
// (type, client id, protocol version, 64-byte command, total size, data size)
// and a payload whose layout the message type defines. A view does not own
// the bytes it reads; like a span, it gives write access to the buffer it
// was made over, which must outlive it. Every view knows the length of its
// buffer and refuses, at construction, a header that does not fit it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace IpcTools {

class Message;

enum class MessageType : std::uint32_t {
    Simple = 1,
    General = 2,
    RawRead1d = 3,
    CalledRead1d = 4,
};

constexpr std::uint32_t kProtocolVersion = 10;
constexpr std::size_t kHeaderSize = 84;
constexpr std::size_t kCommandFieldSize = 64;
constexpr std::uint32_t kMaxDataSize = 60'000'000;
// The largest frame a valid message can be.
constexpr std::size_t kMaxMessageSize = kHeaderSize + kMaxDataSize;

// Base of all views. A view without a buffer (only an empty Message is one)
// reads as type 0, client id 0 and an empty command.
class MessageData {
public:
    virtual ~MessageData() = default;

    MessageType Type() const;
    std::int32_t ClientId() const;
    std::string Command() const;
    std::uint32_t DataSize() const;

protected:
    struct Buffer {
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };

    MessageData() = default;
    // Runs the header checks that every kind shares.
    explicit MessageData(Buffer buffer);
    MessageData(const MessageData&) = default;
    MessageData& operator=(const MessageData&) = default;

    // The buffer of a message that is to be viewed as `type`; `mismatch` is
    // the refusal for an empty message or one of another type.
    static Buffer BufferOf(const MessageData& message, MessageType type, const char* mismatch);
    static Buffer BufferOf(const MessageData& message) { return {message.buffer_, message.size_}; }

    std::uint8_t* Payload() const { return buffer_ + kHeaderSize; }

    std::uint8_t* buffer_ = nullptr;
    std::size_t size_ = 0;
};

// Header only: "get_configs", "connected", "read_accepted" and the like.
class SimpleMessageData : public MessageData {
public:
    explicit SimpleMessageData(const Message& message);
    SimpleMessageData(std::uint8_t* buffer, std::size_t size);

private:
    explicit SimpleMessageData(Buffer buffer);
};

// Header and opaque payload bytes whose layout the command defines.
class GeneralMessageData : public MessageData {
public:
    explicit GeneralMessageData(const Message& message);
    GeneralMessageData(std::uint8_t* buffer, std::size_t size);

    std::uint8_t* Data() const { return data_; }

private:
    explicit GeneralMessageData(Buffer buffer);

    std::uint8_t* data_ = nullptr;
};

}  // namespace IpcTools
