// bench-links: nn
// A bundled model (or any raw flip-flop or k-mer transducer model) through
// the engine's chunk call, outside any test framework: accuracy on simulated
// reads with known truth, and speed on a fixed set of chunks.
//
//   identity_bench identity --model M.json --reads DIR [--threads N] [--per-read OUT.tsv]
//                           [--calls OUT.fasta]
//       Calls the template of every read of a simulator output folder
//       (DIR/reads.tsv, DIR/truth.fasta, DIR/brf/*.brf) as one chunk, from
//       the simulator's template start, and prints the median read identity
//       (1 - edit distance / truth length) and the call speed per thread;
//       optionally the identity of every read and the calls themselves.
//
//   identity_bench speed --model M.json --chunks FILE [--threads N] [--seconds S]
//                        [--what forward|call] [--batch B]
//       Runs the chunks of FILE (int32 count, int32 samples per chunk, then
//       the chunks' samples as float32, each chunk already normalised) over
//       and over on N threads, one runner per thread, for S seconds, and
//       prints the samples per second: "forward" is the network alone,
//       "call" the whole chunk call with flip-flop decoding. With B above 1
//       each runner takes B chunks at a time through its batched path, as
//       the basecaller's "chunks_per_runner" does.
//
// Without a command (as the run-all-benchmarks script calls every bench,
// with Google Benchmark flags) it runs "identity" on the bundled model and
// the repository's simulated test reads, if both are there.
//
// Output lines that start with "RESULT" are for scripts.
#include <boost/log/core/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "decode/basecall/SequenceUtils.h"
#include "decode/md/EventData.h"
#include "nn/loader/NNLoader.h"
#include "nn/runner/NNCallerCblas.h"
#include "nn/runner/NNRunnerCblas.h"

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using Clock = std::chrono::steady_clock;

struct Read {
    std::string id;
    std::vector<float> pa;  // template samples in picoamperes
    std::string truth;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double JsonNumber(const std::string& text, const std::string& key) {
    const std::size_t at = text.find("\"" + key + "\":");
    if (at == std::string::npos) throw std::runtime_error("metadata without " + key);
    return std::stod(text.substr(at + key.size() + 3));
}

std::uint32_t Word(const std::string& bytes, std::size_t index) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        w |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index * 4 + i])) << (8 * i);
    }
    return w;
}

std::map<std::string, std::string> ReadFasta(const std::string& path) {
    std::map<std::string, std::string> seqs;
    std::istringstream in(Slurp(path));
    std::string line, name;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            name = line.substr(1, line.find_first_of(" \t") - 1);
        } else {
            seqs[name] += line;
        }
    }
    return seqs;
}

// Every read of reads.tsv that has a raw read file, trimmed at the
// simulator's template start.
std::vector<Read> LoadReads(const std::string& dir) {
    const auto truth = ReadFasta(dir + "/truth.fasta");
    std::istringstream table(Slurp(dir + "/reads.tsv"));
    std::string line;
    std::getline(table, line);
    std::vector<Read> reads;
    while (std::getline(table, line)) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
        if (cells.size() < 7) continue;
        const std::string bytes = Slurp(dir + "/brf/" + cells[0] + ".brf");
        if (bytes.size() < 24) throw std::runtime_error("short raw read file for " + cells[0]);
        const std::uint32_t dataSize = Word(bytes, 4);
        std::vector<std::int16_t> raw(dataSize / 2);
        std::memcpy(raw.data(), bytes.data() + 24, dataSize);
        const std::string meta = bytes.substr(24 + dataSize);
        const double offset = JsonNumber(meta, "offset");
        const double scale = JsonNumber(meta, "range") / JsonNumber(meta, "digitisation");
        Read read;
        read.id = cells[0];
        read.truth = truth.at(read.id);
        for (std::size_t i = std::stoull(cells[6]); i < raw.size(); ++i) {
            read.pa.push_back(static_cast<float>((raw[i] + offset) * scale));
        }
        if (!read.pa.empty()) reads.push_back(std::move(read));
    }
    return reads;
}

// Reusable per-thread state of the chunk call.
struct Caller {
    explicit Caller(const std::shared_ptr<BasecallCore::NNCallerCblas>& network)
        : runner(network->NewRunner(network, 5000)), stride(network->stride) {}

