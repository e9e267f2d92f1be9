// bench-links: nn
// The chunk call on 5,000-sample chunks of a raw flip-flop network with
// random weights: convolution (1 -> 16, window 19, stride 5), a stack of GRU
// layers of alternating direction and a global-norm two-state output. Every
// thread builds its own network and runner, as the pipeline's workers share
// nothing they write; BLAS runs single-threaded. "samples/s" is the total
// over all threads, "per_thread" the mean per thread. The batch cases run
// "batch" chunks through the runner at once, as a runner thread of the chunk
// caller does with "chunks_per_runner"; "GFLOP/s" counts the network's
// multiply-adds (two operations each) over all threads. "size" 80 is the
// bundled model's shape, 64 the one before it.
#include <benchmark/benchmark.h>

#include <boost/log/core/core.hpp>

#include <memory>
#include <random>
#include <vector>

#include "bench/Peaks.h"
#include "common/Allocator.h"
#include "common/views/MatView.h"
#include "common/views/VecView.h"
#include "decode/md/EventData.h"
#include "nn/runner/NNCallerCblas.h"
#include "nn/runner/NNRunnerCblas.h"

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using Floats = std::vector<float, Common::Allocator<float, 64>>;

constexpr int kSamples = 5000;
constexpr int kStride = 5;

class RandomWeights {
public:
    explicit RandomWeights(unsigned seed) : gen_(seed) {}

    MatView<float> Matrix(int rows, int cols, float scale) {
        Floats& m = Fill(static_cast<std::size_t>(rows) * cols, scale);
        return MatView<float>(m.data(), rows, cols);
    }
    VecView<float> Vector(int n, float scale) {
        Floats& v = Fill(static_cast<std::size_t>(n), scale);
        return VecView<float>(v.data(), n, 1);
    }

private:
    Floats& Fill(std::size_t n, float scale) {
        std::normal_distribution<float> dist(0.0f, scale);
        arrays_.push_back(std::make_unique<Floats>(n));
        for (float& x : *arrays_.back()) x = dist(gen_);
        return *arrays_.back();
    }

    std::mt19937 gen_;
    std::vector<std::unique_ptr<Floats>> arrays_;
};

std::shared_ptr<BasecallCore::NNCallerCblas> FlipflopNetwork(int layers, int size) {
    RandomWeights w(7);
    auto network = std::make_shared<BasecallCore::NNCallerCblas>();
    network->featureFunction = BasecallCore::FeatureFunction::Raw;
    network->decodeType = BasecallCore::DecodeType::Flipflop;
    network->eventWindow = {0};
    network->stateCount = 4;
    network->AddConvolutionLayer(BasecallCore::Activation::tanh, 1, 19, 16, kStride, 9, 9,
                                 w.Matrix(19, 16, 0.5f), w.Vector(16, 0.1f));
    int insize = 16;
    for (int i = 0; i < layers; ++i) {
        BasecallCore::GruParams params;
        for (auto& gate : params) {
            gate.iW = w.Matrix(insize, size, 0.3f);
            gate.sW = w.Matrix(size, size, 0.3f);
            gate.b = w.Vector(size, 0.1f);
        }
        network->AddGRULayer(insize, size, params, i % 2 == 0, true, false);
        insize = size;
    }
    network->AddGlobalNormTwoStateLayer(insize, 40, w.Matrix(insize, 40, 0.3f), w.Vector(40, 0.1f), 1.0f);
    network->outputSize = 40;
    return network;
}

