/*
 * Reads the steady clock and turns two such readings and a sample count into a line of timing
 * text.
 */
#include "apps/basecall_common/RunTiming.h"

#include <chrono>
#include <sstream>

namespace Quarro {

std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string CallerTimeRecord(std::int64_t startNs, std::int64_t endNs, std::uint64_t samples) {
    // Both readings are cut to whole milliseconds before subtracting, so 5900000 to 9100000 ns
    // gives 9 - 5 = 4 ms.
    const std::int64_t callerMs = endNs / 1000000 - startNs / 1000000;
    const float rate =
        callerMs > 0 ? static_cast<float>(samples) * 1000.0f / static_cast<float>(callerMs) : 0.0f;
    std::ostringstream out;
    out << "Caller time: " << callerMs << " ms, Samples called: " << samples << ", samples/s: " << rate;
    return out.str();
}

}  // namespace Quarro
