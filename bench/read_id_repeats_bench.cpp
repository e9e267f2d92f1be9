// bench-links: read_processor common
// Noting read ids for the fastq programs' repeat warning: ids per second
// and the memory kept per read id.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "apps/read_processor/ReadIdRepeats.h"

namespace {

long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// One million read ids of the basecaller's form, noted once each.
void BM_ReadIdRepeats(benchmark::State& state) {
    constexpr int kIds = 1000000;
    std::vector<std::string> ids;
    ids.reserve(kIds);
    for (int i = 0; i < kIds; ++i) {
        char id[40];
        std::snprintf(id, sizeof(id), "%08x-1f2e-4d3c-8b7a-%012d", i, i);
        ids.emplace_back(id);
    }
    double bytesPerId = 0;
    for (auto _ : state) {
        const long before = ResidentKilobytes();
        Quarro::ReadIdRepeats repeats;
        for (const std::string& id : ids) {
            benchmark::DoNotOptimize(repeats.Note(id, 0));
        }
        // Freed pages stay with the process: only the first pass grows it.
        bytesPerId = std::max(bytesPerId, static_cast<double>(ResidentKilobytes() - before) * 1024.0 / kIds);
    }
    state.SetItemsProcessed(state.iterations() * kIds);
    state.counters["bytes_per_id"] = bytesPerId;
}

BENCHMARK(BM_ReadIdRepeats)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
