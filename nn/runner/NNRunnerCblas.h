#pragma once
// The CPU runner: two activation buffers that the layers write in turn (the
// input rows and the odd layers' outputs in buffer0, the even layers' in
// buffer1) and one workspace shared by all layers. Buffers only grow, so a
// runner stops allocating once it has seen its largest chunk.

#include <memory>
#include <vector>

#include "common/Allocator.h"
#include "nn/layers/NNCallerCblas.h"
#include "nn/runner/NNRunner.h"

namespace BasecallCore {

class NNRunnerCblas : public NNRunner {
public:
    // Reserves room for rows input rows at once.
    NNRunnerCblas(std::shared_ptr<const NNCallerCblas> caller, int rows);
    ~NNRunnerCblas() override;

    void Reserve(int rows) override;
    skua::data_wrappers::MatView<float> GetInputView() override;
    skua::data_wrappers::MatView<float> Run(int rows) override;
    const NNCaller& GetCaller() const override;

    using Buffer = std::vector<float, Common::Allocator<float, 32>>;

    Buffer workspace;
    Buffer buffer0;
    Buffer buffer1;
    std::shared_ptr<const NNCallerCblas> caller;
    int reservedRows = 0;

private:
    void reserve(int rows);
    int inputWidth() const;
};

}  // namespace BasecallCore
