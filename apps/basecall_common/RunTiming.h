#pragma once
// Timing of a run's calling, as the basecalling programs report it.

#include <cstdint>
#include <string>

namespace Quarro {

// The steady clock in nanoseconds.
std::int64_t SteadyNs();

// "Caller time: ..." with the samples called and their rate; a run shorter
// than a millisecond has no measurable rate and shows 0.
std::string CallerTimeRecord(std::int64_t startNs, std::int64_t endNs, std::uint64_t samples);

}  // namespace Quarro
