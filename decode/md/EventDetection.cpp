/*
 * Cuts a raw signal into events and fills one table row per event, in two ways. DetectEvents turns
 * the samples into running sums, the sums into two t-statistics, the peaks of these into event
 * starts, and differences of the same sums into lengths, means and deviations. EventsFromJumps
 * takes starts and means from the jump scan instead and uses running sums just for the other two
 * columns. The sums must come first on either path: with them a stretch of any length is measured
 * by subtracting two entries.
 */
#include "decode/md/EventDetection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "decode/md/SignalJumps.h"

namespace BasecallMD {

using Common::Deep;
using Common::EventData;
using skua::data_wrappers::VecView;

namespace {

// Start value of a detector's running minimum, high enough that the first ordinary statistic
// replaces it.
constexpr double kNoPeak = 1e100;
// Keeps the divisor of the t-statistic positive when both windows are flat or rounding pushes
// their spread to zero or below.
constexpr double kVarianceFloor = 1e-20;
// Deviation that DetectEvents stores for an event whose computed variance is not positive, such as
// a flat one, when the signal is long enough for the detectors.
constexpr double kEventStdvFloor = 1e-4;

void CheckWindow(std::int64_t w) {
    if (w < 1) {
        throw std::runtime_error("Window length " + std::to_string(w) +
                                 " is not supported; it must be at least 1.");
    }
}

// The view borrows the vector's storage, so the vector must stay alive and unresized while the
// view is used.
VecView<const double> ViewOf(const std::vector<double>& values) { return VecView<const double>(values); }

// One of the two peak detectors of FindEventBoundaries.
struct PeakDetector {
    // Has two roles: the lowest statistic seen while position is -1, and the highest one once a
    // candidate exists.
    double peak = kNoPeak;
    std::int64_t position = -1;  // -1: no candidate peak
    // Set once the candidate has passed its threshold and the statistic has fallen from it by more
    // than the peak height; the start is then written after a further wait.
    bool valid = false;

    void Reset() {
        peak = kNoPeak;
        position = -1;
        valid = false;
    }
};

}  // namespace

void CumulativeSums(const VecView<const float>& signal, std::vector<double>& sums,
                    std::vector<double>& squares) {
    const std::uint64_t n = signal.size();
    sums.assign(n, 0.0);
    squares.assign(n, 0.0);
    double s = 0.0;
    double q = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) {
        // Widened before squaring: the square of a float fits a double exactly, so rounding enters
        // only through the additions. Samples 1, 2, 3 give sums 1, 3, 6 and squares 1, 5, 14.
        const auto x = static_cast<double>(signal[k]);
        s += x;
        q += x * x;
        sums[k] = s;
        squares[k] = q;
    }
}

void ComputeTStatistic(const VecView<const double>& sums, const VecView<const double>& squares,
                       std::vector<double>& t, std::int32_t w) {
    CheckWindow(w);
    if (squares.size() < sums.size()) {
        throw std::runtime_error("Running sums of squares are shorter than the running sums.");
    }
    const auto n = static_cast<std::int64_t>(sums.size());
    t.assign(static_cast<std::size_t>(n), 0.0);
    const double c = 1.0 / w;
    // S[-1] and Q[-1] count as 0.
    const auto at = [](const VecView<const double>& v, std::int64_t k) {
        return k < 0 ? 0.0 : v[static_cast<std::uint64_t>(k)];
    };
    // Stops one short of the last full window, so k + w - 1 is at most n - 2. With n <= 2w the
    // loop does not run and the statistic stays all zero.
    for (std::int64_t k = w; k < n - w; ++k) {
        const double s1 = sums[k - 1] - at(sums, k - w - 1);
        const double s2 = sums[k + w - 1] - sums[k - 1];
        const double q12 = squares[k + w - 1] - at(squares, k - w - 1);
        const double diff = s2 - s1;
        // The window length cancels out of the means and variances, leaving sums alone. For w = 2
        // and samples 0, 2 before and 4, 6 after, s1 = 2, s2 = 10 and q12 = 56, so t = sqrt(64 /
        // (56 - 52)) = 4.
        t[static_cast<std::size_t>(k)] =
            std::sqrt(diff * diff / std::max(q12 - (s1 * s1 + s2 * s2) * c, kVarianceFloor));
    }
}

