// bench-links: data_source pipeline
// The per-pair work of the paired-read program outside the chunk calls:
// (a) prior labels from a single-read call of 3,000 events (move table and
// sequence, second strand reversed), as the data handler's loader derives
// them; (b) the pre-aligner on a pair of 1,000-label strands of 5,000
// samples (template level and spread, then the banded label alignment with
// the default band of 1,000). Per-pair costs, one thread; the whole-run
// script sets them against the time a pair takes in a run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "data_source/FileDataHandlerMD.h"
#include "pipeline/ReadHolderMD.h"
#include "pipeline/ReadMDAligner.h"

namespace {

using DataSource::FileDataHandlerMD;

void BM_MoveLabels(benchmark::State& state) {
    std::mt19937 rng(7);
    const std::size_t events = 3000;
    std::vector<std::uint8_t> moves(events);
    std::string sequence;
    for (auto& move : moves) {
        move = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : 1);
        for (int i = 0; i < move; ++i) {
            sequence += "ACGT"[rng() % 4];
        }
    }
    moves[0] = 1;
    sequence += "A";
    const std::string fastq = "@read\n" + sequence + "\n+\n" + std::string(sequence.size(), '!') + "\n";
    FileDataHandlerMD handler(5, 1, nullptr, nullptr);
    handler.NoMoreData();
    for (auto _ : state) {
        FileDataHandlerMD::PriorReadInfo prior;
        prior.stride = 5;
        handler.ComputeMoveLabels(moves, fastq, prior, true);
        benchmark::DoNotOptimize(prior.labels.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MoveLabels)->Unit(benchmark::kMicrosecond);

std::vector<std::int32_t> Mismatch() {
    std::vector<std::int32_t> scores(64 * 64, -300);
    for (int i = 0; i < 64; ++i) {
        scores[static_cast<std::size_t>(i * 65)] = -50;
    }
    return scores;
}

void BM_PreAlign(benchmark::State& state) {
    std::mt19937 rng(11);
    const std::size_t labels = 1000;
    const std::size_t stride = 5;
    std::vector<std::int32_t> first(labels);
    for (auto& label : first) {
        label = static_cast<std::int32_t>(rng() % 64);
    }
    // The second strand: the same labels with one in ten changed.
    std::vector<std::int32_t> second = first;
    for (auto& label : second) {
        if (rng() % 10 == 0) {
            label = static_cast<std::int32_t>(rng() % 64);
        }
    }
    std::vector<std::int16_t> signal(labels * stride);
    for (auto& sample : signal) {
        sample = static_cast<std::int16_t>(400 + rng() % 200);
    }
    const std::vector<std::int32_t> scores = Mismatch();
    BasecallPipeline::ReadMDAligner aligner(
        skua::data_wrappers::MatView<const std::int32_t>(scores.data(), 64, 64), 500, 300, 10, 1000);
    for (auto _ : state) {
        state.PauseTiming();
        AsyncCaller::ReadHolderMD pair;
        std::vector<std::int16_t> raw1 = signal;
        std::vector<std::int16_t> raw2 = signal;
        std::vector<std::int32_t> labels1 = first;
        std::vector<std::int32_t> labels2 = second;
        pair.SetStrandSignal(raw1, raw2, 0, true, 1.0f);
        pair.SetStrandLabels(labels1, labels2, stride, true);
        pair.info1.template_length = signal.size();
        pair.info2.template_length = signal.size();
        state.ResumeTiming();
        benchmark::DoNotOptimize(aligner.Preprocess(pair));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreAlign)->Unit(benchmark::kMillisecond);

}  // namespace
