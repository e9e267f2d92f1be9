#pragma once
// Helpers of the model-loading tests: model files from the fixtures or
// written on the fly, and a network builder that records what a loader
// hands it.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/views/MatView.h"
#include "common/views/VecView.h"
#include "nn/runner/NNCaller.h"

namespace BasecallCore::test {

inline std::string ModelPath(const std::string& name) {
    return std::string(QUARRO_TEST_DATA_DIR) + "/nn/models/" + name;
}

// A model file with the given text, removed again at the end of the test.
class TempModel {
public:
    explicit TempModel(const std::string& text) {
        static int counter = 0;
        m_path = (std::filesystem::temp_directory_path() /
                  ("quarro_model_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".json"))
                     .string();
        std::ofstream(m_path, std::ios::binary) << text;
    }
    ~TempModel() { std::remove(m_path.c_str()); }
    TempModel(const TempModel&) = delete;
    TempModel& operator=(const TempModel&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

using Dense = std::vector<std::vector<float>>;

inline Dense Copy(const skua::data_wrappers::MatView<float>& m) {
    Dense out(m.rows(), std::vector<float>(m.cols()));
    for (std::uint64_t r = 0; r < m.rows(); ++r) {
        for (std::uint64_t c = 0; c < m.cols(); ++c) {
            out[r][c] = m(r, c);
        }
    }
    return out;
}

inline std::vector<float> Copy(const skua::data_wrappers::VecView<float>& v) {
    std::vector<float> out;
    for (std::uint64_t i = 0; i < v.size(); ++i) {
        out.push_back(v[i]);
    }
    return out;
}

struct RecordedGate {
    Dense iW;
    Dense sW;
    std::vector<float> b;
    std::vector<float> p;
};

struct RecordedLayer {
    std::string kind;
    int activation = -1;
    int insize = 0;
    int size = 0;
    int winlen = 0;
    int stride = 0;
    int padLeft = 0;
    int padRight = 0;
    bool reverse = false;
    bool gruMod = false;
    bool residual = false;
    float scale = 0.0f;
    int modColumns = 0;
    Dense W;
    std::vector<float> b;
    std::vector<RecordedGate> gates;  // forward gates, then reverse gates
};

// Records every add-layer call with copies of the views it receives.
class RecordingCaller : public NNCaller {
public:
    void AddConvolutionLayer(Activation activation, int insize, int winlen, int size, int stride, int padLeft,
                             int padRight, const skua::data_wrappers::MatView<float>& W,
                             const skua::data_wrappers::VecView<float>& b) override {
        RecordedLayer& l = dense("convolution", activation, insize, size, W, b);
        l.winlen = winlen;
        l.stride = stride;
        l.padLeft = padLeft;
        l.padRight = padRight;
        this->stride *= stride;
    }
    void AddFeedforwardLayer(Activation activation, int insize, int size,
                             const skua::data_wrappers::MatView<float>& W,
                             const skua::data_wrappers::VecView<float>& b) override {
        dense("feedforward", activation, insize, size, W, b);
    }
    void AddSoftmaxLayer(int insize, int size, const skua::data_wrappers::MatView<float>& W,
                         const skua::data_wrappers::VecView<float>& b) override {
        dense("softmax", Activation::identity, insize, size, W, b);
    }
    void AddGlobalNormTwoStateLayer(int insize, int size, const skua::data_wrappers::MatView<float>& W,
                                    const skua::data_wrappers::VecView<float>& b, float scale) override {
        RecordedLayer& l = dense("GlobalNormTwoState", Activation::identity, insize, size, W, b);
        l.scale = scale;
        l.modColumns = modColumns;
    }
    void AddGRULayer(int insize, int size, const GruParams& params, bool reverse, bool gruMod,
                     bool residual) override {
        RecordedLayer& l = recurrent("GRU", insize, size, params);
        l.reverse = reverse;
        l.gruMod = gruMod;
        l.residual = residual;
    }
    void AddBGRULayer(int insize, int size, const GruParams& fwd, const GruParams& rev, bool gruMod,
                      bool residual) override {
        RecordedLayer& l = recurrent("BGRU", insize, size, fwd);
        addGates(l, rev);
        l.gruMod = gruMod;
        l.residual = residual;
    }
    void AddLSTMLayer(int insize, int size, const LstmParams& params, bool reverse) override {
        recurrent("LSTM", insize, size, params).reverse = reverse;
    }
    void AddBLSTMLayer(int insize, int size, const LstmParams& fwd, const LstmParams& rev) override {
        addGates(recurrent("BLSTM", insize, size, fwd), rev);
    }

    std::vector<RecordedLayer> layers;

private:
    RecordedLayer& dense(const char* kind, Activation activation, int insize, int size,
                         const skua::data_wrappers::MatView<float>& W,
                         const skua::data_wrappers::VecView<float>& b) {
        RecordedLayer l;
        l.kind = kind;
        l.activation = static_cast<int>(activation);
        l.insize = insize;
        l.size = size;
        l.W = Copy(W);
        l.b = Copy(b);
        layers.push_back(l);
        return layers.back();
    }
    template <typename Params>
    static void addGates(RecordedLayer& l, const Params& params) {
        for (const GateParams& g : params) {
            l.gates.push_back({Copy(g.iW), Copy(g.sW), Copy(g.b), Copy(g.p)});
        }
    }
    template <typename Params>
    RecordedLayer& recurrent(const char* kind, int insize, int size, const Params& params) {
        RecordedLayer l;
        l.kind = kind;
        l.insize = insize;
        l.size = size;
        addGates(l, params);
        layers.push_back(l);
        return layers.back();
    }
};

}  // namespace BasecallCore::test
