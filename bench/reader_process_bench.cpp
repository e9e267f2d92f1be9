// bench-links: data_api
// The cost of reading a fast5 file through a reader process (as the
// basecaller's loader reads every fast5 file) against reading it in the
// process itself, per read of the bundled simulated multi-read file. The
// reader process is started once, as in a run.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "data_api/fast5/IsolatedReadSource.h"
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

std::size_t ReadAll(DataAPI::ReadSource& source) {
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
        DataAPI::Fast5::ReadSource source(file, 1, false);
        benchmark::DoNotOptimize(ReadAll(source));
        reads += per_file;
    }
    state.counters["per_read"] = benchmark::Counter(
        static_cast<double>(reads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadThroughReaderProcess(benchmark::State& state) {
    const std::string file = FixtureFile();
    const std::size_t per_file = DataAPI::Fast5::ReadSource(file, 1, false).GetReadIds().size();
    auto reader = std::make_shared<DataAPI::Fast5::ReaderProcess>(300);
    std::size_t reads = 0;
    for (auto _ : state) {
        DataAPI::Fast5::IsolatedReadSource source(reader, file);
        benchmark::DoNotOptimize(ReadAll(source));
        reads += per_file;
    }
    state.counters["per_read"] = benchmark::Counter(
        static_cast<double>(reads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadThroughReaderProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
