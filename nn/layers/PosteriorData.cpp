/*
 * Builds, sizes and converts the two forms of a chunk's result record and finds the largest
 * posterior of each row. Both forms share the size computation and the search, so they differ only
 * in who owns the storage. The order of calls matters: posterior is set first, Resize takes the
 * event count from its rows, and FindRowMaxima then needs one entry per row in its two output
 * columns.
 */
#include "nn/layers/PosteriorData.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace BasecallCore {

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

// Entry i is the sum of entries 0 .. i-1: where each canonical base's
// modified bases start in the modified-base columns.
std::vector<int> ExclusivePrefixSums(const std::vector<int>& counts) {
    // Counts {1, 0, 2} give {0, 1, 1}: a base without modified bases shares its offset with the
    // next one, and the total of 3 is not stored.
    std::vector<int> offsets;
    offsets.reserve(counts.size());
    int running = 0;
    for (int count : counts) {
        offsets.push_back(running);
        running += count;
    }
    return offsets;
}

void CheckKmerLength(int k) {
    // qdata holds 4k values per event; a negative k has no sensible size.
    if (k < 0) {
        throw std::runtime_error("K-mer length of a posterior record cannot be negative: " +
                                 std::to_string(k));
    }
}

// Element counts, not bytes, for the columns that Resize sets.
struct Sizes {
    std::uint64_t perEvent;
    std::uint64_t qdata;
    std::uint64_t flipflop;
};

Sizes TargetSizes(const MatView<float>& posterior, int k, bool flipflop) {
    const std::uint64_t n = posterior.rows();
    // 100 rows with k = 5 give 100 entries per event column, 2000 in qdata and 800 or 0 in
    // flipflopProbs. The cast relies on k not being negative, which CheckKmerLength ensures at
    // construction.
    return {n, n * 4u * static_cast<std::uint64_t>(k), flipflop ? 8u * n : 0u};
}

template <typename T>
VecView<T> ViewOf(const std::vector<T>& vec) {
    // The record owns its data; callers of the Shallow form may write.
    auto& mutableVec = const_cast<std::vector<T>&>(vec);
    return VecView<T>(mutableVec);
}

template <typename T>
std::vector<T> CopyOf(const VecView<T>& view) {
    // Goes through the iterators instead of copying raw memory, since a view's elements may lie a
    // stride apart.
    return std::vector<T>(view.begin(), view.end());
}

// Shared body of both forms: the error texts follow the row view's.
template <typename Ints, typename Floats>
void FindMaxima(const MatView<float>& posterior, Ints& bestStates, Floats& bestProbs) {
    for (std::uint64_t i = 0; i < posterior.rows(); ++i) {
        const VecView<float> row = posterior.row(i);
        // Checked row by row: when an output is too short, the rows before it have already been
        // written.
        if (i >= bestStates.size() || i >= bestProbs.size()) {
            throw std::out_of_range("row index out of bounds.");
        }
        // Without columns there is no first value to start from; the row's two entries keep what
        // they held.
        if (row.size() == 0) {
            continue;
        }
        int best = 0;
        float bestValue = row[0];
        for (std::uint64_t c = 1; c < row.size(); ++c) {
            // Strictly greater, so {0.2, 0.5, 0.5} gives column 1. A NaN in column 0 stays the
            // result because no comparison with it is true; a later NaN is passed over.
            if (row[c] > bestValue) {
                bestValue = row[c];
                best = static_cast<int>(c);
            }
        }
        bestStates[i] = best;
        bestProbs[i] = bestValue;
    }
}

}  // namespace

// ---------------------------------------------------------------- Deep --

PosteriorData<Deep>::PosteriorData(int kmerLength, int alphabet, std::vector<int> mods)
    : k(kmerLength), alphabetSize(alphabet), canNmods(std::move(mods)) {
    CheckKmerLength(k);
    // Reads the member, because mods was moved from in the initializer list.
    canNmodsOffsets = ExclusivePrefixSums(canNmods);
}

// The columns become independent of the viewed storage, but posterior remains a view: its values
// must be kept alive elsewhere.
PosteriorData<Deep>::PosteriorData(const PosteriorData<Shallow>& other)
    : weights(CopyOf(other.weights)),
      moves(CopyOf(other.moves)),
      states(CopyOf(other.states)),
      stateProbs(CopyOf(other.stateProbs)),
      bestStates(CopyOf(other.bestStates)),
      bestProbs(CopyOf(other.bestProbs)),
      qdata(CopyOf(other.qdata)),
      flipflopProbs(CopyOf(other.flipflopProbs)),
      auxBytes0(CopyOf(other.auxBytes0)),
      auxBytes1(CopyOf(other.auxBytes1)),
      auxBytes2(CopyOf(other.auxBytes2)),
      posterior(other.posterior),
      auxValue(other.auxValue),
      score(other.score),
      k(other.k),
      alphabetSize(other.alphabetSize),
      canNmods(other.canNmods),
      canNmodsOffsets(other.canNmodsOffsets) {}