void BM_FlipflopCall(benchmark::State& state) {
    // Without sinks the logging core would print every verbose record; the
    // callers of the runner log through their own sinks, if at all.
    boost::log::core::get()->set_logging_enabled(false);
    const int layers = static_cast<int>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    const auto network = FlipflopNetwork(layers, size);
    const auto runner = std::make_shared<BasecallCore::NNRunnerCblas>(network, kSamples);
    runner->normaliseRaw = false;

    std::mt19937 gen(11 + static_cast<unsigned>(state.thread_index()));
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> raw(kSamples);
    for (float& x : raw) x = dist(gen);
    Common::EventData<Common::Deep> events;
    events.Resize((kSamples + kStride - 1) / kStride);
    BasecallCore::TransProbs probs;

    for (auto _ : state) {
        runner->Call(events, VecView<const float>(raw), 4000.0f, probs, 1e-5f, -1, -1, true, true, false);
        benchmark::DoNotOptimize(runner->results.states.data());
        if (events.size() == 0) {
            state.SkipWithError("the chunk call failed");
            break;
        }
    }
    // Each thread counts what it called; the sums are divided by wall time.
    const double called = static_cast<double>(kSamples) * static_cast<double>(state.iterations());
    state.counters["samples/s"] = benchmark::Counter(called, benchmark::Counter::kIsRate);
    state.counters["per_thread"] =
        benchmark::Counter(called, benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FlipflopCall)
    ->Args({3, 64})
    ->Args({5, 96})
    ->ArgNames({"gru", "size"})
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(14)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Multiply-adds times two per input sample of FlipflopNetwork: the
// convolution, every GRU layer's input and recurrent products and the output
// layer, per output row of the stride.
double FlopsPerSample(int layers, int size) {
    double perRow = 2.0 * 19 * 16;
    int insize = 16;
    for (int i = 0; i < layers; ++i) {
        perRow += 2.0 * insize * 3 * size + 2.0 * size * 3 * size;
        insize = size;
    }
    perRow += 2.0 * insize * 40;
    return perRow / kStride;
}

// Chunks of unequal length around kSamples (as a read's last chunk is
// shorter), each with its own events, for one thread.
struct Batch {
    Batch(int count, unsigned seed) : samples(static_cast<std::size_t>(count)), events(samples.size()) {
        std::mt19937 gen(seed);
        std::normal_distribution<float> dist(0.0f, 1.0f);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const int n = kSamples - static_cast<int>(i % 4) * kStride * 50;
            samples[i].resize(static_cast<std::size_t>(n));
            for (float& x : samples[i]) x = dist(gen);
            events[i].Resize(static_cast<std::uint64_t>((n + kStride - 1) / kStride));
            total += static_cast<double>(n);
        }
    }
    std::vector<BasecallCore::NNRunner::RawChunk> Inputs() {
        std::vector<BasecallCore::NNRunner::RawChunk> inputs;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            inputs.push_back({&events[i], VecView<const float>(samples[i])});
        }
        return inputs;
    }
    std::vector<std::vector<float>> samples;
    std::vector<Common::EventData<Common::Deep>> events;
    double total = 0.0;
};

void SetRates(benchmark::State& state, double samples, double flopsPerSample) {
    state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
    state.counters["per_thread"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
    state.counters["GFLOP/s"] =
        benchmark::Counter(samples * flopsPerSample * 1e-9, benchmark::Counter::kIsRate);
}

// The network alone over a batch (input already scaled).
void BM_ForwardBatch(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    const int layers = static_cast<int>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    const int count = static_cast<int>(state.range(2));
    const auto network = FlipflopNetwork(layers, size);
    const auto runner = std::make_shared<BasecallCore::NNRunnerCblas>(network, kSamples);
    Batch batch(count, 11 + static_cast<unsigned>(state.thread_index()));
    std::vector<int> rows;
    for (const auto& s : batch.samples) rows.push_back(static_cast<int>(s.size()));
    runner->ReserveBatch(kSamples, count);
    for (int i = 0; i < count; ++i) {
        const MatView<float> input = runner->GetInputView(i);
        for (std::size_t j = 0; j < batch.samples[static_cast<std::size_t>(i)].size(); ++j) {
            input(j, 0) = batch.samples[static_cast<std::size_t>(i)][j];
        }
    }
    for (auto _ : state) {
        const auto& out = runner->RunBatch(rows);
        benchmark::DoNotOptimize(out.front().data());
    }
    SetRates(state, batch.total * static_cast<double>(state.iterations()), FlopsPerSample(layers, size));
}
BENCHMARK(BM_ForwardBatch)
    ->ArgsProduct({{3}, {64, 80}, {1, 8, 20, 32}})
    ->ArgNames({"gru", "size", "batch"})
    ->Threads(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The whole chunk call (network and flip-flop decoding) over a batch.
void BM_CallBatch(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    const int layers = static_cast<int>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    const int count = static_cast<int>(state.range(2));
    const auto network = FlipflopNetwork(layers, size);
    const auto runner = std::make_shared<BasecallCore::NNRunnerCblas>(network, kSamples);
    runner->normaliseRaw = false;
    Batch batch(count, 11 + static_cast<unsigned>(state.thread_index()));
    const auto inputs = batch.Inputs();
    BasecallCore::TransProbs probs;
    std::size_t called = 0;
    for (auto _ : state) {
        runner->CallBatch(inputs, 4000.0f, probs, 1e-5f, -1, -1, true, true, false,
                          [&called](std::size_t) { ++called; });
    }
    benchmark::DoNotOptimize(called);
    SetRates(state, batch.total * static_cast<double>(state.iterations()), FlopsPerSample(layers, size));
}
BENCHMARK(BM_CallBatch)
    ->ArgsProduct({{3}, {64, 80}, {1, 8, 20, 32}})
    ->ArgNames({"gru", "size", "batch"})
    ->Threads(1)
    ->Threads(14)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The machine's sgemm peak, in the same run as the figures above.
using quarro_bench::BM_FmaPeak;
using quarro_bench::BM_SgemmPeak;
BENCHMARK(BM_FmaPeak);
BENCHMARK(BM_SgemmPeak)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
