/*
 * Builds frames for sending and takes in received ones, keeping a single zmq::message_t as owner
 * of the bytes. The building constructors all reach Build, which checks the sizes, allocates the
 * block and writes the header; the read kinds then fill their payload head in place. The receiving
 * constructor tests size and version, adopts the frame and lets the view of its kind check the
 * rest. buffer_ and size_ mirror the owned frame: Adopt sets them, and a move or TakeZmqMessage
 * clears them together with the frame.
 */
#include "ipc/Message.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "ipc/CalledRead1dMessageData.h"
#include "ipc/FrameLayout.h"
#include "ipc/RawRead1dMessageData.h"

namespace IpcTools {

namespace {

// Pairs with calloc in Build, where plain delete would be undefined. It acts only until ZeroMQ has
// taken the block over.
struct FreeDeleter {
    void operator()(std::uint8_t* block) const { std::free(block); }
};

// ZeroMQ calls this once the last owner of a built frame lets it go.
void FreeBlock(void* block, void* /*hint*/) { std::free(block); }

// The field must keep a final zero byte, which ValidateHeader insists on, so 63 characters pass
// and 64 are refused.
void CheckCommandLength(const std::string& command) {
    if (command.size() >= kCommandFieldSize) {
        throw std::runtime_error("Command string maximum length is " + std::to_string(kCommandFieldSize - 1) +
                                 " characters.");
    }
}

// Unlike the command check, a length equal to the limit passes here.
void CheckReadIdLength(const std::string& read_id) {
    if (read_id.size() > kReadIdMaxLength) {
        throw std::runtime_error("Read id string maximum length is " + std::to_string(kReadIdMaxLength) +
                                 " characters.");
    }
}

// Takes 64 bits so that a size is judged before it is narrowed to the 32-bit header fields.
// Exactly 60,000,000 bytes still pass.
void CheckPayloadSize(std::uint64_t size) {
    if (size > kMaxDataSize) {
        throw std::runtime_error("Message payload of " + std::to_string(size) +
                                 " bytes exceeds the limit of " + std::to_string(kMaxDataSize) + " bytes.");
    }
}

}  // namespace

Message::Message(std::int32_t client_id, const std::string& command) {
    Build(MessageType::Simple, client_id, command, 0);
}

// A payload_size of 0 is accepted and gives a General frame of the 84 header bytes alone.
Message::Message(std::int32_t client_id, const std::string& command, std::uint64_t payload_size) {
    Build(MessageType::General, client_id, command, payload_size);
}

Message::Message(std::int32_t client_id, std::uint16_t block_index, std::uint16_t block_count,
                 const std::string& command, const std::string& read_id, std::uint64_t read_tag,
                 std::int32_t priority, std::uint32_t block_samples, std::uint32_t read_samples,
                 std::int16_t signal_offset, float signal_scale) {
    // Two bytes per sample after the 168-byte head: 1,000 samples give a payload of 2,168 bytes
    // and a frame of 2,252. The product is made in 64 bits, since 2^31 samples would wrap to 0 in
    // 32 and slip past the size check in Build.
    BuildReadBlock(MessageType::RawRead1d, client_id, command,
                   Layout::kReadHeadSize + 2 * std::uint64_t{block_samples}, block_index, block_count,
                   read_id, read_tag, priority);
    std::uint8_t* head = Payload();
    StoreField(head + Layout::kBlockSamples, block_samples);
    StoreField(head + Layout::kReadSamples, read_samples);
    StoreField(head + Layout::kSignalOffset, signal_offset);
    StoreField(head + Layout::kSignalScale, signal_scale);
}

Message::Message(std::int32_t client_id, std::uint16_t block_index, std::uint16_t block_count,
                 const std::string& command, const std::string& read_id, std::uint64_t read_tag,
                 std::int32_t priority, std::uint32_t block_events, std::uint32_t read_events,
                 std::uint32_t states, std::uint32_t block_bases, std::uint32_t read_bases, bool moves,
                 bool trace, bool posteriors, bool mod_bases, const std::string& alphabet,
                 const std::string& mod_base_names, std::span<const std::uint8_t> barcoding) {
    // Each length is bounded before the casts below; a text of 2^32 + 5 bytes would otherwise be
    // recorded as 5. The payload as a whole is checked later, in Build.
    for (const std::size_t length : {alphabet.size(), mod_base_names.size(), barcoding.size()}) {
        CheckPayloadSize(length);
    }
    CalledReadSections sections;
    sections.events = block_events;
    sections.states = states;
    sections.bases = block_bases;
    sections.alphabet_length = static_cast<std::uint32_t>(alphabet.size());
    sections.mod_names_length = static_cast<std::uint32_t>(mod_base_names.size());
    sections.barcoding_length = static_cast<std::uint32_t>(barcoding.size());
    sections.moves = moves;
    sections.trace = trace;
    sections.posteriors = posteriors;
    sections.mod_bases = mod_bases;
    BuildReadBlock(MessageType::CalledRead1d, client_id, command, sections.PayloadSize(), block_index,
                   block_count, read_id, read_tag, priority);

    // The view made further down gets nothing but the buffer, so the counts, lengths and flags
    // that size the sections have to be stored before it is constructed.
    std::uint8_t* head = Payload();
    StoreField(head + Layout::kBlockEvents, block_events);
    StoreField(head + Layout::kReadEvents, read_events);
    StoreField(head + Layout::kBlockBases, block_bases);
    StoreField(head + Layout::kReadBases, read_bases);
    StoreField(head + Layout::kStates, states);
    StoreField(head + Layout::kAlphabetLength, sections.alphabet_length);
    StoreField(head + Layout::kModNamesLength, sections.mod_names_length);
    StoreField(head + Layout::kBarcodingLength, sections.barcoding_length);
    head[Layout::kMovesFlag] = moves ? 1 : 0;
    head[Layout::kTraceFlag] = trace ? 1 : 0;
    head[Layout::kPosteriorsFlag] = posteriors ? 1 : 0;
    head[Layout::kModBaseFlag] = mod_bases ? 1 : 0;

    // The view places the sections by the same size rule.
    const CalledRead1dMessageData view(Buffer{buffer_, size_});
    // The two texts are copied only when the modified-base flag is set.
    if (mod_bases) {
        std::memcpy(view.alphabet_, alphabet.data(), alphabet.size());
        std::memcpy(view.mod_names_, mod_base_names.data(), mod_base_names.size());
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!barcoding.empty()) {
        std::memcpy(view.barcoding_, barcoding.data(), barcoding.size());
    }
}

// A throw before Adopt leaves the caller's frame untouched; a throw from the later checks destroys
// it, as its content has already moved in here.
Message::Message(zmq::message_t&& frame) {
    // The fields read next lie at fixed offsets up to byte 79, so a shorter frame would be read
    // past its end.
    if (frame.size() < kHeaderSize) {
        throw std::runtime_error("Cannot construct Message from invalid zmq message object.");
    }
    const auto* bytes = frame.data<std::uint8_t>();
    const auto version = LoadField<std::uint32_t>(bytes + Layout::kProtocolVersion);
    if (version != kProtocolVersion) {
        throw std::runtime_error("Message with protocol version " + std::to_string(version) +
                                 " received, but " + std::to_string(kProtocolVersion) + " expected.");
    }
    const auto total_size = LoadField<std::uint32_t>(bytes + Layout::kTotalSize);
    if (frame.size() != total_size) {
        throw std::runtime_error("Message frame of " + std::to_string(frame.size()) +
                                 " bytes received, but its header gives a total size of " +
                                 std::to_string(total_size) + " bytes.");
    }
    // The frame is moved to the heap before Adopt takes its data address, so buffer_ refers to the
    // object that this message keeps.
    Adopt(std::make_unique<zmq::message_t>(std::move(frame)));
    // Making the view of the kind runs all its checks.
    const Buffer buffer{buffer_, size_};
    // The views are temporaries, made only for the exceptions they may throw. Types without a
    // case, 5 for example, end in the default.
    switch (Type()) {
    case MessageType::Simple:
        SimpleMessageData{buffer.data, buffer.size};
        break;
    case MessageType::General:
        GeneralMessageData{buffer.data, buffer.size};
        break;
    case MessageType::RawRead1d:
        RawRead1dMessageData{buffer.data, buffer.size};
        break;
    case MessageType::CalledRead1d:
        CalledRead1dMessageData{buffer.data, buffer.size};
        break;
    default:
        throw std::runtime_error("Unrecognized message type.");
    }
}

// Copies the bytes into a new frame, so the result does not depend on the viewed buffer's
// lifetime. A view without a buffer gives an empty Message instead of an exception.
Message::Message(const MessageData& view) {
    const Buffer source = BufferOf(view);
    if (source.data != nullptr) {
        Adopt(std::make_unique<zmq::message_t>(source.data, source.size));
    }
}

// The base part is copied, which leaves both objects pointing at the same bytes until the source
// is cleared in the body. Without that, the source would still read a frame it no longer owns.
Message::Message(Message&& other) noexcept : MessageData(other), zmq_message_(std::move(other.zmq_message_)) {
    other.buffer_ = nullptr;
    other.size_ = 0;
}

Message& Message::operator=(Message&& other) noexcept {
    // On self-assignment the reset would destroy the frame and leave buffer_ dangling.
    if (this != &other) {
        zmq_message_.reset();
        zmq_message_ = std::move(other.zmq_message_);
        buffer_ = std::exchange(other.buffer_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Message::~Message() = default;

// Clears the pointer and size along with the frame, so later reads give type 0 and a second call
// returns false. Views made over this message must not be used afterwards, since the frame's
// lifetime now lies with `out`.
bool Message::TakeZmqMessage(zmq::message_t& out) {
    if (!zmq_message_) {
        return false;
    }
    out = std::move(*zmq_message_);
    zmq_message_.reset();
    buffer_ = nullptr;
    size_ = 0;
    return true;
}

void Message::Build(MessageType type, std::int32_t client_id, const std::string& command,
                    std::uint64_t data_size) {
    CheckCommandLength(command);
    CheckPayloadSize(data_size);
    // At most 60,000,084 after the check above, so the casts to 32 bits below lose nothing.
    const std::size_t total_size = kHeaderSize + data_size;
    // The zero fill does real work: it terminates the command, which is copied without its null,
    // and keeps stale heap bytes out of fields and payload that nobody writes.
    std::unique_ptr<std::uint8_t, FreeDeleter> block(static_cast<std::uint8_t*>(std::calloc(total_size, 1)));
    if (!block) {
        throw std::bad_alloc();
    }
    std::uint8_t* bytes = block.get();
    StoreField(bytes + Layout::kType, static_cast<std::uint32_t>(type));
    StoreField(bytes + Layout::kClientId, client_id);
    StoreField(bytes + Layout::kProtocolVersion, kProtocolVersion);
    std::memcpy(bytes + Layout::kCommand, command.data(), command.size());
    StoreField(bytes + Layout::kTotalSize, static_cast<std::uint32_t>(total_size));
    StoreField(bytes + Layout::kDataSize, static_cast<std::uint32_t>(data_size));
    // From here ZeroMQ owns the block and frees it through FreeBlock.
    auto frame = std::make_unique<zmq::message_t>(bytes, total_size, FreeBlock, nullptr);
    // Released only once the message exists: if creating it throws, the deleter still frees the
    // block, and afterwards a second free is avoided.
    block.release();
    Adopt(std::move(frame));
}

void Message::BuildReadBlock(MessageType type, std::int32_t client_id, const std::string& command,
                             std::uint64_t data_size, std::uint16_t block_index, std::uint16_t block_count,
                             const std::string& read_id, std::uint64_t read_tag, std::int32_t priority) {
    // Build checks the command again; testing it here first reports an overlong command ahead of
    // an overlong read id, and both before anything is allocated.
    CheckCommandLength(command);
    CheckReadIdLength(read_id);
    Build(type, client_id, command, data_size);
    std::uint8_t* head = Payload();
    StoreField(head + Layout::kPriority, priority);
    StoreField(head + Layout::kReadTag, read_tag);
    StoreField(head + Layout::kBlockIndex, block_index);
    StoreField(head + Layout::kBlockCount, block_count);
    std::memcpy(head + Layout::kReadId, read_id.data(), read_id.size());
}

// The address and size are read before the move, which leaves `frame` null.
void Message::Adopt(std::unique_ptr<zmq::message_t> frame) {
    buffer_ = frame->data<std::uint8_t>();
    size_ = frame->size();
    zmq_message_ = std::move(frame);
}

}  // namespace IpcTools
