// bench-links: pipeline
// Read-pair chunks through the paired-read chunk caller with 0 (inline), 1
// and 8 workers: two strands of 5000 samples each with a diagonal prior
// alignment, band half-width 5, on the bundled paired model (or, without
// it, a random-weight raw transducer network of its shape: convolution
// 1 -> 16, window 19, stride 5, three GRU layers of 64 units, softmax of
// 4^5 + 1 outputs). Chunks
// circulate as in a buffered caller with a full queue. "pairs/s" is the
// throughput and "scaling" the throughput over workers x the inline one.
// BM_PairChunkShares splits one inline chunk call into the network (both
// strands) and the rest (mostly the joint decoder).
#include <benchmark/benchmark.h>

#include <boost/log/core/core.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nn/loader/NNLoader.h"
#include "nn/runner/NNCallerCblas.h"
#include "pipeline/ChunkCallerMDCpu.h"
#include "pipeline/ChunkDataMD.h"
#include "tests/pipeline/RandomModel.h"

namespace {

// Everything here is sized from the event count: the factor 5 is the network's stride, so 1000
// events need 5000 samples per strand. A model with another stride would need another factor.
constexpr std::size_t kChunkEvents = 1000;
constexpr std::size_t kSamples = kChunkEvents * 5;
constexpr int kBand = 5;

// Builds the model as JSON text. The trunk helper has to leave the layer list open, because the
// text added here starts with a comma and closes the list and the outer object. For k = 5, outputs
// is (1 << 10) + 1 = 1025. The fixed seed keeps runs comparable.
std::string RandomTransducerModel(int conv_size, int hidden, int k, unsigned seed) {
    PipelineTest::RandomWeights w(seed, 0.4f);
    std::ostringstream out;
    PipelineTest::AppendRandomConvGruTrunk(w, out, conv_size, hidden);
    const int outputs = (1 << (2 * k)) + 1;
    out << R"(,{"type":"softmax","insize":)" << hidden << R"(,"size":)" << outputs << R"(,"params":{"W":)";
    w.Matrix(out, outputs, hidden);
    out << R"(,"b":)";
    w.Vector(out, outputs);
    out << "}}]}";
    return out.str();
}

// The bundled paired model of the source tree this file was compiled from
// (found beside the test data, whatever the working folder), or "" when it
// is not there.
std::string BundledModelPath() {
    // Goes up two directories from the test data and down into data: /src/tests/data would give
    // /src/data. A trailing slash on the macro would use up one of the two steps.
    const auto path = std::filesystem::path(QUARRO_TEST_DATA_DIR).parent_path().parent_path() / "data" /
                      "dna_qro001_1d2.json";
    return std::filesystem::exists(path) ? path.string() : std::string();
}

struct Fixture {
    Fixture()
        : bundled(BundledModelPath()),
          random(bundled.empty()
                     ? std::make_unique<PipelineTest::TempModelFile>(RandomTransducerModel(16, 64, 5, 13))
                     : nullptr),
          loader(bundled.empty() ? random->path() : bundled, 1.0f, 1.0f) {
        boost::log::core::get()->set_logging_enabled(false);
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 25.0f);
        signal1.resize(kSamples);
        signal2.resize(kSamples);
        // The integer division i / 9 holds each level for nine samples, on a sine of 80 around
        // 450. The second strand is filled from its end with the same level but its own noise, so
        // signal2[4999] pairs with signal1[0].
        for (std::size_t i = 0; i < kSamples; ++i) {
            const float level = 450.0f + 80.0f * std::sin(0.013f * static_cast<float>(i / 9));
            signal1[i] = static_cast<std::int16_t>(level + noise(rng));
            signal2[kSamples - 1 - i] = static_cast<std::int16_t>(level + noise(rng));
        }
    }
    // The chunk only points into the fixture's signals, so the fixture must outlive it and the
    // vectors must not be resized afterwards.
    void Fill(AsyncCaller::ChunkDataMD& chunk) const {
        chunk.raw_data1 = signal1.data();
        chunk.raw_data2 = signal2.data();
        chunk.num_samples1 = kSamples;
        chunk.num_samples2 = kSamples;
        // Matches the (x - 450) / 80 scaling that BM_PairChunkShares applies by hand, so both of
        // its timings see signals on the same scale. A sample of 530 becomes 1.
        chunk.raw_offset1 = chunk.raw_offset2 = -450;
        chunk.raw_scale1 = chunk.raw_scale2 = 1.0f / 80.0f;
        chunk.alignment_step = 10;
        chunk.alignment.clear();
        // 500 entries, 0, 10, up to 4990: entry t stands for sample t * 10 and maps to the same
        // position, which makes the diagonal.
        for (std::size_t t = 0; t < kSamples / 10; ++t) {
            chunk.alignment.push_back(t * 10);
        }
    }
    std::string ModelName() const { return bundled.empty() ? "random network" : "bundled paired model"; }
    // Members are initialised in the order declared here: loader needs the path from bundled or
    // random, so it must stay below both.
    std::string bundled;
    std::unique_ptr<PipelineTest::TempModelFile> random;
    BasecallCore::NNLoader loader;
    std::vector<std::int16_t> signal1;
    std::vector<std::int16_t> signal2;
};