void PosteriorData<Deep>::Reset() {
    weights.clear();
    moves.clear();
    states.clear();
    stateProbs.clear();
    bestStates.clear();
    bestProbs.clear();
    qdata.clear();
    flipflopProbs.clear();
    auxBytes0.clear();
    auxBytes1.clear();
    auxBytes2.clear();
    posterior = MatView<float>();
}

void PosteriorData<Deep>::Resize(bool flipflop) {
    // Existing elements survive: going from 100 to 120 rows keeps the first 100 values and zeroes
    // 20. After a Reset every element starts at zero.
    const Sizes sizes = TargetSizes(posterior, k, flipflop);
    weights.resize(sizes.perEvent);
    moves.resize(sizes.perEvent);
    states.resize(sizes.perEvent);
    stateProbs.resize(sizes.perEvent);
    bestStates.resize(sizes.perEvent);
    bestProbs.resize(sizes.perEvent);
    qdata.resize(sizes.qdata);
    flipflopProbs.resize(sizes.flipflop);
    auxBytes0.clear();
    auxBytes1.clear();
    auxBytes2.clear();
}

void PosteriorData<Deep>::FindRowMaxima() { FindMaxima(posterior, bestStates, bestProbs); }

// ------------------------------------------------------------- Shallow --

PosteriorData<Shallow>::PosteriorData(int kmerLength, int alphabet, std::vector<int> mods)
    : k(kmerLength), alphabetSize(alphabet), canNmods(std::move(mods)) {
    CheckKmerLength(k);
    canNmodsOffsets = ExclusivePrefixSums(canNmods);
}

// Scalars and modified-base counts are copied once, so a later change of the Deep record's score
// does not show here, while changed column elements do.
PosteriorData<Shallow>::PosteriorData(const PosteriorData<Deep>& deep)
    : weights(ViewOf(deep.weights)),
      moves(ViewOf(deep.moves)),
      states(ViewOf(deep.states)),
      stateProbs(ViewOf(deep.stateProbs)),
      bestStates(ViewOf(deep.bestStates)),
      bestProbs(ViewOf(deep.bestProbs)),
      qdata(ViewOf(deep.qdata)),
      flipflopProbs(ViewOf(deep.flipflopProbs)),
      auxBytes0(ViewOf(deep.auxBytes0)),
      auxBytes1(ViewOf(deep.auxBytes1)),
      auxBytes2(ViewOf(deep.auxBytes2)),
      posterior(deep.posterior),
      auxValue(deep.auxValue),
      score(deep.score),
      k(deep.k),
      alphabetSize(deep.alphabetSize),
      canNmods(deep.canNmods),
      canNmodsOffsets(deep.canNmodsOffsets) {}

// Drops the views without touching the storage behind them. Since views cannot grow, new ones must
// be assigned before a Resize to a non-zero size.
void PosteriorData<Shallow>::Reset() {
    weights = {};
    moves = {};
    states = {};
    stateProbs = {};
    bestStates = {};
    bestProbs = {};
    qdata = {};
    flipflopProbs = {};
    auxBytes0 = {};
    auxBytes1 = {};
    auxBytes2 = {};
    posterior = MatView<float>();
}

void PosteriorData<Shallow>::Resize(bool flipflop) {
    const Sizes sizes = TargetSizes(posterior, k, flipflop);
    // The views shrink one after another, so if one throws, those before it have already been
    // shortened.
    weights.Resize(sizes.perEvent);
    moves.Resize(sizes.perEvent);
    states.Resize(sizes.perEvent);
    stateProbs.Resize(sizes.perEvent);
    bestStates.Resize(sizes.perEvent);
    bestProbs.Resize(sizes.perEvent);
    qdata.Resize(sizes.qdata);
    flipflopProbs.Resize(sizes.flipflop);
    auxBytes0.Resize(0);
    auxBytes1.Resize(0);
    auxBytes2.Resize(0);
}

// Writes through the views, so the results land in the storage they cover.
void PosteriorData<Shallow>::FindRowMaxima() { FindMaxima(posterior, bestStates, bestProbs); }

}  // namespace BasecallCore
