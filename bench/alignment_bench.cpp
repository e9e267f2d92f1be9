// bench-links: alignment quarro_minimap2
// Reads per second through AlignSequence on one shared Minimap2Caller at 1
// to 8 threads, beside the minimap2 command line ("minimap2 -a -t N") on the
// same reads and the same prebuilt index. Two sets of simulated basecalled
// reads (about 9 % errors, either strand): a 200 kb genome of two contigs,
// and 10,000 short references of 400 bases (a SAM header of 10,000 lines).
// The command line's start-up (loading the index, with no reads) is timed
// separately and taken off, so both sides count mapping and output only.
// Compare the "reads/s/thread" counters of the two cases at the same N, or,
// on a loaded machine, their processor time per read ("CPU" per iteration
// here, "cpu_us/read" of the command line, all of its threads).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <minimap.h>

#include "alignment/AlignSequence.h"
#include "alignment/Minimap2Caller.h"
#include "common/logger/LoggerGroup.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Read {
    std::string name;
    std::string bases;
};

struct DataSet {
    fs::path folder;
    std::string index;  // .mmi built from the references
    std::string readsFile;
    std::string emptyReadsFile;
    std::vector<Read> reads;
    std::unique_ptr<ThirdPartyAlignment::Minimap2Caller> caller;
};

std::string RandomBases(std::mt19937_64& rng, std::size_t n) {
    std::string bases(n, 'A');
    for (char& c : bases) {
        c = "ACGT"[rng() & 3];
    }
    return bases;
}

std::string ReverseComplement(const std::string& bases) {
    std::string out(bases.rbegin(), bases.rend());
    for (char& c : out) {
        c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    }
    return out;
}

// Substitutions, insertions and deletions, a third of `rate` each.
std::string Mutate(std::mt19937_64& rng, const std::string& bases, double rate) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::string out;
    out.reserve(bases.size() + bases.size() / 10);
    for (char c : bases) {
        const double x = u(rng);
        if (x < rate / 3) {
            continue;
        }
        if (x < 2 * rate / 3) {
            out += "ACGT"[(rng() & 3)];
        } else {
            out += c;
            if (x < rate) {
                out += "ACGT"[(rng() & 3)];
            }
        }
    }
    return out;
}

void WriteFasta(const std::string& path, const std::vector<Read>& records) {
    std::ofstream out(path);
    for (const Read& r : records) {
        out << '>' << r.name << '\n' << r.bases << '\n';
    }
}

void DumpIndex(const std::string& fasta, const std::string& target) {
    mm_idxopt_t indexOptions;
    mm_mapopt_t mapOptions;
    mm_set_opt(nullptr, &indexOptions, &mapOptions);
    mm_idx_reader_t* reader = mm_idx_reader_open(fasta.c_str(), &indexOptions, nullptr);
    mm_idx_t* index = reader ? mm_idx_reader_read(reader, 3) : nullptr;
    std::FILE* out = std::fopen(target.c_str(), "wb");
    if (index == nullptr || out == nullptr) {
        throw std::runtime_error("cannot build the benchmark index");
    }
    mm_idx_dump(out, index);
    std::fclose(out);
    mm_idx_destroy(index);
    mm_idx_reader_close(reader);
}

// Read lengths as the simulator draws them (log-normal around the median).
DataSet MakeDataSet(const std::string& name, const std::vector<std::size_t>& referenceSizes,
                    std::size_t readCount, double lengthMedian, double lengthSigma) {
    Common::logging::disableLogging();
    DataSet set;
    set.folder =
        fs::temp_directory_path() / ("quarro-alignment-bench-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(set.folder);
    std::mt19937_64 rng(27);
    std::vector<Read> references;
    for (std::size_t i = 0; i < referenceSizes.size(); ++i) {
        references.push_back({"ref" + std::to_string(i), RandomBases(rng, referenceSizes[i])});
    }
    const std::string fasta = (set.folder / "references.fasta").string();
    WriteFasta(fasta, references);
    set.index = (set.folder / "references.mmi").string();
    DumpIndex(fasta, set.index);

    std::lognormal_distribution<double> lengths(std::log(lengthMedian), lengthSigma);
    for (std::size_t i = 0; i < readCount; ++i) {
        const Read& ref = references[rng() % references.size()];
        const auto length =
            static_cast<std::size_t>(std::clamp(lengths(rng), 100.0, static_cast<double>(ref.bases.size())));
        const std::size_t start = rng() % (ref.bases.size() - length + 1);
        std::string bases = Mutate(rng, ref.bases.substr(start, length), 0.09);
        if (rng() & 1) {
            bases = ReverseComplement(bases);
        }
        set.reads.push_back({"read" + std::to_string(i), std::move(bases)});
    }
    set.readsFile = (set.folder / "reads.fasta").string();
    WriteFasta(set.readsFile, set.reads);
    set.emptyReadsFile = (set.folder / "none.fasta").string();
    WriteFasta(set.emptyReadsFile, {});
    set.caller = std::make_unique<ThirdPartyAlignment::Minimap2Caller>(set.index);
    set.caller->LoadIndex();
    return set;
}

DataSet& Genome() {
    static DataSet set = MakeDataSet("genome", {150000, 50000}, 2000, 600.0, 0.85);
    return set;
}

DataSet& ShortReferences() {
    static DataSet set = MakeDataSet("short", std::vector<std::size_t>(10000, 400), 3000, 300.0, 0.2);
    return set;
}

DataSet& SetOf(std::int64_t which) { return which == 0 ? Genome() : ShortReferences(); }

void BM_AlignSequence(benchmark::State& state) {
    DataSet& set = SetOf(state.range(0));
    static std::atomic<std::size_t> next{0};
    float sink = 0.0f;
    for (auto _ : state) {
        const Read& read = set.reads[next.fetch_add(1, std::memory_order_relaxed) % set.reads.size()];
        const auto result =
            ThirdPartyAlignment::AlignSequence(*set.caller, read.bases, read.name, false, 0.0f);
        sink += result.coverage;
    }
    benchmark::DoNotOptimize(sink);
    state.counters["reads/s/thread"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}

struct RunTimes {
    double wall = -1.0;  // seconds; negative when the run failed
    double cpu = 0.0;    // user and system seconds of the child
};

// One command line run, its output discarded.
RunTimes Run(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return {};
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {};
    }
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// range(0): the data set; range(1): minimap2's -t.
void BM_Minimap2CommandLine(benchmark::State& state) {
    DataSet& set = SetOf(state.range(0));
    const std::string threads = std::to_string(state.range(1));
    double mapping = 0.0;
    double cpu = 0.0;
    for (auto _ : state) {
        const RunTimes startUp = Run({"minimap2", "-a", "-t", threads, set.index, set.emptyReadsFile});
        const RunTimes whole = Run({"minimap2", "-a", "-t", threads, set.index, set.readsFile});
        if (startUp.wall < 0 || whole.wall < 0) {
            state.SkipWithError("the minimap2 command line is not installed or failed");
            return;
        }
        state.SetIterationTime(whole.wall);
        mapping += whole.wall - startUp.wall;
        cpu += whole.cpu - startUp.cpu;
    }
    const double reads = static_cast<double>(set.reads.size()) * static_cast<double>(state.iterations());
    state.counters["reads/s/thread"] = reads / mapping / static_cast<double>(state.range(1));
    state.counters["cpu_us/read"] = cpu / reads * 1e6;
}

BENCHMARK(BM_AlignSequence)
    ->ArgNames({"set"})
    ->Arg(0)
    ->Arg(1)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_Minimap2CommandLine)
    ->ArgNames({"set", "t"})
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