    // The called bases, or "" when the decoder gave up on the chunk.
    std::string Call(const std::vector<float>& samples) {
        events.Resize((samples.size() - 1) / static_cast<std::size_t>(stride) + 1);
        BasecallCore::TransProbs probs;
        runner->Call(events, VecView<const float>(samples), 4000.0f, probs, 1e-5f, -1, -1, true, true, false);
        const auto& results = runner->results;
        std::string bases;
        if (!std::isfinite(results.score)) return bases;
        if (runner->GetCaller().decodeType == BasecallCore::DecodeType::Transducer) {
            // k-mer states: the first k-mer in full, then the newest bases of each move
            const std::vector<std::int8_t> moves(results.moves.begin(), results.moves.end());
            return BasecallCore::StatesToSequence(VecView<const int>(results.states),
                                                  VecView<const std::int8_t>(moves), results.k);
        }
        for (std::size_t i = 0; i < results.moves.size(); ++i) {
            if (results.moves[i] != 0) bases += "ACGT"[results.states[i] & 3];
        }
        return bases;
    }

    std::shared_ptr<BasecallCore::NNRunner> runner;
    std::int32_t stride;
    Common::EventData<Common::Deep> events;
};

std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

double Identity(const std::string& call, const std::string& truth) {
    if (truth.empty()) return call.empty() ? 1.0 : 0.0;
    return std::max(0.0,
                    1.0 - static_cast<double>(EditDistance(call, truth)) / static_cast<double>(truth.size()));
}

std::shared_ptr<BasecallCore::NNCallerCblas> LoadNetwork(const std::string& path) {
    BasecallCore::NNLoader loader(path, 1.0f, 1.0f);
    auto network = std::make_shared<BasecallCore::NNCallerCblas>();
    loader.LoadInto(*network);
    if (network->featureFunction != BasecallCore::FeatureFunction::Raw ||
        (network->decodeType != BasecallCore::DecodeType::Flipflop &&
         network->decodeType != BasecallCore::DecodeType::Transducer)) {
        throw std::runtime_error(path + " is not a raw flip-flop or transducer model");
    }
    return network;
}

