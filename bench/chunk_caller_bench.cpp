// bench-links: pipeline
// Chunks through the CPU chunk caller with 0 (inline) to 14 runner threads:
// the model of a basecalling configuration (the bundled model when present,
// else a random-weight network of the same shape: convolution 1 -> 16,
// window 19, stride 5, three GRU layers of 64 units in alternating direction,
// global-norm flip-flop output) on chunks of 1000 events (5000 samples).
// The submitting thread keeps every runner fed, as a buffered caller with a
// full queue does, polling every 50 us; chunks circulate without a pause
// between iterations. "chunks/s" is the throughput. From the scheduler's
// per-thread statistics of the runner threads: "busy" is the share of their
// wall time spent on a CPU, "preempted" the share spent ready but waiting
// for a CPU (other load on the machine), "idle" the rest: time the runners
// waited for work. "scaling" is the throughput over threads x the inline
// throughput. The second argument is "chunks_per_runner": with more than one
// the runners call their chunks in batches.
#include <benchmark/benchmark.h>

#include <boost/log/core/core.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sys/syscall.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nn/loader/NNLoader.h"
#include "pipeline/ChunkCallerCpu.h"
#include "pipeline/ChunkData1D.h"
#include "tests/pipeline/RandomModel.h"

namespace {

constexpr std::size_t CHUNK_EVENTS = 1000;
constexpr std::size_t CHUNK_SAMPLES = CHUNK_EVENTS * 5;

struct Fixture {
    Fixture() {
        boost::log::core::get()->set_logging_enabled(false);
        // The source tree's data folder, found from this file's own path.
        const std::filesystem::path bundled =
            std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "dna_qro001_fast.json";
        if (std::filesystem::exists(bundled)) {
            loader = std::make_unique<BasecallCore::NNLoader>(bundled.string(), 1.0f, 1.0f);
            model_name = "bundled";
        } else {
            random_model =
                std::make_unique<PipelineTest::TempModelFile>(PipelineTest::RandomFlipflopModel(16, 64, 11));
            loader = std::make_unique<BasecallCore::NNLoader>(random_model->path(), 1.0f, 1.0f);
            model_name = "random";
        }
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 25.0f);
        signal.resize(CHUNK_SAMPLES);
        for (std::size_t i = 0; i < CHUNK_SAMPLES; ++i) {
            const float level = 450.0f + 80.0f * std::sin(0.013f * static_cast<float>(i / 9));
            signal[i] = static_cast<std::int16_t>(level + noise(rng));
        }
    }
    std::unique_ptr<PipelineTest::TempModelFile> random_model;
    std::unique_ptr<BasecallCore::NNLoader> loader;
    std::vector<std::int16_t> signal;
    std::string model_name;
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

double g_inline_rate = 0.0;

struct SchedTimes {
    double on_cpu = 0.0;     // seconds running
    double run_queue = 0.0;  // seconds ready but not running
};

// Sums the scheduler statistics of every thread of the process but the
// calling one.
SchedTimes OtherThreads() {
    SchedTimes total;
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return total;
    }
    while (dirent* entry = readdir(dir)) {
        const std::string tid = entry->d_name;
        if (tid[0] == '.' || tid == self) {
            continue;
        }
        std::ifstream stat("/proc/self/task/" + tid + "/schedstat");
        double on_cpu = 0.0, run_queue = 0.0;
        if (stat >> on_cpu >> run_queue) {
            total.on_cpu += on_cpu * 1e-9;
            total.run_queue += run_queue * 1e-9;
        }
    }
    closedir(dir);
    return total;
}

void BM_ChunkCallerCpu(benchmark::State& state) {
    Fixture& fixture = Shared();
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto per_runner = static_cast<std::size_t>(state.range(1));
    BasecallPipeline::ChunkCallerCpu caller(threads, CHUNK_EVENTS, *fixture.loader, false, false, 1.0f,
                                            per_runner);
    const std::size_t slots = std::max<std::size_t>(threads, 1) * (threads > 0 ? per_runner : 1);
    // Twice as many chunks as runners take at once circulate: a collected
    // chunk is queued again at once, so the runners never run dry between
    // iterations.
    std::vector<AsyncCaller::ChunkData1D> chunks(2 * slots);
    std::vector<AsyncCaller::ChunkData1D*> queued;
    for (auto& chunk : chunks) {
        chunk.raw_data = fixture.signal.data();
        chunk.num_samples = CHUNK_SAMPLES;
        chunk.raw_offset = -450;
        chunk.raw_scale = 1.0f / 80.0f;
        queued.push_back(&chunk);
    }
    AsyncCaller::ChunkCaller::RunnerToken token;
    std::size_t total = 0;
    std::size_t in_flight = 0;
    const auto start = std::chrono::steady_clock::now();
    const SchedTimes sched_start = OtherThreads();
    for (auto _ : state) {
        std::size_t collected = 0;
        while (collected < slots) {
            while (!queued.empty() && caller.HasIdleRunner(token)) {
                caller.SubmitChunk(token, queued.back());
                queued.pop_back();
                ++in_flight;
            }
            if (AsyncCaller::ChunkData* done = caller.GetCompletedChunk(false)) {
                queued.push_back(static_cast<AsyncCaller::ChunkData1D*>(done));
                --in_flight;
                ++collected;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        total += collected;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const SchedTimes sched_end = OtherThreads();
    const double rate = static_cast<double>(total) / seconds;
    while (in_flight > 0) {
        if (caller.GetCompletedChunk(false) != nullptr) {
            --in_flight;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    if (threads == 0 && per_runner == 1) {
        g_inline_rate = rate;
    }
    state.SetLabel(fixture.model_name + " model");
    state.counters["chunks/s"] = rate;
    if (threads > 0) {
        const double runner_time = static_cast<double>(threads) * seconds;
        const double busy = (sched_end.on_cpu - sched_start.on_cpu) / runner_time;
        const double preempted = (sched_end.run_queue - sched_start.run_queue) / runner_time;
        state.counters["busy"] = busy;
        state.counters["preempted"] = preempted;
        state.counters["idle"] = std::max(0.0, 1.0 - busy - preempted);
        if (g_inline_rate > 0.0) {
            state.counters["scaling"] = rate / (static_cast<double>(threads) * g_inline_rate);
        }
    }
}

BENCHMARK(BM_ChunkCallerCpu)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({4, 1})
    ->Args({8, 1})
    ->Args({12, 1})
    ->Args({14, 1})
    ->Args({1, 20})
    ->Args({14, 20})
    ->ArgNames({"threads", "per_runner"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
