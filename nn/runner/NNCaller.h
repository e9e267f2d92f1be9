#pragma once
// A neural network as the runner and the decoders see it: the description
// of its input and output, filled in by a model loader, and the add-layer
// operations through which the loader replays the model's layers.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"
#include "nn/layers/Activation.h"
#include "nn/layers/GateParams.h"

namespace BasecallCore {

class NNRunner;

// How the network output is decoded.
enum class DecodeType : std::int32_t {
    Nontransducer = 0,  // 4^k k-mer state columns plus a bucket column
    Transducer = 1,     // 4^k state columns plus a stay column
    Flipflop = 2,       // 40 flip-flop transition columns, then modified-base columns
};

// The network's input kind.
enum class FeatureFunction : std::int32_t {
    None = 0,
    Studentise = 1,  // event features
    Raw = 2,         // raw signal, one sample per row
};

class NNCaller {
public:
    NNCaller() = default;
    virtual ~NNCaller() = default;

    NNCaller(const NNCaller&) = delete;
    NNCaller& operator=(const NNCaller&) = delete;

    virtual void AddConvolutionLayer(Activation activation, int insize, int winlen, int size, int stride,
                                     int padLeft, int padRight, const skua::data_wrappers::MatView<float>& W,
                                     const skua::data_wrappers::VecView<float>& b) = 0;
    virtual void AddFeedforwardLayer(Activation activation, int insize, int size,
                                     const skua::data_wrappers::MatView<float>& W,
                                     const skua::data_wrappers::VecView<float>& b) = 0;
    virtual void AddSoftmaxLayer(int insize, int size, const skua::data_wrappers::MatView<float>& W,
                                 const skua::data_wrappers::VecView<float>& b) = 0;
    virtual void AddGlobalNormTwoStateLayer(int insize, int size,
                                            const skua::data_wrappers::MatView<float>& W,
                                            const skua::data_wrappers::VecView<float>& b, float scale) = 0;
    virtual void AddGRULayer(int insize, int size, const GruParams& params, bool reverse, bool gruMod,
                             bool residual) = 0;
    virtual void AddBGRULayer(int insize, int size, const GruParams& fwd, const GruParams& rev, bool gruMod,
                              bool residual) = 0;
    virtual void AddLSTMLayer(int insize, int size, const LstmParams& params, bool reverse) = 0;
    virtual void AddBLSTMLayer(int insize, int size, const LstmParams& fwd, const LstmParams& rev) = 0;

    // A runner over this network; self must be the shared pointer that owns
    // this very builder. Only builders that can run override it.
    virtual std::shared_ptr<NNRunner> NewRunner(const std::shared_ptr<const NNCaller>& self, int rows) const;

    std::int32_t outputSize = 0;  // columns of the network output
    std::int32_t stateCount = 0;  // states in the output
    FeatureFunction featureFunction = FeatureFunction::None;
    DecodeType decodeType = DecodeType::Nontransducer;
    std::vector<std::int32_t> eventWindow{-1, 0, 1};  // event offsets of one input row
    std::int32_t stride = 1;             // input rows per output row; product of the convolution strides
    std::int32_t windowBefore = 0;       // context rows needed before an event
    std::int32_t windowAfter = 0;        // context rows needed after an event
    std::vector<std::int32_t> canNmods;  // modified bases per canonical base
    std::int32_t nmods = 0;              // sum of canNmods
    std::int32_t alphabetSize = 0;       // canNmods entries + nmods; 0 without modified bases
    std::int32_t modColumns = 0;         // nmods + 1; 0 without modified bases
};

}  // namespace BasecallCore
