// bench-links: decode nn
// Paired-read decoding as the paired-read chunk caller runs it on each
// chunk: the joint banded decoder at k = 5 over two strands of 1000 blocks
// with a near-diagonal band of half-width 5 (emissions included), and event
// detection over raw signal. The decoder is sized as the chunk caller sizes
// it (5 x events x half-width nodes) and reused across iterations.

#include <benchmark/benchmark.h>
#include <boost/log/core/core.hpp>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include "decode/md/EventDetection.h"
#include "decode/md/PairBand.h"
#include "decode/md/ViterbiMD.h"

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

constexpr int kBlocks = 1000;
constexpr int kHalfWidth = 5;
constexpr int kStates = 1024;

std::vector<float> RandomPosteriors(int rows, int states, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> logit(0.0f, 2.0f);
    std::vector<float> post(static_cast<std::size_t>(rows) * states);
    for (int r = 0; r < rows; ++r) {
        float* row = post.data() + static_cast<std::size_t>(r) * states;
        float sum = 0.0f;
        for (int s = 0; s < states; ++s) {
            row[s] = std::exp(logit(rng));
            sum += row[s];
        }
        for (int s = 0; s < states; ++s) {
            row[s] /= sum;
        }
    }
    return post;
}

double ResidentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_ViterbiMDCall(benchmark::State& state) {
    // The decoder's verbose lines would go to the console without sinks.
    boost::log::core::get()->set_logging_enabled(false);
    const std::vector<float> post1 = RandomPosteriors(kBlocks, kStates, 1);
    const std::vector<float> post2 = RandomPosteriors(kBlocks, kStates, 2);
    const std::vector<float> stay(kBlocks, 0.3f);
    BasecallMD::BlockPath diagonal;
    for (int b = 0; b < kBlocks; ++b) {
        diagonal.emplace_back(b, b);
    }
    std::vector<int> lower;
    std::vector<int> upper;
    BasecallMD::BandFromAlignment(diagonal, kHalfWidth, lower, upper);
    std::int64_t cells = 0;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        cells += upper[i] - lower[i] + 1;
    }

    const double before = ResidentMegabytes();
    BasecallMD::ViterbiMD decoder(5 * kBlocks * kHalfWidth, kBlocks, kStates);
    const std::vector<int> initial(kStates, 0);
    std::vector<std::pair<int, int>> path;
    std::vector<short> states;
    const MatView<const float> view1(post1.data(), kBlocks, kStates);
    const MatView<const float> view2(post2.data(), kBlocks, kStates);
    const VecView<const float> stays(stay);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            decoder.Call(view1, view2, stays, stays, lower, upper, initial, path, states, 0.25f, 0.25f));
    }
    state.counters["band_cells/s"] =
        benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate);
    // Google Benchmark runs this function more than once; after the first
    // decoder is freed, glibc raises its mmap threshold and later decoders
    // land in pages that are already resident, so only the first run's
    // growth measures the decoder.
    static const double decoderMegabytes = ResidentMegabytes() - before;
    state.counters["decoder_MB"] = decoderMegabytes;
    state.counters["path_steps"] = static_cast<double>(path.size());
}

void BM_DetectEvents(benchmark::State& state) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 1.5f);
    std::uniform_real_distribution<float> level(60.0f, 120.0f);
    std::uniform_int_distribution<int> dwell(5, 20);
    std::vector<float> signal;
    while (signal.size() < 1000000) {
        const float mean = level(rng);
        for (int i = dwell(rng); i > 0; --i) {
            signal.push_back(mean + noise(rng));
        }
    }
    std::size_t events = 0;
    for (auto _ : state) {
        const auto table = BasecallMD::DetectEvents(VecView<const float>(signal), 3, 6, 1.4, 9.0, 0.2);
        events = table.size();
        benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(signal.size()));
    state.counters["events"] = static_cast<double>(events);
}

}  // namespace

BENCHMARK(BM_ViterbiMDCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectEvents)->Unit(benchmark::kMillisecond);