void FindEventBoundaries(const VecView<const double>& t1Stat, const VecView<const double>& t2Stat,
                         std::vector<std::int64_t>& starts, std::uint64_t w1, std::uint64_t w2, double t1,
                         double t2, double h) {
    if (t2Stat.size() != t1Stat.size()) {
        throw std::runtime_error("The two t-statistics of event detection differ in length.");
    }
    // The first event begins at sample 0 without needing a peak, so there is a start even when
    // neither detector finds one.
    starts.push_back(0);
    PeakDetector detectors[2];
    const VecView<const double>* stats[2] = {&t1Stat, &t2Stat};
    const double thresholds[2] = {t1, t2};
    const std::uint64_t windows[2] = {w1, w2};
    std::int64_t mask = -1;

    const auto n = static_cast<std::int64_t>(t1Stat.size());
    for (std::int64_t i = 0; i < n; ++i) {
        // The order matters: the first detector may move the mask at index i, and the second must
        // see that at the same i.
        for (int d = 0; d < 2; ++d) {
            if (d == 1 && i <= mask) {
                continue;
            }
            PeakDetector& det = detectors[d];
            const double x = (*stats[d])[static_cast<std::uint64_t>(i)];
            if (det.position < 0) {
                // Follow the running minimum until the statistic rises by
                // more than the peak height.
                if (x < det.peak) {
                    det.peak = x;
                } else if (x - det.peak > h) {
                    det.peak = x;
                    det.position = i;
                }
                continue;
            }
            // A strictly higher value moves the candidate, so on a plateau the earliest index is
            // kept.
            if (x > det.peak) {
                det.peak = x;
                det.position = i;
            }
            // Runs at each index while the first detector holds a peak above t1, so the second
            // loses its candidate and stays idle through position + w1. It then starts again with
            // a fresh minimum.
            if (d == 0 && det.peak > t1) {
                mask = static_cast<std::int32_t>(det.position + static_cast<std::int64_t>(w1));
                detectors[1].Reset();
            }
            // The flag survives a later, higher value: the candidate moves there and only the wait
            // below starts over.
            if (det.peak - x > h && det.peak > thresholds[d]) {
                det.valid = true;
            }
            // Waits more than half a window in case a higher value follows. With a window of 5 the
            // start is written at the third index after the peak. A candidate still waiting when
            // the statistic ends yields no start.
            if (det.valid && static_cast<std::uint64_t>(i - det.position) > windows[d] / 2) {
                starts.push_back(det.position);
                det.valid = false;
                det.position = -1;
                // The search for the next rise begins from the current value, not from the old
                // peak.
                det.peak = x;
            }
        }
    }
}

EventData<Deep> DetectEvents(const VecView<const float>& signal, std::uint64_t w1, std::uint64_t w2,
                             double t1, double t2, double h) {
    if (w1 == 0 || w2 == 0) {
        throw std::runtime_error("Event detection needs window lengths of at least 1, got " +
                                 std::to_string(w1) + " and " + std::to_string(w2) + ".");
    }
    const std::uint64_t n = signal.size();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error("Event detection supports signals of fewer than 2^31 samples, got " +
                                 std::to_string(n) + ".");
    }
    EventData<Deep> events;
    // Must precede the uses of n - 1 below, which would wrap around for an empty signal.
    if (n == 0) {
        return events;
    }
    std::vector<double> sums;
    std::vector<double> squares;
    CumulativeSums(signal, sums, squares);

    // 2 max(w1, w2) < n, written so that huge windows cannot wrap around.
    if (std::max(w1, w2) > (n - 1) / 2) {
        const auto count = static_cast<double>(n);
        const auto mean = static_cast<float>(sums[n - 1] / count);
        // Mean square minus squared mean. Since the mean was already rounded to float, the result
        // can fall slightly below zero, which the deviation below turns into 0.
        const auto v = static_cast<float>(squares[n - 1] / count -
                                          static_cast<double>(mean) * static_cast<double>(mean));
        events.start = {0};
        events.length = {static_cast<std::int64_t>(n)};
        events.mean = {mean};
        events.stdv = {v > 0.0f ? std::sqrt(v) : 0.0f};
        return events;
    }

    std::vector<double> tStat1;
    std::vector<double> tStat2;
    // The narrowing of both windows loses nothing: past the test above they are at most (n - 1) /
    // 2, and n fits 32 bits.
    ComputeTStatistic(ViewOf(sums), ViewOf(squares), tStat1, static_cast<std::int32_t>(w1));
    ComputeTStatistic(ViewOf(sums), ViewOf(squares), tStat2, static_cast<std::int32_t>(w2));
    FindEventBoundaries(ViewOf(tStat1), ViewOf(tStat2), events.start, w1, w2, t1, t2, h);

    const std::size_t m = events.start.size();
    events.length.resize(m);
    events.mean.resize(m);
    events.stdv.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        // Every start after the first is a peak position, at least w1 or
        // w2 samples into the signal and before its end, so p and e stay
        // within the sums.
        const std::int64_t p = events.start[i] - 1;
        // p is the last sample before the event and e its last sample. With n = 10 and starts 0
        // and 4, the events have p = -1, e = 3, length 4 and p = 3, e = 9, length 6.
        const std::int64_t e = i + 1 == m ? static_cast<std::int64_t>(n) - 1 : events.start[i + 1] - 1;
        const double a = i == 0 ? 0.0 : sums[static_cast<std::size_t>(p)];
        const double b = i == 0 ? 0.0 : squares[static_cast<std::size_t>(p)];
        const std::int64_t length = e - p;
        events.length[i] = length;
        const auto mean =
            static_cast<float>((sums[static_cast<std::size_t>(e)] - a) / static_cast<double>(length));
        const double v = (squares[static_cast<std::size_t>(e)] - b) / static_cast<double>(length) -
                         static_cast<double>(mean) * static_cast<double>(mean);
        events.mean[i] = mean;
        events.stdv[i] = static_cast<float>(v > 0.0 ? std::sqrt(v) : kEventStdvFloor);
    }
    return events;
}

