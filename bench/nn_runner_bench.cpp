// bench-links: nn
// The chunk call on 5,000-sample chunks of a raw flip-flop network with
// random weights: convolution (1 -> 16, window 19, stride 5), a stack of GRU
// layers of alternating direction and a global-norm two-state output. Every
// thread builds its own network and runner, as the pipeline's workers share
// nothing they write; BLAS runs single-threaded. "samples/s" is the total
// over all threads, "per_thread" the mean per thread.
#include <benchmark/benchmark.h>

#include <boost/log/core/core.hpp>

#include <memory>
#include <random>
#include <vector>

#include "common/Allocator.h"
#include "data_source/views/MatView.h"
#include "data_source/views/VecView.h"
#include "decode/md/EventData.h"
#include "nn/layers/NNCallerCblas.h"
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
    network->AddGlobalNormTwoStateLayer(insize, 40, w.Matrix(insize, 40, 0.3f), w.Vector(40, 0.1f),
                                        1.0f);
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
        runner->Call(events, VecView<const float>(raw), 4000.0f, probs, 1e-5f, -1, -1, true, true,
                     false);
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

}  // namespace
