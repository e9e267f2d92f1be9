// bench-links: decode nn
// Decoders on one chunk of 1000 events, as each runner thread runs them
// once per chunk: the flip-flop road (forward score, posteriors, Viterbi)
// and the k = 5 transducer. A workspace is reused across iterations like a
// runner's scratch.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decode/basecall/DecoderWorkspace.h"
#include "decode/basecall/FlipflopDecode.h"
#include "decode/basecall/KmerStateTable.h"
#include "decode/basecall/NontransducerDecode.h"
#include "decode/basecall/TransducerDecode.h"

namespace {

using BasecallCore::DecoderWorkspace;
using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

// Times each decoder on a matrix of 1,000 event rows filled with random values before the timed
// loop starts. The forward score and the Viterbi decoder take the scores through const views, so
// their benchmarks reuse one matrix for all iterations, while the posteriors take a writable view
// and get a fresh copy each time. The chunk benchmark chains all three flip-flop steps over one
// shared buffer, so their order matters there. Items are counted as events, which makes the
// reported item rate events per second.
constexpr int kEvents = 1000;

// Draws n independent values from low up to, but not including, high. The fixed seed gives every
// run the same input, so timings from repeated runs stay comparable; each benchmark passes its own
// seed.
std::vector<float> Random(std::size_t n, float low, float high, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> values(n);
    for (float& v : values) {
        v = dist(rng);
    }
    return values;
}

// Argument 1 asks for the kernels of processors without AVX-512.
void BM_FlipflopForwardScore(benchmark::State& state) {
    // Only the value 1 selects the narrower kernels; any other argument takes the widest ones.
    const auto kernels =
        state.range(0) == 1 ? BasecallCore::FlipflopKernels::NoAvx512 : BasecallCore::FlipflopKernels::Widest;
    const std::int32_t modColumns = 0;
    const std::vector<float> scores = Random(kEvents * 40, -5.0f, 5.0f, 1);
    const MatView<const float> view(scores.data(), kEvents, 40);
    for (auto _ : state) {
        benchmark::DoNotOptimize(BasecallCore::FlipflopForwardScore(modColumns, view, kernels));
    }
    // One iteration handles the whole matrix, so 10 iterations count as 10,000 items.
    state.SetItemsProcessed(state.iterations() * kEvents);
}

// Argument 1 as above.
void BM_FlipflopPosteriors(benchmark::State& state) {
    const auto kernels =
        state.range(0) == 1 ? BasecallCore::FlipflopKernels::NoAvx512 : BasecallCore::FlipflopKernels::Widest;
    const std::int32_t modColumns = 0;
    const std::vector<float> scores = Random(kEvents * 40, -5.0f, 5.0f, 2);
    std::vector<float> work(scores.size());
    std::vector<float> qdata(kEvents * 4);
    std::vector<std::uint8_t> bytes(kEvents * 8);
    DecoderWorkspace workspace;
    for (auto _ : state) {
        state.PauseTiming();
        // The posteriors may write to their input, so each iteration restores the same scores
        // first. Both vectors hold 40,000 floats, so the assignment reuses the existing buffer,
        // and the pause keeps the copy out of the measured time.
        work = scores;
        state.ResumeTiming();
        BasecallCore::FlipflopPosteriors(modColumns, MatView<float>(work.data(), kEvents, 40),
                                         MatView<float>(qdata.data(), kEvents, 4),
                                         VecView<std::uint8_t>(bytes), &workspace, kernels);
        // The results leave through buffers rather than a return value; handing the pointer over
        // keeps the compiler from treating them as unused.
        benchmark::DoNotOptimize(qdata.data());
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

// Needs no working copy, because the scores are passed as const. The path goes into states, one
// entry per event, and the returned value is kept alive so that the call is not dropped.
void BM_FlipflopDecode(benchmark::State& state) {
    const std::int32_t modColumns = 0;
    const std::vector<float> scores = Random(kEvents * 40, -5.0f, 5.0f, 3);
    std::vector<std::int32_t> states(kEvents);
    DecoderWorkspace workspace;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BasecallCore::FlipflopDecode(
            modColumns, MatView<const float>(scores.data(), kEvents, 40), states, &workspace));
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

// The whole flip-flop road of a chunk call.
void BM_FlipflopChunk(benchmark::State& state) {
    const std::int32_t modColumns = 0;
    const std::vector<float> scores = Random(kEvents * 40, -5.0f, 5.0f, 4);
    std::vector<float> work(scores.size());
    std::vector<float> qdata(kEvents * 4);
    std::vector<std::uint8_t> bytes(kEvents * 8);
    std::vector<std::int32_t> states(kEvents);
    DecoderWorkspace workspace;
    for (auto _ : state) {
        state.PauseTiming();
        work = scores;
        state.ResumeTiming();
        // This view shares memory with work, so the subtraction below changes what the next two
        // calls read.
        const MatView<float> view(work.data(), kEvents, 40);
        // Spreads the forward score evenly over the events: a total of 4,200 over 1,000 events
        // would take 4.2 off every entry. The score must be taken before the loop changes the
        // buffer.
        const auto shift = static_cast<float>(BasecallCore::FlipflopForwardScore(modColumns, view) / kEvents);
        for (float& v : work) {
            v -= shift;
        }
        BasecallCore::FlipflopPosteriors(modColumns, view, MatView<float>(qdata.data(), kEvents, 4),
                                         VecView<std::uint8_t>(bytes), &workspace);
        // Runs last because it reads the same buffer that the posteriors were given to write to,
        // so it decodes whatever they leave there.
        benchmark::DoNotOptimize(BasecallCore::FlipflopDecode(modColumns, view, states, &workspace));
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

// Each event row has 1,025 columns, one more than the 4^5 = 1,024 k-mers of length 5. The argument
// switches the homopolymer flag, and besides the states the decoder fills one move per event.
void BM_TransducerDecode1024(benchmark::State& state) {
    const bool homopolymer = state.range(0) != 0;
    const std::vector<float> post = Random(kEvents * 1025, 0.0f, 1.0f, 5);
    std::vector<int> states(kEvents);
    std::vector<std::uint8_t> moves(kEvents);
    float score = 0.0f;
    DecoderWorkspace workspace;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BasecallCore::TransducerDecode(
            MatView<const float>(post.data(), kEvents, 1025), VecView<int>(states), moves, &score,
            homopolymer, 1.0f, &workspace));
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

// Takes exactly 1,024 columns per event, without the extra one of the transducer input, and
// produces states and a score but no moves.
void BM_SimpleDecode1024(benchmark::State& state) {
    const std::vector<float> post = Random(kEvents * 1024, 0.0f, 1.0f, 6);
    std::vector<int> states(kEvents);
    float score = 0.0f;
    DecoderWorkspace workspace;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BasecallCore::SimpleDecode(MatView<const float>(post.data(), kEvents, 1024),
                                                            VecView<int>(states), &score, &workspace));
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_QualityData1024(benchmark::State& state) {
    const std::vector<float> post = Random(kEvents * 1024, 0.0f, 1.0f, 7);
    std::vector<float> quality(kEvents * 20);
    BasecallCore::KmerStateTable table;
    // The table must be built for the same 1,024 states as the matrix has columns. Building it
    // once before the loop leaves only the quality calculation in the timing.
    table.BuildStateTable(1024);
    for (auto _ : state) {
        table.GetQualityData(MatView<const float>(post.data(), kEvents, 1024),
                             MatView<float>(quality.data(), kEvents, 20));
        benchmark::DoNotOptimize(quality.data());
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

}  // namespace

// Each Arg registers a separate run, so the widest kernels (0) and those without AVX-512 (1)
// appear side by side on the same scores.
BENCHMARK(BM_FlipflopForwardScore)->Arg(0)->Arg(1)->ArgName("no_avx512");
BENCHMARK(BM_FlipflopPosteriors)->Arg(0)->Arg(1)->ArgName("no_avx512");
BENCHMARK(BM_FlipflopDecode);
BENCHMARK(BM_FlipflopChunk);
BENCHMARK(BM_TransducerDecode1024)->Arg(0)->Arg(1);
BENCHMARK(BM_SimpleDecode1024);
BENCHMARK(BM_QualityData1024);