EventData<Deep> EventsFromJumps(const VecView<const float>& signal, std::uint64_t w, float f,
                                bool withStatistics) {
    EventData<Deep> events;
    // The scan fills both columns, and its means are kept: the mean computed further down only
    // serves the variance.
    FindJumpBoundaries(signal, w, f, events.start, events.mean);
    const std::size_t m = events.start.size();
    events.length.assign(m, 0);
    events.stdv.assign(m, 0.0f);
    if (!withStatistics || m == 0) {
        return events;
    }
    std::vector<double> sums;
    std::vector<double> squares;
    CumulativeSums(signal, sums, squares);
    const auto n = static_cast<std::int64_t>(signal.size());
    for (std::size_t b = 0; b < m; ++b) {
        const std::int64_t begin = events.start[b];
        const std::int64_t end = b + 1 < m ? events.start[b + 1] : n;
        // Needs starts that rise strictly and lie inside the signal, since a repeated one would
        // give length 0 and a division by it.
        const std::int64_t length = end - begin;
        events.length[b] = length;
        const double s = sums[static_cast<std::size_t>(end - 1)] -
                         (begin > 0 ? sums[static_cast<std::size_t>(begin - 1)] : 0.0);
        const double q = squares[static_cast<std::size_t>(end - 1)] -
                         (begin > 0 ? squares[static_cast<std::size_t>(begin - 1)] : 0.0);
        const double mean = s / static_cast<double>(length);
        // Rounding can leave a flat segment a tiny negative variance; its
        // deviation is 0, not NaN.
        const double v = q / static_cast<double>(length) - mean * mean;
        events.stdv[b] = static_cast<float>(std::sqrt(std::max(v, 0.0)));
    }
    return events;
}

void ComputeMeanDifference(const VecView<const double>& sums, std::vector<double>& out, std::int32_t w) {
    CheckWindow(w);
    const auto n = static_cast<std::int64_t>(sums.size());
    out.assign(static_cast<std::size_t>(n), 0.0);
    const auto at = [&sums](std::int64_t k) { return k < 0 ? 0.0 : sums[static_cast<std::uint64_t>(k)]; };
    // Unlike the t-statistic, k = n - w is included, where the second window ends on the last
    // sample. For samples 1, 1, 5, 5 and w = 2, the sums are 1, 2, 7, 12 and out[2] = |5 - 1| = 4.
    for (std::int64_t k = w; k <= n - w; ++k) {
        const double after = (sums[k + w - 1] - sums[k - 1]) / w;
        const double before = (sums[k - 1] - at(k - w - 1)) / w;
        out[static_cast<std::size_t>(k)] = std::fabs(after - before);
    }
}

}  // namespace BasecallMD
