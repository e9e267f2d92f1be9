// bench-links: pair_align
// The pairwise aligner as its two users run it, reporting band cells per
// second: (a) barcode detection, a 150-base read-end window against a
// 24-base barcode with the synthetic kit's scores and free window ends (the
// band covers the whole matrix); (b) read-pair stitching, two related
// 2,000-symbol sequences in a band of 200. One aligner, reused, one thread.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pair_align/FastAlign.h"

namespace {

using PairAlignment::AlignmentColumns;
using PairAlignment::FastAlign;
using PairAlignment::ScoreMatrixView;
using PairAlignment::SymbolView;
using Codes = std::vector<std::int32_t>;

std::vector<std::int32_t> MatchMatrix(int match, int mismatch) {
    std::vector<std::int32_t> m(16, mismatch);
    for (int i = 0; i < 4; ++i) {
        m[static_cast<std::size_t>(i * 5)] = match;
    }
    return m;
}

Codes RandomCodes(std::mt19937& rng, int n) {
    Codes codes(static_cast<std::size_t>(n));
    for (auto& c : codes) {
        c = static_cast<std::int32_t>(rng() % 4);
    }
    return codes;
}

// A copy with about one symbol in ten substituted, inserted or deleted.
Codes Mutate(std::mt19937& rng, const Codes& source) {
    Codes out;
    for (const std::int32_t c : source) {
        switch (rng() % 30) {
        case 0:
            out.push_back(static_cast<std::int32_t>(rng() % 4));
            break;
        case 1:
            break;
        case 2:
            out.push_back(c);
            out.push_back(static_cast<std::int32_t>(rng() % 4));
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

void Run(benchmark::State& state, FastAlign& aligner, const Codes& first, const Codes& second) {
    AlignmentColumns columns;
    std::int64_t cells = 0;
    for (auto _ : state) {
        columns.clear();
        benchmark::DoNotOptimize(aligner.Align(SymbolView(first), SymbolView(second), columns));
        benchmark::ClobberMemory();
    }
    for (const std::int32_t count : aligner.BandCounts()) {
        cells += count;
    }
    state.counters["cells/s"] =
        benchmark::Counter(static_cast<double>(cells * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cells"] = static_cast<double>(cells);
}

void BM_BarcodeWindow(benchmark::State& state) {
    const auto matrix = MatchMatrix(100, -100);
    FastAlign aligner(ScoreMatrixView(matrix.data(), 4, 4, 4, 1), {100, 100, 100, 100, 0, 0, 100, 100}, 200);
    std::mt19937 rng(1);
    const Codes barcode = RandomCodes(rng, 24);
    Codes window = RandomCodes(rng, 63);
    window.insert(window.end(), barcode.begin(), barcode.end());
    const Codes tail = RandomCodes(rng, 63);
    window.insert(window.end(), tail.begin(), tail.end());
    Run(state, aligner, window, barcode);
}
BENCHMARK(BM_BarcodeWindow);

void BM_PairStitch(benchmark::State& state) {
    const auto matrix = MatchMatrix(5, -4);
    FastAlign aligner(ScoreMatrixView(matrix.data(), 4, 4, 4, 1), {0, 0, 8, 0, 0, 8}, 200);
    std::mt19937 rng(2);
    const Codes first = RandomCodes(rng, 2000);
    Codes second = Mutate(rng, first);
    second.resize(2000, 0);
    Run(state, aligner, first, second);
}
BENCHMARK(BM_PairStitch);

}  // namespace
