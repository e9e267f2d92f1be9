#pragma once
// Prepares a read in place before a read caller cuts it into chunks. The
// base scales the whole signal by its median and median absolute deviation
// without trimming.

#include <cstdint>
#include <utility>
#include <vector>

#include "pipeline/ReadHolder.h"

namespace AsyncCaller {

class ReadProcessor {
public:
    ReadProcessor() = default;
    ReadProcessor(const ReadProcessor&) = delete;
    ReadProcessor& operator=(const ReadProcessor&) = delete;
    virtual ~ReadProcessor() = default;

    // True for a processor that aligns the two strands of a pair.
    virtual bool IsAligner() const { return false; }
    // False: the read must not be called and comes back uncalled.
    virtual bool Preprocess(ReadHolder& read);
};

// Median and median absolute deviation (no scale factor) of raw samples; for
// an even count the median is the mean of the two middle values. An empty
// signal gives (0, 0).
std::pair<float, float> medianAndMad(const std::vector<std::int16_t>& samples);

}  // namespace AsyncCaller
