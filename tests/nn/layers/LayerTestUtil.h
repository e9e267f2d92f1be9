#pragma once

// Shared helpers of the layer tests: the parity fixtures written by
// tools/fixtures/make_layer_fixtures.py and a small driver that runs one
// layer the way the runner does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Allocator.h"
#include "common/views/MatView.h"
#include "common/views/VecView.h"
#include "nn/layers/CblasLayer.h"
#include "nn/layers/GateParams.h"

namespace BasecallCore::test {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

// Named arrays of one fixture file: "name rows cols" lines, each followed by
// a line of rows x cols values.
class LayerFixture {
public:
    explicit LayerFixture(const std::string& name) {
        const std::string path = std::string(QUARRO_TEST_DATA_DIR) + "/nn/layers/" + name + ".txt";
        std::ifstream file(path);
        if (!file) {
            throw std::runtime_error("cannot open fixture " + path);
        }
        std::string key;
        std::uint64_t rows = 0;
        std::uint64_t cols = 0;
        while (file >> key >> rows >> cols) {
            Array& array = arrays_[key];
            array.rows = rows;
            array.cols = cols;
            array.values.resize(rows * cols);
            for (float& v : array.values) {
                file >> v;
            }
        }
    }

    MatView<float> Mat(const std::string& key) {
        Array& a = Get(key);
        return MatView<float>(a.values.data(), a.rows, a.cols);
    }

    VecView<float> Vec(const std::string& key) {
        Array& a = Get(key);
        return VecView<float>(a.values.data(), a.values.size(), 1);
    }

    float Value(const std::string& key, std::size_t i) { return Get(key).values.at(i); }
    int Int(const std::string& key, std::size_t i) { return static_cast<int>(Value(key, i)); }

    // Gate k of a recurrent layer is stored as "<prefix><k>.iW" and so on.
    GruParams Gru(const std::string& prefix) {
        GruParams params;
        for (int k = 0; k < 3; ++k) {
            params[k] = Gate(prefix + std::to_string(k), false);
        }
        return params;
    }

    LstmParams Lstm(const std::string& prefix) {
        LstmParams params;
        for (int k = 0; k < 4; ++k) {
            params[k] = Gate(prefix + std::to_string(k), true);
        }
        return params;
    }

private:
    struct Array {
        std::uint64_t rows = 0;
        std::uint64_t cols = 0;
        std::vector<float> values;
    };

    Array& Get(const std::string& key) {
        auto it = arrays_.find(key);
        if (it == arrays_.end()) {
            throw std::runtime_error("fixture has no array " + key);
        }
        return it->second;
    }

    GateParams Gate(const std::string& name, bool peephole) {
        GateParams gate;
        gate.iW = Mat(name + ".iW");
        gate.sW = Mat(name + ".sW");
        gate.b = Vec(name + ".b");
        if (peephole) {
            gate.p = Vec(name + ".p");
        }
        return gate;
    }

    std::map<std::string, Array> arrays_;
};

// Output of one Forward call, laid out as the runner lays it out: rows
// padded to a multiple of 8 floats, 32-byte aligned.
struct LayerOutput {
    std::vector<float, Common::Allocator<float, 32>> buffer;
    MatView<float> view;

    float operator()(std::uint64_t r, std::uint64_t c) const { return view(r, c); }
};

// Runs the layer like the runner: output from OutputLength, a workspace of
// WorkspaceSize floats that the runner does not clear. Output and workspace
// start as NaN so that a value the layer fails to write, or reads before
// writing, shows up.
inline LayerOutput RunLayer(const CblasLayer& layer, const MatView<float>& in, float fill = std::nanf("")) {
    const int rows = layer.OutputLength(static_cast<int>(in.rows()));
    const std::int64_t stride = 8 * ((layer.size + 7) / 8);
    LayerOutput out;
    out.buffer.assign(static_cast<std::size_t>(std::max(rows, 0)) * stride + 8, fill);
    out.view = MatView<float>(out.buffer.data(), static_cast<std::uint64_t>(std::max(rows, 0)),
                              static_cast<std::uint64_t>(layer.size), stride, 1);
    std::vector<float, Common::Allocator<float, 32>> workspace(
        layer.WorkspaceSize(static_cast<int>(in.rows())) + 1, std::nanf(""));
    layer.Forward(in, out.view, workspace.data());
    return out;
}

// Every value of got equals expected within tol (absolute).
inline void ExpectMatrixNear(const MatView<float>& expected, const MatView<float>& got, float tol = 1e-5f) {
    ASSERT_EQ(expected.rows(), got.rows());
    ASSERT_EQ(expected.cols(), got.cols());
    for (std::uint64_t r = 0; r < expected.rows(); ++r) {
        for (std::uint64_t c = 0; c < expected.cols(); ++c) {
            EXPECT_NEAR(expected(r, c), got(r, c), tol) << "at (" << r << ", " << c << ")";
        }
    }
}

// Runs f and checks that it throws E whose text is message.
template <typename E, typename F>
void ExpectThrowWithMessage(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected exception: " << message;
    } catch (const E& e) {
        EXPECT_EQ(message, e.what());
    }
}

}  // namespace BasecallCore::test
