#pragma once
// Text renderings of the decoders' intermediate data for diagnosis: k-mer
// labels, state paths as labels or bases, per-event state values and paths
// of index pairs over two state sequences. Each returns its text and
// changes nothing; codes that the text cannot name are refused with a
// runtime error.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"

namespace BasecallCore {

// A matrix whose row j holds the values of the consecutive states
// starts[j] .. starts[j] + width - 1 (the view's columns) out of stateCount.
template <typename T>
struct StateBandView : skua::data_wrappers::MatView<T> {
    StateBandView(T* data, std::uint64_t rows, std::uint64_t width, std::int64_t rowStride,
                  std::int64_t colStride, std::vector<int> rowStarts, std::uint64_t states)
        : skua::data_wrappers::MatView<T>(data, rows, width, rowStride, colStride),
          starts(std::move(rowStarts)),
          stateCount(states) {}

    std::vector<int> starts;
    std::uint64_t stateCount = 0;
};

// Scores a pair of state codes for dumpIndexPath.
class StatePairScorer {
public:
    virtual ~StatePairScorer() = default;
    virtual int PairScore(int first, int second) const = 0;
};

// labels[i] = the k letters of code i (first base most significant), for
// the 4^k codes; index is the inverse map. k <= 0 gives empty tables; k above
// 15 is refused.
void KmerLabels(std::vector<std::string>& labels, std::map<std::string, int>& index, int k);

// The middle c bases of a k-mer code. An odd surplus drops its extra base
// from the end, or from the start when startSide is set.
int CentralKmer(int code, int k, int c, bool startSide);

// One line per pair (the first 101 and the last 100 of a longer path) with
// both events' labels for kl-mers; states of ks-mers are shortened to their
// central kl-mer first.
std::string dumpIndexPath(const std::vector<std::pair<std::int32_t, std::int32_t>>& path,
                          const skua::data_wrappers::VecView<const int>& states1,
                          const skua::data_wrappers::VecView<const int>& states2, int ks, int kl,
                          const int* score = nullptr, const StatePairScorer* scorer = nullptr);
std::string dumpIndexPath(const std::vector<std::pair<std::int32_t, std::int32_t>>& path,
                          const std::vector<int>& states1, const std::vector<int>& states2, int ks, int kl,
                          const int* score = nullptr, const StatePairScorer* scorer = nullptr);

// The values above a threshold (0.1, or -2.3 for log values) of the first
// 200 events.
std::string dumpEventStates(const skua::data_wrappers::MatView<const float>& values, int k);
std::string dumpEventStates(const skua::data_wrappers::MatView<const double>& values, int k);
std::string dumpEventStates(const StateBandView<const float>& values, int k);
std::string dumpEventStates(const StateBandView<const double>& values, int k);

// The labels of a state sequence in the compact vector form; code 4^k shows
// as "[]".
std::string dumpDataView(const skua::data_wrappers::VecView<const int>& states, int k, bool writeAll,
                         int limit);
std::string dumpDataView(const std::vector<int>& states, int k, bool writeAll, int limit);

// The middle base of each change of state, at most 100 of them.
std::string dumpPathSequence(const std::vector<int>& states, int k);

}  // namespace BasecallCore
