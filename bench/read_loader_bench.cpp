// bench-links: data_source
// Loading input reads through the basecaller's data handler alone: files
// opened, signals read and inflated, holders filled and taken as fast as a
// pipeline could take them. The input folder of fast5 files comes from
// QUARRO_LOADER_BENCH_INPUT (e.g. a set made by tools/simulator); without
// it the benchmark is skipped. "samples/s" is per wall-clock second,
// "samples/cpu_s" per second of the whole process's CPU time.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/core/core.hpp>

#include "data_source/FileDataHandler1D.h"

namespace {

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::string> InputFiles() {
    std::vector<std::string> files;
    const char* folder = std::getenv("QUARRO_LOADER_BENCH_INPUT");
    if (folder == nullptr || !std::filesystem::is_directory(folder)) {
        return files;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".fast5") {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void BM_LoadReads(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    const std::vector<std::string> files = InputFiles();
    if (files.empty()) {
        state.SkipWithError("set QUARRO_LOADER_BENCH_INPUT to a folder of fast5 files");
        return;
    }
    std::uint64_t samples = 0;
    std::uint64_t reads = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpuStart = ProcessCpuSeconds();
        DataSource::FileDataHandler1D handler(5, nullptr, nullptr, 4000, 0, nullptr, nullptr, "", false);
        handler.SubmitFilenames(files);
        handler.NoMoreData();
        AsyncCaller::ReadHolder1D holder;
        for (;;) {
            if (handler.GetRead(AsyncCaller::PRIORITY_NORMAL, holder)) {
                samples += holder.GetNumSamples();
                ++reads;
                continue;
            }
            if (!handler.IsActive()) {
                break;
            }
            std::this_thread::yield();
        }
        cpu += ProcessCpuSeconds() - cpuStart;
    }
    state.counters["reads"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
    state.counters["samples/cpu_s"] = static_cast<double>(samples) / std::max(cpu, 1e-9);
}
BENCHMARK(BM_LoadReads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
