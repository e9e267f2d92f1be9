#pragma once
// Event detection: a raw signal cut into events, the stretches between
// level changes, for event-based models. Two peak detectors run side by
// side over two-sample t-statistics of different window lengths; a peak of
// the first holds the second back. All sums are kept in double precision.

#include <cstdint>
#include <vector>

#include "common/views/VecView.h"
#include "decode/md/EventData.h"

namespace BasecallMD {

// Events of the signal with the windows w1, w2, thresholds t1, t2 and peak
// height h of the two detectors. A signal of at most 2 max(w1, w2) samples
// is one event; an empty signal gives an empty table. Throws
// std::runtime_error for a window of 0 or a signal of 2^31 samples or more.
Common::EventData<Common::Deep> DetectEvents(const skua::data_wrappers::VecView<const float>& signal,
                                             std::uint64_t w1, std::uint64_t w2, double t1, double t2,
                                             double h);

// sums[k] = x[0] + ... + x[k] and squares[k] = x[0]^2 + ... + x[k]^2; both
// vectors are sized to the signal.
void CumulativeSums(const skua::data_wrappers::VecView<const float>& signal, std::vector<double>& sums,
                    std::vector<double>& squares);

// t[k] = |mean after - mean before| / sqrt(var before / w + var after / w)
// over the w samples before k and the w samples from k on; 0 within w of
// either end. t is sized to the sums. Throws for w < 1.
void ComputeTStatistic(const skua::data_wrappers::VecView<const double>& sums,
                       const skua::data_wrappers::VecView<const double>& squares, std::vector<double>& t,
                       std::int32_t w);

// Appends the event starts found by the two detectors over t1Stat and
// t2Stat (of equal length), beginning with 0.
void FindEventBoundaries(const skua::data_wrappers::VecView<const double>& t1Stat,
                         const skua::data_wrappers::VecView<const double>& t2Stat,
                         std::vector<std::int64_t>& starts, std::uint64_t w1, std::uint64_t w2, double t1,
                         double t2, double h);

// Events from the jump scan (FindJumpBoundaries): starts and means; with
// withStatistics also each event's length and standard deviation.
// Without it those two columns are zero.
Common::EventData<Common::Deep> EventsFromJumps(const skua::data_wrappers::VecView<const float>& signal,
                                                std::uint64_t w, float f, bool withStatistics);

// out[k] = |mean of the w samples from k on - mean of the w samples before
// k| for w <= k <= n - w, 0 elsewhere; out is sized to the sums. Throws for
// w < 1.
void ComputeMeanDifference(const skua::data_wrappers::VecView<const double>& sums, std::vector<double>& out,
                           std::int32_t w);

}  // namespace BasecallMD
