// bench-links: common
// Records per second through the threaded loop of the fastq programs'
// synchronous path, with jobs of a fixed short length: how much the loop
// itself (a thread per job, slot hand-over) costs at 1 to 8 slots.

#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>

#include "common/FastQIterable.h"
#include "common/ThreadedLoop.h"
#include "common/logger/LoggerGroup.h"

namespace {

std::string Records(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text.append("@read").append(std::to_string(i));
        text.append(" runid=r\nACGTACGTACGTACGTACGT\n+\n55555555555555555555\n");
    }
    return text;
}

// range(0): worker slots; range(1): microseconds of work per record.
void BM_ThreadedLoop(benchmark::State& state) {
    Common::logging::disableLogging();
    constexpr int kRecords = 2000;
    const std::string text = Records(kRecords);
    const auto work = std::chrono::microseconds(state.range(1));
    const Common::ThreadedLoop<Common::FastQIterable>::Job job = [work](Common::FastQRecord&) {
        const auto until = std::chrono::steady_clock::now() + work;
        while (std::chrono::steady_clock::now() < until) {
        }
        return 1;
    };
    for (auto _ : state) {
        std::istringstream stream(text);
        Common::FastQIterable records(&stream);
        Common::ThreadedLoop<Common::FastQIterable>(records, job, static_cast<int>(state.range(0)), 10)
            .Run(true);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_ThreadedLoop)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 200}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
