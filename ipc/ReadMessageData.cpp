/*
 * Decodes the fields of the read head in place: the accessors load a value from the payload at its
 * layout offset on each call and keep nothing themselves. CheckReadHead has to pass before ReadId
 * may run, because ReadId builds a string from a bare pointer and stops only at a NUL.
 */
#include "ipc/ReadMessageData.h"

#include <cstring>
#include <stdexcept>

#include "ipc/FrameLayout.h"

namespace IpcTools {

void ReadMessageData::CheckReadHead() const {
    // The search ends with the field, so a NUL further on in the payload does not count, and an id
    // that fills the field completely is refused.
    if (std::memchr(Head() + Layout::kReadId, 0, Layout::kReadIdFieldSize) == nullptr) {
        throw std::runtime_error("Read id string is not null terminated.");
    }
}

std::uint32_t ReadMessageData::NumSamples() const {
    return LoadField<std::uint32_t>(Head() + Layout::kBlockSamples);
}

std::uint32_t ReadMessageData::TotalSamples() const {
    return LoadField<std::uint32_t>(Head() + Layout::kReadSamples);
}

std::int32_t ReadMessageData::Priority() const { return LoadField<std::int32_t>(Head() + Layout::kPriority); }

std::uint64_t ReadMessageData::ReadTag() const { return LoadField<std::uint64_t>(Head() + Layout::kReadTag); }

std::uint16_t ReadMessageData::BlockIndex() const {
    return LoadField<std::uint16_t>(Head() + Layout::kBlockIndex);
}

std::uint16_t ReadMessageData::BlockCount() const {
    return LoadField<std::uint16_t>(Head() + Layout::kBlockCount);
}

std::int16_t ReadMessageData::SignalOffset() const {
    return LoadField<std::int16_t>(Head() + Layout::kSignalOffset);
}

float ReadMessageData::SignalScale() const { return LoadField<float>(Head() + Layout::kSignalScale); }

std::string ReadMessageData::ReadId() const {
    // CheckReadHead has made sure the field holds a NUL.
    return reinterpret_cast<const char*>(Head() + Layout::kReadId);
}

}  // namespace IpcTools
