#pragma once
// One neural-network model file, parsed and checked once, that answers what
// the pipeline must know about the model and replays it into networks.
//
// Two encodings exist: the layer-tree encoding (root member "type", a tree
// of wrapper and leaf layer records) and the older flat encoding (root
// member "layers" plus a "weights" object). A model file is outside input:
// every member is type-checked and every array length compared with the
// layer's sizes before a layer is built, and errors name the file and the
// layer.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/Allocator.h"
#include "common/RapidJson.h"
#include "nn/layers/GateParams.h"
#include "nn/runner/NNCaller.h"

namespace BasecallCore {

class NNLoader {
public:
    using Value = rapidjson::Value;
    using FloatVector = std::vector<float, Common::Allocator<float, 64>>;
    using Shape = std::vector<std::uint64_t>;

    // Opens, parses and checks the model. temp_weight and temp_bias must be
    // finite and above 0.
    NNLoader(const std::string& modelFile, float temp_weight, float temp_bias);
    virtual ~NNLoader() = default;

    NNLoader(const NNLoader&) = delete;
    NNLoader& operator=(const NNLoader&) = delete;

    bool IsTrembyModel() const;
    bool IsCorvanetModel() const;

    // Fills an empty network with the model's description and layers.
    void LoadInto(NNCaller& network) const;

    DecodeType GetDecodeType() const;
    std::uint64_t GetEventStride() const;
    std::uint64_t GetLablLength() const;
    bool IsRawModel() const;
    const std::string& ModelPath() const { return model_path; }
    std::string GetOutputAlphabet() const { return output_alphabet; }
    const std::string& GetModifiedBaseLongNames() const { return modified_base_long_names; }

    // Appends the leaves of the nested array under `key` of `node` to `out`
    // in reading order and returns the length of each nesting level (empty
    // when the member is absent). Instances: (const char*, vector of const
    // char*), (std::int32_t, vector of std::int32_t), (double, FloatVector).
    template <typename ReadType, typename OutVecType>
    Shape AppendArray(const Value& node, const char* key, OutVecType& out) const;

    // Appends the leaf records below `record` in document order. Wrappers
    // are walked; a "parallel" record is a leaf unless expandParallel is set
    // (and then only when it is the record given).
    static void CollectLayers(const Value& record, std::vector<const Value*>& list, bool expandParallel);

    // Lays the gate views of one recurrent layer of the flat encoding over
    // its three weight arrays; gate i starts at i*c*d, i*d*d and i*d values.
    static void MakeGateViews(FloatVector& input, FloatVector& recurrent, FloatVector& biases, int insize,
                              int size, const std::vector<GateParams*>& gates);

private:
    template <typename ReadType, typename OutVecType>
    void AppendArrayLevel(const Value& array, Shape& shape, std::uint64_t depth, OutVecType& out,
                          const char* key) const;

    // Layer-tree encoding.
    void ValidateLayers(Value& v, bool last, bool residual, bool reverse, int depth);
    void checkLayerList() const;
    std::vector<const Value*> layerList() const;
    void LoadTrembyInto(NNCaller& network) const;
    void LoadConvolutionLayer(const Value& layer, NNCaller& network) const;
    void LoadFeedforwardLayer(const Value& layer, NNCaller& network) const;
    void LoadSoftmaxLayer(const Value& layer, NNCaller& network) const;
    void LoadGlobalNormTwoStateLayer(const Value& layer, NNCaller& network) const;
    void LoadGRULayer(const Value& layer, NNCaller& network) const;
    void LoadLSTMLayer(const Value& layer, NNCaller& network) const;
    void LoadBidirectionalLayer(const Value& layer, NNCaller& network) const;
    void LoadBGRULayer(const Value& fwd, const Value& rev, NNCaller& network) const;
    void LoadBLSTMLayer(const Value& fwd, const Value& rev, NNCaller& network) const;
    GruParams ReadGRUParams(const Value& layer, FloatVector& iW, FloatVector& sW, FloatVector& b) const;
    LstmParams ReadLSTMParams(const Value& layer, FloatVector& iW, FloatVector& sW, FloatVector& b,
                              FloatVector& p) const;
    void readWeights(const Value& params, FloatVector& W, FloatVector& b) const;

    // Flat encoding.
    void checkCorvanetLayers() const;
    void LoadCorvanetInto(NNCaller& network) const;

    std::ifstream stream;
    float inv_temp_weight = 1.0f;
    float inv_temp_bias = 1.0f;
    std::string output_alphabet;
    std::string modified_base_long_names;
    rapidjson::Document document;
    std::string model_path;    // for error texts
    int validated_leaves = 0;  // leaves seen by ValidateLayers, for error texts
};

}  // namespace BasecallCore
