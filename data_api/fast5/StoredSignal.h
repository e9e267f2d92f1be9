#pragma once

#include <cstdint>
#include <vector>

#include "data_api/hdf5/StoredChunks.h"

namespace DataAPI::Fast5 {

// A read's signal as read from its file and checked against the read's
// "duration": still deflated when the file stores it in deflated chunks
// (inflating it is no HDF5 work, so it can wait until and run where the
// samples are needed), the samples themselves otherwise.
struct StoredSignal {
    uint32_t duration = 0;
    bool deflated = false;
    H5Wrapper::StoredChunks chunks;  // when deflated
    std::vector<int16_t> samples;    // when not
    // Samples the file stores for a read whose "duration" is 0 (none of them
    // is read): such a read is not called, and this says why.
    uint64_t unread_samples = 0;

    // All `duration` samples; throws "Could not read raw dataset." when a
    // stored chunk does not inflate to its part of the signal.
    std::vector<int16_t> Samples() const;
};

}  // namespace DataAPI::Fast5
