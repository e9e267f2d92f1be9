#pragma once
// One frame of the basecall service protocol, owning the ZeroMQ message
// that holds its bytes. Built messages are allocated once, zero-filled, at
// their final size and handed to ZeroMQ without copying; received frames
// are checked and then read in place. Reads and writes go through the views
// of the message's kind (SimpleMessageData and the others).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <zmq.hpp>

#include "ipc/MessageData.h"

namespace IpcTools {

class Message : public MessageData {
public:
    // Empty: no buffer; reads as type 0, client id 0, empty command.
    Message() = default;
    // Simple: header only.
    Message(std::int32_t client_id, const std::string& command);
    // General: a zero-filled payload of `payload_size` bytes for the caller.
    Message(std::int32_t client_id, const std::string& command, std::uint64_t payload_size);
    // RawRead1d: one block of a raw read, with a zero-filled room for the
    // block's samples (RawRead1dMessageData::SampleBytes).
    Message(std::int32_t client_id, std::uint16_t block_index, std::uint16_t block_count,
            const std::string& command, const std::string& read_id, std::uint64_t read_tag,
            std::int32_t priority, std::uint32_t block_samples, std::uint32_t read_samples,
            std::int16_t signal_offset, float signal_scale);
    // CalledRead1d: one block of a called read, with the counts and flags
    // that size its sections, the alphabet and modified-base names texts and
    // the barcoding bytes written in; the per-read values and the other
    // sections stay zero for the caller (CalledRead1dMessageData).
    Message(std::int32_t client_id, std::uint16_t block_index, std::uint16_t block_count,
            const std::string& command, const std::string& read_id, std::uint64_t read_tag,
            std::int32_t priority, std::uint32_t block_events, std::uint32_t read_events,
            std::uint32_t states, std::uint32_t block_bases, std::uint32_t read_bases, bool moves, bool trace,
            bool posteriors, bool mod_bases, const std::string& alphabet, const std::string& mod_base_names,
            std::span<const std::uint8_t> barcoding);
    // A received frame, checked before anything reads it; its content moves
    // into the message.
    explicit Message(zmq::message_t&& frame);
    // A byte copy of the viewed message, for sending it again: sending
    // consumes a message.
    explicit Message(const MessageData& view);

    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() override;

    bool Empty() const { return zmq_message_ == nullptr; }

    // Moves the frame into `out` for sending and leaves this message empty;
    // false when there is none.
    bool TakeZmqMessage(zmq::message_t& out);

private:
    // Allocates the zero-filled frame and writes the header.
    void Build(MessageType type, std::int32_t client_id, const std::string& command, std::uint64_t data_size);
    // Build, then the read head that both read kinds share.
    void BuildReadBlock(MessageType type, std::int32_t client_id, const std::string& command,
                        std::uint64_t data_size, std::uint16_t block_index, std::uint16_t block_count,
                        const std::string& read_id, std::uint64_t read_tag, std::int32_t priority);
    void Adopt(std::unique_ptr<zmq::message_t> frame);

    std::unique_ptr<zmq::message_t> zmq_message_;
};

}  // namespace IpcTools
