#pragma once
// A "called_1d_read" block: the read head, the 108-byte called-read header
// (counts, per-read values, section flags) and the sections, in this order
// in the buffer: trace, posteriors, moves, modified-base probabilities,
// alphabet, modified-base names, sequence, qualities, barcoding. Absent
// sections take no space.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/ReadMessageData.h"

namespace IpcTools {

// The counts and flags that size the sections of one block.
struct CalledReadSections {
    std::uint32_t events = 0;            // b: events in this block
    std::uint32_t states = 0;            // s: states per event
    std::uint32_t bases = 0;             // h: bases in this block
    std::uint32_t alphabet_length = 0;   // l
    std::uint32_t mod_names_length = 0;  // r
    std::uint32_t barcoding_length = 0;  // X
    bool moves = false;
    bool trace = false;
    bool posteriors = false;
    bool mod_bases = false;

    // The payload size these imply, in 64 bits so that no count can wrap it.
    std::uint64_t PayloadSize() const;
};

// The values of the called-read header that describe the whole read.
struct CalledReadValues {
    float strand_score = 0.0f;
    float mean_qscore = 0.0f;
    float stay_prob = 0.0f;
    float step_prob = 0.0f;
    float skip_prob = 0.0f;
    float median_template = 0.0f;
    float mad_template = 0.0f;
    float scaling_median = 0.0f;
    float scaling_med_abs_dev = 0.0f;
    float pt_median = 0.0f;
    float pt_sd = 0.0f;
    float adapter_max = 0.0f;
    std::uint16_t label_length = 0;
    std::uint32_t stride = 0;
    std::uint32_t template_start = 0;
    bool pt_detect_success = false;
    std::int32_t barcode_front_total_trimmed = 0;
    std::int32_t barcode_rear_total_trimmed = 0;
};

class CalledRead1dMessageData : public ReadMessageData {
public:
    explicit CalledRead1dMessageData(const Message& message);
    CalledRead1dMessageData(std::uint8_t* buffer, std::size_t size);

    CalledReadSections Sections() const;
    std::uint32_t NumEvents() const;    // b
    std::uint32_t TotalEvents() const;  // E
    std::uint32_t NumBases() const;     // h
    std::uint32_t TotalBases() const;   // S
    std::uint32_t NumStates() const;    // s

    CalledReadValues Values() const;
    void SetValues(const CalledReadValues& values) const;

    // Present sections, empty views of absent ones.
    ByteView Trace() const;         // 8 bytes per event
    ByteView Posteriors() const;    // b x s little-endian floats; copy out with memcpy
    ByteView Moves() const;         // 1 byte per event
    ByteView ModBaseProbs() const;  // l bytes per base
    ByteView Barcoding() const;     // X bytes, possibly none

    // Texts without their NUL; the alphabet and names are empty when the
    // modified-base sections are absent.
    std::string_view Alphabet() const;
    std::string_view ModBaseNames() const;
    std::string_view Sequence() const;
    std::string_view Qualities() const;
    // The sender's way to fill the two texts of the block: exactly h
    // characters each; their NULs stay in place.
    void WriteSequence(std::string_view bases) const;
    void WriteQualities(std::string_view qualities) const;

private:
    // The builder writes the alphabet and names texts in.
    friend class Message;

    explicit CalledRead1dMessageData(Buffer buffer);

    std::uint8_t* moves_ = nullptr;
    std::uint8_t* trace_ = nullptr;
    std::uint8_t* posteriors_ = nullptr;
    std::uint8_t* mod_base_probs_ = nullptr;
    std::uint8_t* alphabet_ = nullptr;
    std::uint8_t* mod_names_ = nullptr;
    std::uint8_t* sequence_ = nullptr;
    std::uint8_t* qualities_ = nullptr;
    std::uint8_t* barcoding_ = nullptr;
};

}  // namespace IpcTools
