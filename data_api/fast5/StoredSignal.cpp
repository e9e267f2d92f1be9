/*
 * Gives a stored signal's samples, copied or inflated from chunks, and throws the same error when
 * the plain count differs from `duration` or inflating fails.
 */
#include "data_api/fast5/StoredSignal.h"

#include <stdexcept>

namespace DataAPI::Fast5 {

std::vector<int16_t> StoredSignal::Samples() const {
    if (!deflated) {
        if (samples.size() != duration) {
            throw std::runtime_error("Could not read raw dataset.");
        }
        return samples;
    }
    std::vector<int16_t> out(duration);
    // The size is in bytes: 4000 samples need 8000.
    if (!H5Wrapper::InflateChunks(chunks, reinterpret_cast<uint8_t*>(out.data()),
                                  uint64_t{duration} * sizeof(int16_t))) {
        throw std::runtime_error("Could not read raw dataset.");
    }
    return out;
}

}  // namespace DataAPI::Fast5
