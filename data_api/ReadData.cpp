#include "data_api/ReadData.h"

namespace DataAPI {

void ClipSampleRange(uint32_t duration, uint32_t& start, uint32_t& count) {
    if (duration == 0) {
        return;
    }
    if (start > duration - 1) {
        start = duration;
        count = 0;
    } else if (count == 0 || count > duration - start) {
        // `count > duration - start` is `start + count > duration` without the
        // 32-bit wrap-around.
        count = duration - start;
    }
}

}  // namespace DataAPI
