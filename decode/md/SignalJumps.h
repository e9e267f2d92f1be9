#pragma once
// Jump scan over float samples: segment starts where the means of the
// window before and the window after a position differ most, and the mean
// of each segment. The trimmer runs the same scan over 16-bit raw samples;
// this form serves the decoders, which work on scaled float signal.

#include <cstdint>
#include <vector>

#include "common/views/VecView.h"

namespace BasecallMD {

// From prefix sums P (P[0] = 0, P[k + 1] = P[k] + x[k]) the score at i, for
// w <= i <= n - w, is |2 P[i] - P[i - w] - P[i + w]|. A score above w * f
// opens a jump; the position of its highest score (the first of equal ones)
// is kept while the scores do not fall below w * f and becomes a segment
// start when they do, or when the scan ends inside the jump. The starts
// begin with 0; means[b] is the mean of segment b. An empty signal has no
// segments. Throws std::runtime_error for a window of 0.
void FindJumpBoundaries(const skua::data_wrappers::VecView<const float>& signal, std::uint64_t w, float f,
                        std::vector<std::int64_t>& starts, std::vector<float>& means);

// The same scan over count contiguous samples, with the argument order of
// the trimmer's finder.
void findSignalJumps(const float* samples, std::uint64_t count, std::vector<float>& means,
                     std::vector<std::int64_t>& starts, std::uint64_t w, float f);

}  // namespace BasecallMD
