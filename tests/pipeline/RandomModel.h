#pragma once
// Model files for tests and benchmarks of the chunk caller: a raw-signal
// flip-flop network with random weights in the layer-tree encoding
// (convolution, GRU layers of alternating direction, global-norm output),
// written to a temporary file that is removed with the object.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace PipelineTest {

class TempModelFile {
public:
    explicit TempModelFile(const std::string& text) {
        static int counter = 0;
        path_ =
            std::filesystem::temp_directory_path() / ("quarro_pipeline_model_" + std::to_string(::getpid()) +
                                                      "_" + std::to_string(counter++) + ".json");
        std::ofstream(path_) << text;
    }
    TempModelFile(const TempModelFile&) = delete;
    TempModelFile& operator=(const TempModelFile&) = delete;
    ~TempModelFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

class RandomWeights {
public:
    RandomWeights(unsigned seed, float scale) : rng_(seed), dist_(-scale, scale) {}
    void Matrix(std::ostringstream& out, int rows, int cols) {
        out << "[";
        for (int r = 0; r < rows; ++r) {
            out << (r ? "," : "") << "[";
            for (int c = 0; c < cols; ++c) {
                out << (c ? "," : "") << dist_(rng_);
            }
            out << "]";
        }
        out << "]";
    }
    void Vector(std::ostringstream& out, int n) {
        out << "[";
        for (int i = 0; i < n; ++i) {
            out << (i ? "," : "") << dist_(rng_);
        }
        out << "]";
    }

private:
    std::mt19937 rng_;
    std::uniform_real_distribution<float> dist_;
};

// The trunk shared by the random models: opens a raw-feature serial model
// and writes conv 1 -> conv_size (window 19, stride 5, padding 9) and three
// GRU layers of `hidden` units (reverse, forward, reverse). The caller
// appends the output layer and closes the model with "}]}".
inline void AppendRandomConvGruTrunk(RandomWeights& w, std::ostringstream& out, int conv_size, int hidden) {
    out << R"({"type":"serial","meta":{"feature_function":"raw"},"sublayers":[)";
    out << R"({"type":"convolution","insize":1,"size":)" << conv_size
        << R"(,"winlen":19,"stride":5,"padding":[9,9],"activation":"tanh","params":{"W":[)";
    for (int o = 0; o < conv_size; ++o) {
        out << (o ? "," : "");
        w.Matrix(out, 1, 19);
    }
    out << R"(],"b":)";
    w.Vector(out, conv_size);
    out << "}}";
    int insize = conv_size;
    for (int layer = 0; layer < 3; ++layer) {
        const bool reverse = layer != 1;
        out << ",";
        if (reverse) {
            out << R"({"type":"reverse","sublayer":)";
        }
        out << R"({"type":"GruMod","insize":)" << insize << R"(,"size":)" << hidden
            << R"(,"activation":"tanh","bias":true,"params":{"iW":)";
        w.Matrix(out, 3 * hidden, insize);
        out << R"(,"sW":)";
        w.Matrix(out, 2 * hidden, hidden);
        out << R"(,"sW2":)";
        w.Matrix(out, hidden, hidden);
        out << R"(,"b":)";
        w.Vector(out, 3 * hidden);
        out << "}}";
        if (reverse) {
            out << "}";
        }
        insize = hidden;
    }
}

// The random trunk with a global-norm flip-flop output of `outputs` columns
// (40 for a sound model). Weights are uniform in [-scale, scale].
inline std::string RandomFlipflopModel(int conv_size, int hidden, unsigned seed = 1, float scale = 0.4f,
                                       int outputs = 40) {
    RandomWeights w(seed, scale);
    std::ostringstream out;
    AppendRandomConvGruTrunk(w, out, conv_size, hidden);
    out << R"(,{"type":"GlobalNormTwoState","insize":)" << hidden << R"(,"size":)" << outputs
        << R"(,"params":{"W":)";
    w.Matrix(out, outputs, hidden);
    out << R"(,"b":)";
    w.Vector(out, outputs);
    out << "}}]}";
    return out.str();
}

}  // namespace PipelineTest