int RunIdentity(const std::map<std::string, std::string>& opts, int threads) {
    const auto network = LoadNetwork(opts.at("model"));
    const std::vector<Read> reads = LoadReads(opts.at("reads"));
    std::vector<std::string> calls(reads.size());
    std::vector<double> seconds(reads.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        Caller caller(network);
        for (std::size_t i; (i = next++) < reads.size();) {
            const auto t0 = Clock::now();
            calls[i] = caller.Call(reads[i].pa);
            seconds[i] = std::chrono::duration<double>(Clock::now() - t0).count();
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();

    std::vector<double> identities;
    double samples = 0.0, busy = 0.0;
    std::unique_ptr<std::ofstream> perRead;
    if (opts.count("per-read")) {
        perRead = std::make_unique<std::ofstream>(opts.at("per-read"));
        *perRead << "read_id\ttruth_length\tcall_length\tidentity\n";
    }
    for (std::size_t i = 0; i < reads.size(); ++i) {
        identities.push_back(Identity(calls[i], reads[i].truth));
        samples += static_cast<double>(reads[i].pa.size());
        busy += seconds[i];
        if (perRead) {
            char value[32];
            std::snprintf(value, sizeof value, "%.5f", identities.back());
            *perRead << reads[i].id << '\t' << reads[i].truth.size() << '\t' << calls[i].size() << '\t'
                     << value << '\n';
        }
    }
    if (opts.count("calls")) {
        std::ofstream fasta(opts.at("calls"));
        for (std::size_t i = 0; i < reads.size(); ++i) {
            fasta << '>' << reads[i].id << '\n' << calls[i] << '\n';
        }
    }
    if (identities.empty()) throw std::runtime_error("no reads in " + opts.at("reads"));
    std::vector<double> sorted = identities;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0.0;
    for (double v : sorted) mean += v;
    mean /= static_cast<double>(sorted.size());
    const double median = sorted.size() % 2
                              ? sorted[sorted.size() / 2]
                              : 0.5 * (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]);
    std::printf("reads: %zu  median identity: %.4f  mean identity: %.4f  worst: %.4f\n", sorted.size(),
                median, mean, sorted.front());
    std::printf("chunk call: %.0f samples/s per thread (%d threads, whole templates)\n", samples / busy,
                threads);
    std::printf("RESULT identity median=%.5f mean=%.5f reads=%zu per_thread_samples_per_s=%.0f\n", median,
                mean, sorted.size(), samples / busy);
    return 0;
}

std::vector<std::vector<float>> LoadChunks(const std::string& path) {
    const std::string bytes = Slurp(path);
    if (bytes.size() < 8) throw std::runtime_error("short chunk file " + path);
    std::int32_t count = 0, length = 0;
    std::memcpy(&count, bytes.data(), 4);
    std::memcpy(&length, bytes.data() + 4, 4);
    if (count < 1 || length < 1 ||
        bytes.size() != 8 + 4 * static_cast<std::size_t>(count) * static_cast<std::size_t>(length)) {
        throw std::runtime_error("chunk file " + path + " does not hold count x length floats");
    }
    std::vector<std::vector<float>> chunks(count, std::vector<float>(length));
    for (std::int32_t c = 0; c < count; ++c) {
        std::memcpy(chunks[c].data(), bytes.data() + 8 + 4 * static_cast<std::size_t>(c) * length,
                    4 * static_cast<std::size_t>(length));
    }
    return chunks;
}

// B chunks at a time through a runner's batched path, taken from the list
// in turn from a given one on (wrapping round).
class BatchOfChunks {
public:
    BatchOfChunks(BasecallCore::NNRunner& runner, const std::vector<std::vector<float>>& chunks, int batch,
                  std::int32_t stride)
        : runner_(runner), chunks_(chunks), batch_(static_cast<std::size_t>(batch)), events_(batch_) {
        if (batch_ > 1) {
            runner_.ReserveBatch(static_cast<int>(chunks_[0].size()), batch);
        }
        for (auto& e : events_) {
            e.Resize((chunks_[0].size() - 1) / static_cast<std::size_t>(stride) + 1);
        }
    }

    // The network alone; returns the samples run.
    double Forward(std::size_t first) {
        rows_.clear();
        double samples = 0.0;
        for (std::size_t i = 0; i < batch_; ++i) {
            const auto& chunk = chunks_[(first + i) % chunks_.size()];
            const MatView<float> input = runner_.GetInputView(static_cast<int>(i));
            for (std::size_t j = 0; j < chunk.size(); ++j) input(j, 0) = chunk[j];
            rows_.push_back(static_cast<int>(chunk.size()));
            samples += static_cast<double>(chunk.size());
        }
        // Read back, so that the run cannot be left out.
        const volatile float first_output = *runner_.RunBatch(rows_).front().data();
        (void)first_output;
        return samples;
    }

    // The whole chunk call; returns the samples called.
    double Call(std::size_t first) {
        inputs_.clear();
        double samples = 0.0;
        for (std::size_t i = 0; i < batch_; ++i) {
            const auto& chunk = chunks_[(first + i) % chunks_.size()];
            inputs_.push_back({&events_[i], VecView<const float>(chunk)});
            samples += static_cast<double>(chunk.size());
        }
        BasecallCore::TransProbs probs;
        std::size_t called = 0;
        runner_.CallBatch(inputs_, 4000.0f, probs, 1e-5f, -1, -1, true, true, false,
                          [&called](std::size_t) { ++called; });
        if (called != batch_) throw std::runtime_error("the batched chunk call failed");
        return samples;
    }

private:
    BasecallCore::NNRunner& runner_;
    const std::vector<std::vector<float>>& chunks_;
    std::size_t batch_;
    std::vector<Common::EventData<Common::Deep>> events_;
    // Reused from batch to batch, so the timed loop does not allocate.
    std::vector<int> rows_;
    std::vector<BasecallCore::NNRunner::RawChunk> inputs_;
};

int RunSpeed(const std::map<std::string, std::string>& opts, int threads) {
    const auto network = LoadNetwork(opts.at("model"));
    const auto chunks = LoadChunks(opts.at("chunks"));
    const double duration = opts.count("seconds") ? std::stod(opts.at("seconds")) : 5.0;
    const std::string what = opts.count("what") ? opts.at("what") : "forward";
    if (what != "forward" && what != "call") throw std::runtime_error("--what is forward or call");
    const int batch = opts.count("batch") ? std::stoi(opts.at("batch")) : 1;
    if (batch < 1 || static_cast<std::size_t>(batch) > chunks.size()) {
        throw std::runtime_error("--batch is 1 to the number of chunks");
    }

    std::atomic<bool> go{false};
    std::vector<double> called(threads, 0.0);
    const auto work = [&](int t) {
        Caller caller(network);
        // The chunks are normalised already, as torch is given them.
        caller.runner->normaliseRaw = false;
        caller.Call(chunks[0]);  // buffers reach their final size before timing
        BatchOfChunks batched(*caller.runner, chunks, batch, caller.stride);
        while (!go) std::this_thread::yield();
        const auto end = Clock::now() + std::chrono::duration<double>(duration);
        std::size_t c = static_cast<std::size_t>(t) % chunks.size();
        double samples = 0.0;
        while (batch > 1 && Clock::now() < end) {
            samples += what == "forward" ? batched.Forward(c) : batched.Call(c);
            c = (c + static_cast<std::size_t>(batch)) % chunks.size();
        }
        while (batch == 1 && Clock::now() < end) {
            const auto& chunk = chunks[c];
            if (what == "forward") {
                caller.runner->RunNetworkRaw(VecView<const float>(chunk));
            } else if (caller.Call(chunk).empty()) {
                throw std::runtime_error("the chunk call failed");
            }
            samples += static_cast<double>(chunk.size());
            c = (c + 1) % chunks.size();
        }
        called[t] = samples;
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : pool) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    double total = 0.0;
    for (double s : called) total += s;
    std::printf(
        "engine %s, %d threads, batch %d, %zu chunks of %zu samples: %.0f samples/s (%.0f per thread)\n",
        what.c_str(), threads, batch, chunks.size(), chunks[0].size(), total / elapsed,
        total / elapsed / threads);
    std::printf("RESULT speed what=%s threads=%d batch=%d samples_per_s=%.0f per_thread=%.0f\n", what.c_str(),
                threads, batch, total / elapsed, total / elapsed / threads);
    return 0;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: identity_bench identity --model M.json --reads DIR [--threads N] "
                 "[--per-read OUT.tsv] [--calls OUT.fasta]\n"
                 "       identity_bench speed --model M.json --chunks FILE [--threads N] "
                 "[--seconds S] [--what forward|call]\n");
}

