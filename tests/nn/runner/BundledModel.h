#pragma once

// The bundled models as the programs build them from their configuration
// files, and what their accuracy tests need around them: a read's template
// signal, one chunk call turned into bases, and read identity.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/basecall/SequenceUtils.h"
#include "decode/md/EventData.h"
#include "nn/loader/BasecallConfig.h"
#include "nn/runner/NNCallerCblas.h"
#include "nn/runner/NNRunnerCblas.h"
#include "tests/pipeline/SimulatedReads.h"

namespace BundledModelTest {

inline std::string DataDir() { return std::string(QUARRO_SOURCE_DIR) + "/data"; }

// "key = value" lines of a basecalling configuration.
inline std::map<std::string, std::string> ReadConfig(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    const auto trim = [](std::string s) {
        const auto first = s.find_first_not_of(" \t\r");
        const auto last = s.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
    };
    while (std::getline(in, line)) {
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return values;
}

// The configuration and network of a bundled model.
struct BundledModel {
    std::map<std::string, std::string> settings;
    std::unique_ptr<BasecallCore::BasecallConfig> config;
    std::shared_ptr<BasecallCore::NNCallerCblas> network;
};

// name: the configuration file's stem in data/.
inline BundledModel LoadBundledModel(const std::string& name) {
    BundledModel model;
    model.settings = ReadConfig(DataDir() + "/" + name + ".cfg");
    const auto value = [&](const std::string& key, float fallback) {
        const auto it = model.settings.find(key);
        return it == model.settings.end() ? fallback : std::stof(it->second);
    };
    model.config = std::make_unique<BasecallCore::BasecallConfig>(
        name, DataDir() + "/" + model.settings.at("model_file"),
        BasecallCore::CallSettings{.hp_correct = false,
                                   .qscore_offset = value("qscore_offset", 0.0f),
                                   .qscore_scale = value("qscore_scale", 1.0f),
                                   .temp_weight = value("temp_weight", 1.0f),
                                   .temp_bias = value("temp_bias", 1.0f),
                                   .stay_penalty = value("stay_penalty", 1.0f)});
    model.network = std::make_shared<BasecallCore::NNCallerCblas>();
    model.config->loader.LoadInto(*model.network);
    return model;
}

// The template of a read in picoamperes, from the simulator's template start.
inline std::vector<float> TemplateSignal(const PipelineTest::SimulatedRead& read) {
    std::vector<float> pa;
    for (std::size_t i = read.template_start; i < read.raw.size(); ++i) {
        pa.push_back(static_cast<float>(read.raw[i] + read.offset) * read.pa_scale);
    }
    return pa;
}

// The bases of the runner's last call: for flip-flop models a base wherever
// the path moves, for k-mer models the first k-mer in full and then the
// newest bases of each move.
inline std::string CalledBases(const BasecallCore::NNRunner& runner, const std::string& alphabet) {
    const auto& results = runner.results;
    if (!std::isfinite(results.score)) return "";
    if (runner.GetCaller().decodeType != BasecallCore::DecodeType::Flipflop) {
        const std::vector<std::int8_t> moves(results.moves.begin(), results.moves.end());
        return BasecallCore::StatesToSequence(skua::data_wrappers::VecView<const int>(results.states),
                                              skua::data_wrappers::VecView<const std::int8_t>(moves),
                                              results.k);
    }
    std::string bases;
    for (std::size_t i = 0; i < results.moves.size(); ++i) {
        if (results.moves[i] != 0) bases += alphabet.at(static_cast<std::size_t>(results.states[i]));
    }
    return bases;
}

// One chunk call; its bases, or "" when the call failed.
inline std::string CallChunk(BasecallCore::NNRunner& runner, const std::vector<float>& samples,
                             const std::string& alphabet) {
    const auto stride = static_cast<std::size_t>(runner.GetCaller().stride);
    Common::EventData<Common::Deep> events;
    events.Resize((samples.size() - 1) / stride + 1);
    for (std::size_t i = 0; i < events.size(); ++i) {
        events.start[i] = static_cast<std::int64_t>(i * stride);
        events.length[i] = static_cast<std::int64_t>(stride);
    }
    BasecallCore::TransProbs probs;
    runner.Call(events, skua::data_wrappers::VecView<const float>(samples), 4000.0f, probs, 1e-5f, -1, -1,
                true, true, false);
    return CalledBases(runner, alphabet);
}

// One section of the reference outputs tools/train/reference_outputs.py
// writes: a line of its name and its size ("samples N", "columns C") and
// the N values, or for a matrix ("scores T C", "probs T C") T rows of C.
template <typename T>
inline std::vector<std::vector<T>> ReadSection(std::istream& in, const std::string& name, bool matrix) {
    std::string word;
    std::size_t rows = 1;
    std::size_t cols = 0;
    in >> word;
    if (matrix) {
        in >> rows;
    }
    in >> cols;
    if (word != name) {
        throw std::runtime_error("reference outputs: section " + name + " expected, " + word + " found");
    }
    std::vector<std::vector<T>> values(rows, std::vector<T>(cols));
    for (auto& row : values) {
        for (T& v : row) in >> v;
    }
    if (!in) {
        throw std::runtime_error("reference outputs: section " + name + " cut short");
    }
    return values;
}

// 1 - edit distance / truth length, floored at 0.
inline double Identity(const std::string& call, const std::string& truth) {
    std::vector<std::size_t> row(truth.size() + 1);
    for (std::size_t j = 0; j <= truth.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= call.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= truth.size(); ++j) {
            const std::size_t up = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (call[i - 1] == truth[j - 1] ? 0u : 1u)});
            diagonal = up;
        }
    }
    return std::max(0.0, 1.0 - static_cast<double>(row[truth.size()]) / static_cast<double>(truth.size()));
}

}  // namespace BundledModelTest
