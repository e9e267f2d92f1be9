#pragma once
// Where each field of a service message lies, and little-endian access to
// fields at any byte offset. Received frames sit wherever the ZeroMQ receive
// buffer put them, so fields are copied byte-wise instead of read through
// typed pointers, which could be misaligned. Internal to ipc/.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace IpcTools {

static_assert(std::endian::native == std::endian::little,
              "The service protocol is little-endian; this host is not.");

template <typename T>
T LoadField(const std::uint8_t* at) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

template <typename T>
void StoreField(std::uint8_t* at, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(at, &value, sizeof(T));
}

namespace Layout {

// Header, from the start of the frame.
constexpr std::size_t kType = 0;
constexpr std::size_t kClientId = 4;
constexpr std::size_t kProtocolVersion = 8;
constexpr std::size_t kCommand = 12;
constexpr std::size_t kTotalSize = 76;
constexpr std::size_t kDataSize = 80;

// Read head, from the start of the payload of both read kinds.
constexpr std::size_t kBlockSamples = 0;
constexpr std::size_t kReadSamples = 4;
constexpr std::size_t kPriority = 8;
constexpr std::size_t kReadTag = 16;
constexpr std::size_t kBlockIndex = 24;
constexpr std::size_t kBlockCount = 26;
constexpr std::size_t kSignalOffset = 28;
constexpr std::size_t kSignalScale = 32;
constexpr std::size_t kReadId = 36;
constexpr std::size_t kReadIdFieldSize = 128;
constexpr std::size_t kReadHeadSize = 168;

// Called-read header, from the start of the payload.
constexpr std::size_t kBlockEvents = 168;
constexpr std::size_t kReadEvents = 172;
constexpr std::size_t kBlockBases = 176;
constexpr std::size_t kReadBases = 180;
constexpr std::size_t kStates = 184;
constexpr std::size_t kAlphabetLength = 188;
constexpr std::size_t kModNamesLength = 192;
constexpr std::size_t kStrandScore = 196;
constexpr std::size_t kMeanQscore = 200;
constexpr std::size_t kStayProb = 204;
constexpr std::size_t kStepProb = 208;
constexpr std::size_t kSkipProb = 212;
constexpr std::size_t kMedianTemplate = 216;
constexpr std::size_t kMadTemplate = 220;
constexpr std::size_t kScalingMedian = 224;
constexpr std::size_t kScalingMedAbsDev = 228;
constexpr std::size_t kPtMedian = 232;
constexpr std::size_t kPtSd = 236;
constexpr std::size_t kAdapterMax = 240;
constexpr std::size_t kLabelLength = 244;
constexpr std::size_t kStride = 248;
constexpr std::size_t kTemplateStart = 252;
constexpr std::size_t kMovesFlag = 256;
constexpr std::size_t kTraceFlag = 257;
constexpr std::size_t kPosteriorsFlag = 258;
constexpr std::size_t kModBaseFlag = 259;
constexpr std::size_t kPtDetectSuccess = 260;
constexpr std::size_t kBarcodingLength = 264;
constexpr std::size_t kFrontTrimmed = 268;
constexpr std::size_t kRearTrimmed = 272;
constexpr std::size_t kCalledReadFixedSize = 276;

}  // namespace Layout

}  // namespace IpcTools
