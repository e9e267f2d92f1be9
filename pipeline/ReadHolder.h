#pragma once
// A read (or read pair) as it travels through the pipeline: its chunks, the
// stitched call and the settings that the callers attach on the way. Holders
// change hands by moves, never by copies.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "pipeline/ChunkData.h"

namespace Common {
class ValueFormatter;
}

namespace AsyncCaller {

class ReadHolder;

// Owning list of read holders, oldest first.
using ReadList = std::list<std::unique_ptr<ReadHolder>>;

// Read dimensions.
inline constexpr std::int32_t SINGLE_READ = 0;
inline constexpr std::int32_t READ_PAIR = 1;

// Read priorities; per-priority structures are indexed by them.
inline constexpr std::int32_t PRIORITY_NORMAL = 0;
inline constexpr std::int32_t PRIORITY_HIGH = 1;

class ReadHolder {
public:
    ReadHolder(const ReadHolder&) = delete;
    ReadHolder& operator=(const ReadHolder&) = delete;

    // Empties what the concrete holder adds (descriptions, signals, per-event
    // and per-base data).
    virtual void Clear() = 0;
    virtual ~ReadHolder() = default;
    virtual std::int32_t GetPriority() const = 0;
    virtual void SetPriority(std::int32_t priority) = 0;
    virtual std::uint64_t GetReadTag() const = 0;
    virtual void SetReadTag(std::uint64_t tag) = 0;
    // Template samples to call.
    virtual std::uint64_t GetNumSamples() const = 0;
    // GetNumSamples() / model_stride, rounded down; 0 without a model stride.
    virtual std::uint64_t GetNumEvents() const = 0;
    virtual std::int32_t GetClientId() const = 0;
    // Releases the raw signal once every chunk has been called.
    virtual void ClearRawData() = 0;
    // Stitches the chunk results into the call; run once, while sequence is
    // still empty.
    virtual void Aggregate() = 0;
    // Number of bases that Aggregate will write.
    virtual std::uint64_t GetSequenceLength() const = 0;
    // Cuts the template into at most max_events-event chunks; an empty list
    // means the read cannot be cut with these values.
    virtual ChunkList DistributeData(std::uint64_t max_events, std::uint64_t num_chunks) = 0;
    // Text of one sequencing-summary column for this read.
    virtual std::string GetSummaryFields(const std::string& column,
                                         const Common::ValueFormatter& formatter) const = 0;

    const std::int32_t dimension;  // SINGLE_READ or READ_PAIR, fixed at construction
    ChunkList chunks;              // called chunks, in chunk order
    std::uint64_t overlap = 0;     // events shared by neighbouring chunks
    std::int32_t config_index = 0;
    std::int16_t digitisation_offset = 0;  // added to raw samples before scaling
    float pa_scale = 1.0f;                 // picoamperes per raw unit
    float qscore_offset = 0.0f;
    float qscore_scale = 1.0f;
    bool u_substitution = false;    // write "U" for "T"
    bool reverse_sequence = false;  // reverse sequence and qualities
    std::string sequence;
    std::string qstring;
    float mean_qscore = 0.0f;
    bool passes_filtering = false;
    float strand_score = 0.0f;
    std::uint64_t model_stride = 0;  // raw samples per model step
    std::uint16_t state_length = 0;  // bases per decoder state

protected:
    explicit ReadHolder(std::int32_t dim) : dimension(dim) {}

    // Takes the common part of source: settings by copy, chunks and call by
    // exchange; then resets the source's common part (its dimension stays).
    void MoveCommonFrom(ReadHolder& source);
};

}  // namespace AsyncCaller
