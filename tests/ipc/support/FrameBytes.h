#pragma once
// Service message frames written byte by byte from the protocol's tables,
// without the code under test, so that its frames can be compared with an
// independent encoding and so that broken frames can be made at will.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarro_test::ipc {

using Frame = std::vector<std::uint8_t>;

constexpr std::size_t kHeader = 84;

class FrameBytes {
public:
    explicit FrameBytes(std::size_t size) : bytes_(size, 0) {}

    // Little-endian value at a frame offset.
    template <typename T>
    FrameBytes& Put(std::size_t offset, T value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
        return *this;
    }
    FrameBytes& PutBytes(std::size_t offset, const void* data, std::size_t size) {
        if (size > 0) {
            std::memcpy(bytes_.data() + offset, data, size);
        }
        return *this;
    }
    FrameBytes& PutText(std::size_t offset, std::string_view text) {
        return PutBytes(offset, text.data(), text.size());
    }
    // The same at an offset from the start of the payload.
    template <typename T>
    FrameBytes& PutPayload(std::size_t offset, T value) {
        return Put(kHeader + offset, value);
    }
    FrameBytes& PutPayloadText(std::size_t offset, std::string_view text) {
        return PutText(kHeader + offset, text);
    }

    Frame& Bytes() { return bytes_; }
    Frame Take() { return std::move(bytes_); }

private:
    Frame bytes_;
};

// A header for a payload of `data_size` bytes, the payload left zero.
FrameBytes HeaderFrame(std::uint32_t type, std::int32_t client_id, std::string_view command,
                       std::uint32_t data_size);
Frame SimpleFrame(std::int32_t client_id, std::string_view command);
Frame GeneralFrame(std::int32_t client_id, std::string_view command,
                   const std::vector<std::uint8_t>& payload);
// A payload of the text and its NUL.
Frame TextFrame(std::int32_t client_id, std::string_view command, std::string_view text);

// What both read kinds carry in their read head.
struct BlockHead {
    std::int32_t client_id = 3;
    std::uint16_t block_index = 0;
    std::uint16_t block_count = 1;
    std::string read_id = "read-0001";
    std::uint64_t read_tag = 41;
    std::int32_t priority = 0;
};

struct RawBlock : BlockHead {
    std::uint32_t read_samples = 0;
    std::int16_t signal_offset = 0;
    float signal_scale = 0.0f;
    std::vector<std::int16_t> samples;
};
Frame RawReadFrame(const RawBlock& block);

struct CalledBlock : BlockHead {
    std::uint32_t events = 0;  // b
    std::uint32_t read_events = 0;
    std::uint32_t states = 0;
    std::uint32_t read_bases = 0;
    bool moves = false;
    bool trace = false;
    bool posteriors = false;
    bool mod_bases = false;
    std::vector<std::uint8_t> trace_bytes;     // 8b when trace
    std::vector<float> posterior_values;       // b x states when posteriors
    std::vector<std::uint8_t> move_bytes;      // b when moves
    std::vector<std::uint8_t> mod_base_probs;  // h x l when mod_bases
    std::string alphabet;
    std::string mod_base_names;
    std::string sequence;   // h bases
    std::string qualities;  // h characters
    std::vector<std::uint8_t> barcoding;
    float strand_score = 0.0f;
    std::uint32_t stride = 0;
    std::uint32_t template_start = 0;
};
Frame CalledReadFrame(const CalledBlock& block);

// Valid frames of every kind, named, as seeds for the frame fuzzer.
std::vector<std::pair<std::string, Frame>> SeedFrames();

}  // namespace quarro_test::ipc
