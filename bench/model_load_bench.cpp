// bench-links: nn
// Reading and loading a model file of about 5 MB: a raw-signal network of
// two convolutions, three bidirectional GRU layers of 2 x 96 units and a
// flip-flop output layer, written once to a temporary file.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <boost/log/core/core.hpp>

#include "nn/loader/NNLoader.h"
#include "nn/runner/NNCallerCblas.h"

namespace {

// Writes a network description with random weights as JSON into the temporary directory, then
// times constructing a loader from that file, filling a network from a loader made beforehand, and
// the two steps together. The benchmarks reach the file through Model(), whose static instance
// writes it on the first call and removes it at program exit, so they measure the same bytes.
// Layers are written in the order data passes through them, so the output width of one has to
// equal the insize of the next.
class ModelFile {
public:
    ModelFile() : m_path((std::filesystem::temp_directory_path() / "model_load_bench.json").string()) {
        // The fixed seed repeats the same weights, and so the same text length, from run to run
        // with one standard library.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::ostringstream out;
        out.precision(6);
        // Writes an array of row arrays, so even a bias becomes a nested one-row matrix: matrix(1,
        // 3) gives [[a,b,c]].
        auto matrix = [&](int rows, int cols) {
            out << "[";
            for (int r = 0; r < rows; ++r) {
                out << (r ? ",[" : "[");
                for (int c = 0; c < cols; ++c) {
                    out << (c ? "," : "") << value(rng);
                }
                out << "]";
            }
            out << "]";
        };
        // The input is 192 wide because the preceding layer delivers 192 values, either from the
        // second convolution or from a pair of 96. The recurrent weights are split: sW has 2 * 96
        // rows, and sW2 holds the remaining 96.
        auto gru = [&](bool reverse) {
            if (reverse) {
                out << R"({"type":"reverse","sublayer":)";
            }
            out << R"({"type":"GruMod","insize":192,"size":96,"activation":"tanh","bias":true,"params":{"iW":)";
            matrix(3 * 96, 192);
            out << R"(,"sW":)";
            matrix(2 * 96, 96);
            out << R"(,"sW2":)";
            matrix(96, 96);
            out << R"(,"b":)";
            matrix(1, 3 * 96);
            // The first two braces close params and the layer; the reverse form needs a third for
            // its wrapper.
            out << "}}" << (reverse ? "}" : "");
        };
        out << R"({"type":"serial","sublayers":[)";
        out << R"({"type":"convolution","insize":1,"size":16,"winlen":5,"stride":1,"padding":[2,2],"activation":"tanh","params":{"W":)";
        matrix(16, 5);
        out << R"(,"b":)";
        matrix(1, 16);
        out << R"(}},{"type":"convolution","insize":16,"size":192,"winlen":19,"stride":5,"padding":[9,9],"activation":"tanh","params":{"W":)";
        matrix(192, 16 * 19);
        out << R"(,"b":)";
        matrix(1, 192);
        out << "}}";
        for (int layer = 0; layer < 3; ++layer) {
            out << R"(,{"type":"parallel","sublayers":[)";
            gru(false);
            out << ",";
            gru(true);
            out << "]}";
        }
        out << R"(,{"type":"GlobalNormTwoState","insize":192,"size":40,"params":{"W":)";
        matrix(40, 192);
        out << R"(,"b":)";
        matrix(1, 40);
        out << "}}]}";
        const std::string text = out.str();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a loader opens it.
        std::ofstream(m_path, std::ios::binary) << text;
        m_bytes = text.size();
    }
    ~ModelFile() { std::remove(m_path.c_str()); }

    const std::string& path() const { return m_path; }
    std::size_t bytes() const { return m_bytes; }

private:
    std::string m_path;
    std::size_t m_bytes = 0;
};

const ModelFile& Model() {
    // Verbose logging is off in normal runs: no record is composed.
    boost::log::core::get()->set_logging_enabled(false);
    static const ModelFile model;
    return model;
}

void BM_ReadModel(benchmark::State& state) {
    const ModelFile& model = Model();
    for (auto _ : state) {
        BasecallCore::NNLoader loader(model.path(), 1.0f, 1.0f);
        benchmark::DoNotOptimize(loader.GetEventStride());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model.bytes()));
    state.counters["model_bytes"] = static_cast<double>(model.bytes());
}
BENCHMARK(BM_ReadModel)->Unit(benchmark::kMillisecond);

void BM_LoadIntoNetwork(benchmark::State& state) {
    const ModelFile& model = Model();
    const BasecallCore::NNLoader loader(model.path(), 1.0f, 1.0f);
    for (auto _ : state) {
        // A fresh network for each pass keeps layers from piling up across iterations; its
        // construction and destruction are therefore timed too, while the parsing above the loop
        // is not.
        BasecallCore::NNCallerCblas network;
        loader.LoadInto(network);
        benchmark::DoNotOptimize(network.layers.data());
    }
}
BENCHMARK(BM_LoadIntoNetwork)->Unit(benchmark::kMillisecond);

void BM_ReadAndLoad(benchmark::State& state) {
    const ModelFile& model = Model();
    for (auto _ : state) {
        BasecallCore::NNLoader loader(model.path(), 1.0f, 1.0f);
        BasecallCore::NNCallerCblas network;
        loader.LoadInto(network);
        benchmark::DoNotOptimize(network.layers.data());
    }
}
BENCHMARK(BM_ReadAndLoad)->Unit(benchmark::kMillisecond);

}  // namespace
