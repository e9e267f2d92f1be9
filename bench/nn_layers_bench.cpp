// bench-links: nn_layers
// Speed of the network layers over a chunk of 1000 rows, with the single-
// threaded sgemm peak of this machine as the yardstick. The "FLOPS" counter
// counts multiply-adds as two operations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/Peaks.h"
#include "common/Allocator.h"
#include "common/views/MatView.h"
#include "common/views/VecView.h"
#include "nn/layers/Bidir.h"
#include "nn/layers/Feedforward.h"
#include "nn/layers/GlobalNormTwoState.h"
#include "nn/layers/Gru.h"
#include "nn/layers/Lstm.h"
#include "nn/layers/Softmax.h"
#include "nn/layers/VectorMath.h"
#include "nn/layers/WindowLayer.h"

namespace {

using BasecallCore::CblasLayer;
using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using Floats = std::vector<float, Common::Allocator<float, 64>>;

// Times the forward pass of recurrent, convolution and output layers on random data, along with
// the element functions and the matrix product inside a recurrent step. Most layer benchmarks fill
// weight arrays, build a layer over views of them and pass it to RunLayer, which allocates the
// buffers up front and times only Forward; the convolution drives its two stages itself. The
// arrays are locals declared before the layer, so they outlive it. The operation counts cover
// matrix products alone, so activations and other work lower the reported rate against the peak
// benchmarks.
constexpr int kRows = 1000;

// The generator is seeded anew on each call, so calls with equal n and scale return equal values.
// A recurrent layer with insize equal to size thus has identical iW and sW, and both directions of
// BM_BidirGru share the same weights.
Floats Random(std::size_t n, float scale = 0.3f) {
    std::mt19937 gen(42);
    std::normal_distribution<float> dist(0.0f, scale);
    Floats v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// Parameter arrays for one recurrent layer: gates x (iW, sW, b, p).
struct GateStore {
    // Each gate appends four arrays, so gate k starts at index 4 * k; gate 2 uses 8 to 11. Growth
    // of the outer vector moves the inner ones without moving their heap buffers, so views taken
    // earlier stay valid. A copied GateStore would still have params pointing into the source's
    // arrays.
    GateStore(int gates, int insize, int size) {
        for (int k = 0; k < gates; ++k) {
            arrays.push_back(Random(static_cast<std::size_t>(insize) * size));
            arrays.push_back(Random(static_cast<std::size_t>(size) * size));
            arrays.push_back(Random(size));
            arrays.push_back(Random(size));
            BasecallCore::GateParams gate;
            gate.iW = MatView<float>(arrays[4 * k].data(), insize, size);
            gate.sW = MatView<float>(arrays[4 * k + 1].data(), size, size);
            gate.b = VecView<float>(arrays[4 * k + 2]);
            gate.p = VecView<float>(arrays[4 * k + 3]);
            params.push_back(gate);
        }
    }
    std::vector<Floats> arrays;
    std::vector<BasecallCore::GateParams> params;
};

// Runs one layer over a chunk the way the runner does; flops per call for
// the rate counter.
void RunLayer(benchmark::State& state, const CblasLayer& layer, int inRows, double flops) {
    Floats in = Random(static_cast<std::size_t>(inRows) * layer.insize, 1.0f);
    const int outRows = layer.OutputLength(inRows);
    // Output rows are padded to a multiple of 8 floats: a size of 40 stays 40, while 1025 becomes
    // 1032. The allocation and the view must use the same stride.
    const std::int64_t stride = 8 * ((layer.size + 7) / 8);
    Floats out(static_cast<std::size_t>(outRows) * stride);
    // Sized by the layer for this row count and allocated once, so the loop measures no
    // allocation.
    Floats workspace(layer.WorkspaceSize(inRows));
    const MatView<float> inView(in.data(), inRows, layer.insize);
    MatView<float> outView(out.data(), outRows, layer.size, stride, 1);
    for (auto _ : state) {
        layer.Forward(inView, outView, workspace.data());
        benchmark::DoNotOptimize(out.data());
    }
    // This counter kind multiplies the value by the iteration count and divides by time, so flops
    // must describe a single Forward call.
    state.counters["FLOPS"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(inRows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Gru(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    GateStore store(3, size, size);
    const BasecallCore::GruParams params = {store.params[0], store.params[1], store.params[2]};
    const BasecallCore::Gru layer(size, size, params, false, true, false);
    // Three gates each multiply an input row and a state row, both size wide. For size 96 that is
    // 2 * 1000 * 3 * 96 * 192 = 110,592,000 operations.
    RunLayer(state, layer, kRows, 2.0 * kRows * 3 * size * (size + size));
}
BENCHMARK(BM_Gru)->Arg(64)->Arg(96)->Arg(256);

void BM_Lstm(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    GateStore store(4, size, size);
    const BasecallCore::LstmParams params = {store.params[0], store.params[1], store.params[2],
                                             store.params[3]};
    const BasecallCore::Lstm layer(size, size, params, false);
    // Four gates instead of three, so a call counts 4/3 of the GRU's operations at equal size.
    RunLayer(state, layer, kRows, 2.0 * kRows * 4 * size * (size + size));
}
BENCHMARK(BM_Lstm)->Arg(64)->Arg(96)->Arg(256);

void BM_BidirGru(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    // Both directions read rows of 2 * size, the width a preceding bidirectional layer would
    // deliver.
    GateStore fwd(3, 2 * size, size), rev(3, 2 * size, size);
    const BasecallCore::GruParams pf = {fwd.params[0], fwd.params[1], fwd.params[2]};
    const BasecallCore::GruParams pr = {rev.params[0], rev.params[1], rev.params[2]};
    const BasecallCore::Bidir<BasecallCore::Gru> layer(
        std::make_unique<BasecallCore::Gru>(2 * size, size, pf, false, true, false),
        std::make_unique<BasecallCore::Gru>(2 * size, size, pr, true, true, false));
    // The leading 2 stands for the two directions: size 96 gives 2 * 2 * 1000 * 288 * 288 =
    // 331,776,000 operations.
    RunLayer(state, layer, kRows, 2 * 2.0 * kRows * 3 * size * (2 * size + size));
}
BENCHMARK(BM_BidirGru)->Arg(96);

// Raw-signal convolution: 5000 samples, window 19, stride 5, 1000 output rows.
void BM_Convolution(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const int winlen = 19, stride = 5, samples = 5000;
    const BasecallCore::WindowLayer window(1, winlen, stride, 9, 9);
    Floats W = Random(static_cast<std::size_t>(winlen) * size), b = Random(size);
    const BasecallCore::Feedforward<BasecallCore::v_tanh> dense(
        winlen, size, MatView<float>(W.data(), winlen, size), VecView<float>(b));
    Floats in = Random(samples, 1.0f);
    const int rows = window.OutputLength(samples);
    // The 24 is winlen 19 rounded up to a multiple of 8. It appears again as the stride of
    // windowView, so both must follow a change of winlen.
    Floats windows(static_cast<std::size_t>(rows) * 24), out(static_cast<std::size_t>(rows) * size);
    const MatView<float> inView(in.data(), samples, 1);
    MatView<float> windowView(windows.data(), rows, winlen, 24, 1);
    MatView<float> outView(out.data(), rows, size, size, 1);
    for (auto _ : state) {
        // The first stage lays out each window as a row, and the second multiplies those rows by
        // the weights, so the order is fixed. The windowing is timed but adds nothing to the
        // operation count.
        window.Forward(inView, windowView, nullptr);
        dense.Forward(windowView, outView, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["FLOPS"] =
        benchmark::Counter(2.0 * rows * winlen * size, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Convolution)->Arg(96)->Arg(256);

void BM_GlobalNormTwoState(benchmark::State& state) {
    const int insize = static_cast<int>(state.range(0)), size = 40;
    Floats W = Random(static_cast<std::size_t>(insize) * size), b = Random(size);
    const BasecallCore::GlobalNormTwoState layer(insize, size, MatView<float>(W.data(), insize, size),
                                                 VecView<float>(b), 1.0f, 0);
    RunLayer(state, layer, kRows, 2.0 * kRows * insize * size);
}
BENCHMARK(BM_GlobalNormTwoState)->Arg(256);

void BM_Softmax(benchmark::State& state) {
    // At 1025 outputs the rows are not a multiple of 8, so this case also exercises the padded
    // stride in RunLayer.
    const int insize = static_cast<int>(state.range(0)), size = 1025;  // 4^5 states and a stay
    Floats W = Random(static_cast<std::size_t>(insize) * size), b = Random(size);
    const BasecallCore::Softmax layer(insize, size, MatView<float>(W.data(), insize, size),
                                      VecView<float>(b));
    RunLayer(state, layer, kRows, 2.0 * kRows * insize * size);
}
BENCHMARK(BM_Softmax)->Arg(192);

void BM_ElementFunctions(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Floats x = Random(n, 3.0f), y(n);
    for (auto _ : state) {
        BasecallCore::VectorMath::Tanh(n, x.data(), y.data());
        // Runs in place on the tanh results, so its inputs lie between -1 and 1. x is left
        // untouched, which gives each iteration the same work; with n = 4096 one pass evaluates
        // 8192 values.
        BasecallCore::VectorMath::Sigmoid(n, y.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["values/s"] = benchmark::Counter(2.0 * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ElementFunctions)->Arg(4096);

// The recurrent step's product of a GRU layer of `size` units (the gruMod
// form: every recurrent term at once, gate width 3 x size) over `rows`
// chunks, with the weights in the cache as they are from step to step; the
// 256-bit kernels too, so that AVX2 machines' speed is seen on any machine.
void BM_RecurrentProduct(benchmark::State& state) {
    using BasecallCore::VectorMath::KernelWidth;
    const int size = static_cast<int>(state.range(0));
    const int rows = static_cast<int>(state.range(1));
    // Only 256 forces a particular kernel; the 512 cases take the widest one available, whatever
    // its width on this machine.
    const KernelWidth width = state.range(2) == 256 ? KernelWidth::Avx2 : KernelWidth::Widest;
    if (width == KernelWidth::Avx2 && !BasecallCore::VectorMath::HasAvx2()) {
        state.SkipWithError("no AVX2");
        return;
    }
    // The first two gate blocks are rounded up together to a multiple of 8 before the third is
    // added. Size 80 gives 160 + 80 = 240 columns, for which ldb becomes 256 and ldc stays 240.
    const int gates = 8 * ((2 * size + 7) / 8) + size;
    const std::int64_t ldb = 32 * ((gates + 31) / 32);
    const std::int64_t ldh = 8 * ((size + 7) / 8);
    const std::int64_t ldc = 8 * ((gates + 7) / 8);
    Floats h = Random(static_cast<std::size_t>(rows) * ldh, 1.0f);
    Floats W = Random(static_cast<std::size_t>(size) * ldb);
    Floats out(static_cast<std::size_t>(rows) * ldc);
    for (auto _ : state) {
        BasecallCore::VectorMath::Product(rows, gates, size, h.data(), ldh, W.data(), ldb, out.data(), ldc,
                                          false, width);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the gates columns and not the padding up to ldb: size 80 with 20 rows gives 2 * 20 *
    // 240 * 80 = 768,000 operations.
    state.counters["FLOPS"] =
        benchmark::Counter(2.0 * rows * gates * size, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RecurrentProduct)
    ->ArgsProduct({{64, 80, 96}, {1, 4, 8, 20, 32}, {512, 256}})
    ->ArgNames({"size", "rows", "bits"});

using quarro_bench::BM_FmaPeak;
using quarro_bench::BM_SgemmPeak;
// Benchmarks run in registration order by default, so the peaks are measured after the layers, in
// the same process.
BENCHMARK(BM_FmaPeak);
BENCHMARK(BM_SgemmPeak)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
