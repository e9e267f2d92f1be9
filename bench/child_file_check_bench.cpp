// bench-links: data_api
// The cost of reading a fast5 file first in a child process (what the
// basecaller's loader does before it opens a file) against reading it in
// the process itself, per read of the bundled simulated multi-read file.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "data_api/fast5/ChildFileCheck.h"
#include "data_api/fast5/ReadSource.h"

namespace {

std::string FixtureFile() {
    const std::filesystem::path folder = std::filesystem::path(QUARRO_TEST_DATA_DIR) / "simulated" / "multi";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".fast5") {
            return entry.path().string();
        }
    }
    return {};
}

std::size_t ReadAll(const std::string& file) {
    DataAPI::Fast5::ReadSource source(file, 1, false);
    std::size_t samples = 0;
    const std::vector<std::string> ids = source.GetReadIds();
    for (const std::string& id : ids) {
        samples += source.GetRead(id)->GetRawData(0, 0).size();
    }
    return samples;
}

void BM_ReadInProcess(benchmark::State& state) {
    const std::string file = FixtureFile();
    const std::size_t per_file = DataAPI::Fast5::ReadSource(file, 1, false).GetReadIds().size();
    std::size_t reads = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadAll(file));
        reads += per_file;
    }
    state.counters["per_read"] = benchmark::Counter(
        static_cast<double>(reads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckInChildProcess(benchmark::State& state) {
    const std::string file = FixtureFile();
    const std::size_t per_file = DataAPI::Fast5::ReadSource(file, 1, false).GetReadIds().size();
    std::size_t reads = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DataAPI::Fast5::CheckFileInChildProcess(file));
        reads += per_file;
    }
    state.counters["per_read"] = benchmark::Counter(
        static_cast<double>(reads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CheckInChildProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
