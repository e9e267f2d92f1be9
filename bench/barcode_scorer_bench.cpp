// bench-links: barcoding
// Reads per second of one barcode scorer over the bundled synthetic kit
// SYN-BC12 (twelve barcodes at each end, 150-base windows): reads queued in
// batches and waited for, so the figure is the scorer thread's whole cost of
// a read (two windows against 24 barcodes, classification, hand-over);
// batches of 256 keep its 10 ms idle sleep between batches out of the way.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "barcoding/BarcodeManager.h"
#include "barcoding/BarcodeScorer.h"
#include "barcoding/ScoreMatrix.h"
#include "common/Utilities.h"

namespace {

const std::string kKitFolder =
    (std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "barcoding").string();

std::string randomBases(std::mt19937& random, std::size_t n) {
    std::string out(n, 'A');
    for (auto& c : out) {
        c = "ACGT"[random() % 4];
    }
    return out;
}

void BM_ScorerReadsPerSecond(benchmark::State& state) {
    Barcoding::BarcodeManager manager("ACGT");
    manager.LoadArrangements("syn_arrangements.ini syn_arrangements_single.ini", kKitFolder);
    const Barcoding::ScoreMatrix matrix = Barcoding::LoadScoreMatrix(kKitFolder + "/syn_matrix.tsv");
    Barcoding::BarcodeScorer scorer(150, 150, &manager, matrix.View(), {100, 100, 100, 100, 0, 0, 100, 100},
                                    60.0f, 60.0f, false);
    // Reads of 600 to 1,600 bases with a barcode at both ends.
    std::mt19937 random(11);
    const auto& sequences = manager.GetBarcodeSequences();
    std::vector<std::string> reads;
    for (int i = 0; i < 256; ++i) {
        char name[8];
        std::snprintf(name, sizeof(name), "BC%02d", i % 12 + 1);
        const std::string barcode = sequences.at(std::string(name) + "_FWD");
        reads.push_back(randomBases(random, 8) + barcode + randomBases(random, 600 + random() % 1000) +
                        Common::ReverseComplement(barcode) + randomBases(random, 8));
    }
    const std::string kits = "SYN-BC12";
    std::int64_t done = 0;
    std::uint64_t serial = 0;
    for (auto _ : state) {
        for (const auto& read : reads) {
            std::string id = "r";
            id += std::to_string(serial++);
            scorer.queueReadForDetection(id, read, kits);
        }
        std::size_t collected = 0;
        Barcoding::BarcodeScorer::ResultMap out;
        while (collected < reads.size()) {
            scorer.TakeResults(out);
            collected += out.size();
            if (collected < reads.size()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        done += static_cast<std::int64_t>(reads.size());
    }
    state.SetItemsProcessed(done);
    state.counters["reads_per_s"] =
        benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScorerReadsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