// The source tree this file was compiled from, for the default run.
std::string SourceRoot() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

}  // namespace

int main(int argc, char** argv) {
    // The chunk call logs every step; nothing here reads those records.
    boost::log::core::get()->set_logging_enabled(false);
    if (argc < 2 || std::strncmp(argv[1], "--", 2) == 0) {
        const std::map<std::string, std::string> defaults = {
            {"model", SourceRoot() + "/data/dna_qro001_fast.json"},
            {"reads", SourceRoot() + "/tests/data/simulated"}};
        if (!std::filesystem::exists(defaults.at("model")) ||
            !std::filesystem::exists(defaults.at("reads") + "/reads.tsv")) {
            std::printf("identity_bench: no bundled model or test reads; nothing to run\n");
            Usage();
            return 0;
        }
        try {
            return RunIdentity(defaults, 1);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "identity_bench: %s\n", e.what());
            return 1;
        }
    }
    const std::string command = argv[1];
    std::map<std::string, std::string> opts;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) {
            Usage();
            return 2;
        }
        opts[argv[i] + 2] = argv[i + 1];
    }
    try {
        const int threads = opts.count("threads") ? std::max(1, std::stoi(opts.at("threads"))) : 1;
        if (command == "identity" && opts.count("model") && opts.count("reads")) {
            return RunIdentity(opts, threads);
        }
        if (command == "speed" && opts.count("model") && opts.count("chunks")) {
            return RunSpeed(opts, threads);
        }
        Usage();
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "identity_bench: %s\n", e.what());
        return 1;
    }
}
