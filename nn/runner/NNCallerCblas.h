#pragma once
// The network builder whose layers compute on the CPU with CBLAS. Layers run
// in the order they were added; the builder is filled once by a model loader
// and then shared read-only by any number of runners.

#include <memory>
#include <vector>

#include "nn/layers/CblasLayer.h"
#include "nn/runner/NNCaller.h"

namespace BasecallCore {

class NNCallerCblas : public NNCaller {
public:
    NNCallerCblas() = default;
    ~NNCallerCblas() override;

    // Each operation checks that the layer's input width continues the
    // network (the previous layer's output width, or the width of one input
    // row for the first layer: 1 for raw-signal models, 4 features per
    // event-window offset otherwise), builds the layer completely and only
    // then appends it.
    void AddConvolutionLayer(Activation activation, int insize, int winlen, int size, int stride, int padLeft,
                             int padRight, const skua::data_wrappers::MatView<float>& W,
                             const skua::data_wrappers::VecView<float>& b) override;
    void AddFeedforwardLayer(Activation activation, int insize, int size,
                             const skua::data_wrappers::MatView<float>& W,
                             const skua::data_wrappers::VecView<float>& b) override;
    void AddSoftmaxLayer(int insize, int size, const skua::data_wrappers::MatView<float>& W,
                         const skua::data_wrappers::VecView<float>& b) override;
    void AddGlobalNormTwoStateLayer(int insize, int size, const skua::data_wrappers::MatView<float>& W,
                                    const skua::data_wrappers::VecView<float>& b, float scale) override;
    void AddGRULayer(int insize, int size, const GruParams& params, bool reverse, bool gruMod,
                     bool residual) override;
    void AddBGRULayer(int insize, int size, const GruParams& fwd, const GruParams& rev, bool gruMod,
                      bool residual) override;
    void AddLSTMLayer(int insize, int size, const LstmParams& params, bool reverse) override;
    void AddBLSTMLayer(int insize, int size, const LstmParams& fwd, const LstmParams& rev) override;

    // A CBLAS runner over this network; it keeps the network alive through
    // self, which must be the shared pointer that owns this very builder.
    std::shared_ptr<NNRunner> NewRunner(const std::shared_ptr<const NNCaller>& self, int rows) const override;

    std::vector<std::unique_ptr<CblasLayer>> layers;

private:
    void checkInputWidth(int insize, const char* kind) const;
};

}  // namespace BasecallCore