// Built on the first call, not at registration, then shared by both benchmarks, so the model is
// loaded once and logging is off before any caller is made.
Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

// Set by the run with 0 workers and read by the later ones. It stays 0 if a filter leaves that run
// out, and then no scaling is reported.
double g_inline_rate = 0.0;

void BM_PairChunkCaller(benchmark::State& state) {
    Fixture& fixture = Shared();
    const auto workers = static_cast<std::size_t>(state.range(0));
    BasecallPipeline::ChunkCallerMDCpu caller(workers, kChunkEvents, kBand, fixture.loader);
    // The inline caller has no workers but still needs one slot. Twice as many chunks as slots
    // circulate, 16 for 8 workers, so a finished chunk can be replaced at once.
    const std::size_t slots = std::max<std::size_t>(workers, 1);
    std::vector<AsyncCaller::ChunkDataMD> chunks(2 * slots);
    std::vector<AsyncCaller::ChunkDataMD*> queued;
    for (auto& chunk : chunks) {
        fixture.Fill(chunk);
        queued.push_back(&chunk);
    }
    AsyncCaller::ChunkCaller::RunnerToken token;
    std::size_t total = 0;
    std::size_t in_flight = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::size_t collected = 0;
        // One iteration collects a chunk per slot, so the reported time covers 8 pairs with 8
        // workers, while pairs/s divides by the true total. Submitting comes before polling to
        // keep the workers busy.
        while (collected < slots) {
            while (!queued.empty() && caller.HasIdleRunner(token)) {
                queued.back()->sequence.clear();
                queued.back()->qstring.clear();
                caller.SubmitChunk(token, queued.back());
                queued.pop_back();
                ++in_flight;
            }
            if (AsyncCaller::ChunkData* done = caller.GetCompletedChunk(false)) {
                queued.push_back(static_cast<AsyncCaller::ChunkDataMD*>(done));
                --in_flight;
                ++collected;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        total += collected;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Chunks still in flight are waited for after the clock is read, and are not counted. Without
    // this wait, chunks, declared after caller and so destroyed first, could be freed while
    // workers still use them.
    while (in_flight > 0) {
        if (caller.GetCompletedChunk(false) != nullptr) {
            --in_flight;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    const double rate = static_cast<double>(total) / seconds;
    if (workers == 0) {
        g_inline_rate = rate;
    }
    state.SetLabel(fixture.ModelName());
    state.counters["pairs/s"] = rate;
    if (workers > 0 && g_inline_rate > 0.0) {
        state.counters["scaling"] = rate / (static_cast<double>(workers) * g_inline_rate);
    }
}
// The order of the arguments matters: 0 must run first to give the rate that scaling divides by.
// Real time is used because this thread mostly sleeps while workers compute.
BENCHMARK(BM_PairChunkCaller)->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PairChunkShares(benchmark::State& state) {
    Fixture& fixture = Shared();
    BasecallPipeline::ChunkCallerMDCpu caller(0, kChunkEvents, kBand, fixture.loader);
    auto network = std::make_shared<BasecallCore::NNCallerCblas>();
    fixture.loader.LoadInto(*network);
    const std::shared_ptr<const BasecallCore::NNCaller> shared = network;
    auto runner = network->NewRunner(shared, static_cast<int>(kChunkEvents));
    // The input below is already scaled, so the runner must not normalise it again.
    runner->normaliseRaw = false;
    std::vector<float> scaled(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        scaled[i] = static_cast<float>(fixture.signal1[i] - 450) / 80.0f;
    }
    AsyncCaller::ChunkDataMD chunk;
    fixture.Fill(chunk);
    AsyncCaller::ChunkCaller::RunnerToken token;
    double network_seconds = 0.0;
    double chunk_seconds = 0.0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Both passes read the first strand's scaled samples, since only the time counts and the
        // results are dropped. Allocating events and probs falls within the network time.
        for (int strand = 0; strand < 2; ++strand) {
            Common::EventData<Common::Deep> events;
            events.Resize(kChunkEvents);
            BasecallCore::TransProbs probs;
            runner->Call(events, skua::data_wrappers::VecView<const float>(scaled), 4000.0f, probs, 1e-5f, -1,
                         -1, true, true, false);
        }
        auto t1 = std::chrono::steady_clock::now();
        chunk.sequence.clear();
        chunk.qstring.clear();
        caller.SubmitChunk(token, &chunk);
        caller.GetCompletedChunk(false);
        auto t2 = std::chrono::steady_clock::now();
        network_seconds += std::chrono::duration<double>(t1 - t0).count();
        chunk_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.SetLabel(fixture.ModelName());
    // The network is timed in separate calls, not inside the chunk call, so the decoder share is a
    // remainder: 30 ms against 100 ms gives 0.3 and 0.7. Timing noise goes into both.
    state.counters["network share"] = network_seconds / chunk_seconds;
    state.counters["decoder share"] = 1.0 - network_seconds / chunk_seconds;
    state.counters["chunk ms"] = 1000.0 * chunk_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PairChunkShares)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
