#pragma once
// The 168-byte read head that opens the payload of both read kinds: the
// read's identity, its place among the blocks it was cut into, and the
// channel's signal calibration.

#include <cstdint>
#include <string>

#include "common/views/VecView.h"
#include "ipc/MessageData.h"

namespace IpcTools {

// A section of a message's payload; empty for a section that is absent.
using ByteView = skua::data_wrappers::VecView<std::uint8_t>;

constexpr std::size_t kReadIdMaxLength = 127;

class ReadMessageData : public MessageData {
public:
    std::uint32_t NumSamples() const;    // in this block
    std::uint32_t TotalSamples() const;  // of the whole read
    std::int32_t Priority() const;       // 1 high, 0 normal
    std::uint64_t ReadTag() const;
    std::uint16_t BlockIndex() const;
    std::uint16_t BlockCount() const;
    std::int16_t SignalOffset() const;
    float SignalScale() const;
    std::string ReadId() const;

protected:
    // The header checks; each kind then checks its size, and only then the
    // read head through CheckReadHead.
    explicit ReadMessageData(Buffer buffer) : MessageData(buffer) {}
    void CheckReadHead() const;

    std::uint8_t* Head() const { return Payload(); }
};

}  // namespace IpcTools
