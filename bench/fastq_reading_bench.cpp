// bench-links: common
// Fastq records read per second by the fastq programs' reader (lines read
// in pieces, each record checked), at short and long reads.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/FastQIterable.h"
#include "common/logger/LoggerGroup.h"

namespace {

// range(0): bases per record.
void BM_FastQIterable(benchmark::State& state) {
    Common::logging::disableLogging();
    const std::size_t length = static_cast<std::size_t>(state.range(0));
    const std::size_t records = std::max<std::size_t>(1, (std::size_t{8} << 20) / (2 * length));
    std::string text;
    for (std::size_t i = 0; i < records; ++i) {
        text += "@read" + std::to_string(i) + " runid=r\n" + std::string(length, 'A') + "\n+\n" +
                std::string(length, '5') + "\n";
    }
    for (auto _ : state) {
        std::istringstream stream(text);
        Common::FastQIterable it(&stream);
        std::size_t read = 0;
        for (it.Begin(); !it.AtEnd(); it.Increment()) {
            ++read;
        }
        benchmark::DoNotOptimize(read);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_FastQIterable)->Arg(20)->Arg(1000)->Arg(30000)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
