#pragma once

#include <memory>

#include "nn/layers/CblasLayer.h"
#include "nn/layers/Gru.h"
#include "nn/layers/Lstm.h"

namespace BasecallCore {

// Two recurrent layers over the same input, one forward and one reversed;
// their output rows sit side by side, forward half first. The passes run one
// after the other and share the workspace.
template <typename Layer>
class Bidir : public CblasLayer {
public:
    Bidir(std::unique_ptr<Layer> fwd, std::unique_ptr<Layer> rev);

    void Forward(const skua::data_wrappers::MatView<float>& in, skua::data_wrappers::MatView<float>& out,
                 float* workspace) const override;

    // The larger of the two passes' needs: they never overlap.
    std::uint64_t WorkspaceSize(int rows) const override;

    void ForwardBatch(const skua::data_wrappers::MatView<float>* in, skua::data_wrappers::MatView<float>* out,
                      int count, float* workspace) const override;
    std::uint64_t BatchWorkspaceSize(int rows, int count) const override;

    // Declared in this order so that revLayer is destroyed first.
    const std::unique_ptr<Layer> fwdLayer;
    const std::unique_ptr<Layer> revLayer;
};

extern template class Bidir<Gru>;
extern template class Bidir<Lstm>;

}  // namespace BasecallCore
