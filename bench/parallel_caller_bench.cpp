// bench-links: pipeline
// Cost of driving reads through the parallel caller with callers that finish
// reads at once (the driver's own overhead), and of counting basecall speed
// from many workers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pipeline/ParallelCaller.h"
#include "pipeline/StatsMonitor.h"
#include "tests/pipeline/ParallelCallerFakes.h"

namespace {

void BM_ParallelCallerThroughput(benchmark::State& state) {
    const auto num_reads = static_cast<std::uint64_t>(state.range(0));
    const auto num_callers = static_cast<int>(state.range(1));
    for (auto _ : state) {
        // The reads, handler and callers are rebuilt in each iteration, so their setup is part of
        // the measured time. Tags 0, 10, 20 and so on get 1 in the second field, 200 of 2000
        // reads.
        std::vector<quarro_test::FakeRead> reads;
        for (std::uint64_t tag = 0; tag < num_reads; ++tag) {
            reads.push_back({tag, tag % 10 == 0 ? 1 : 0, 200});
        }
        quarro_test::FakeDataHandler handler(reads);
        BasecallPipeline::ParallelCaller::CallerList callers;
        for (int i = 0; i < num_callers; ++i) {
            quarro_test::FakeCallerOptions options;
            options.capacity = 64;
            options.max_delay_us = 0;
            callers.push_back(std::make_shared<quarro_test::FakeCaller>(options));
        }
        // Takes a plain pointer to handler, so it is declared after it and destroyed before it.
        BasecallPipeline::ParallelCaller caller(&handler, 0, callers, nullptr);
        // Polling once per millisecond can add about that much to an iteration, which limits how
        // small a driver cost shows up.
        while (caller.IsRunning()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(num_reads));
}
BENCHMARK(BM_ParallelCallerThroughput)
    ->Args({2000, 1})
    ->Args({2000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SpeedAggregatorAddEvents(benchmark::State& state) {
    // Static, so that all 8 threads of the second run update one aggregator and contend for it.
    // Each thread reports its own items and the library adds them up.
    static AsyncCaller::BasecallSpeedAggregator aggregator;
    for (auto _ : state) {
        aggregator.AddEvents(AsyncCaller::SpeedClock::now(), 1000);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpeedAggregatorAddEvents)->Threads(1)->Threads(8);

}  // namespace
