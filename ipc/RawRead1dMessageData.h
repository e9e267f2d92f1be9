#pragma once
// A "pass_read_1d" block: the read head, then the block's samples as
// little-endian signed 16-bit integers.

#include <cstddef>
#include <cstdint>

#include "ipc/ReadMessageData.h"

namespace IpcTools {

class RawRead1dMessageData : public ReadMessageData {
public:
    explicit RawRead1dMessageData(const Message& message);
    RawRead1dMessageData(std::uint8_t* buffer, std::size_t size);

    // 2 x NumSamples() bytes. Copy samples in and out with memcpy: a received
    // frame need not be aligned for int16_t.
    ByteView SampleBytes() const;

private:
    explicit RawRead1dMessageData(Buffer buffer);

    std::uint8_t* samples_ = nullptr;
};

}  // namespace IpcTools
