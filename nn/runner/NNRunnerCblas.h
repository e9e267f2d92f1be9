#pragma once
// The CPU runner: two activation buffers that the layers write in turn (the
// input rows and the odd layers' outputs in buffer0, the even layers' in
// buffer1) and one workspace shared by all layers. A batch of chunks gets one
// slot per chunk in each activation buffer; there the layers that can write
// their output over their input do so (the recurrent and output layers of
// the flip-flop models), so that a chunk's activations mostly live in one
// slot of the widest layer's size. Buffers
// only grow, to exactly what the largest chunk or batch needs, so a runner
// stops allocating once it has seen its largest batch.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/Allocator.h"
#include "nn/runner/NNCallerCblas.h"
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
    void ReserveBatch(int rows, int count) override;
    skua::data_wrappers::MatView<float> GetInputView(int chunk) override;
    const std::vector<skua::data_wrappers::MatView<float>>& RunBatch(const std::vector<int>& rows) override;
    const NNCaller& GetCaller() const override;

    using Buffer = std::vector<float, Common::Allocator<float, 64>>;

    Buffer workspace;
    Buffer buffer0;
    Buffer buffer1;
    std::shared_ptr<const NNCallerCblas> caller;
    int reservedRows = 0;
    int reservedChunks = 1;

private:
    // keep: the buffers' contents survive a reallocation (a batch's inputs
    // are filled after its reservation, so its growth drops them).
    void reserve(int rows, int count, bool keep);
    int inputWidth() const;

    // Floats between the slots of consecutive chunks in each buffer.
    std::uint64_t slot0_ = 0;
    std::uint64_t slot1_ = 0;
    // Buffer (0 or 1) that layer i writes in a batch run.
    std::vector<int> batchTargets_;
    // Per-run views and orders, kept so that a batch run allocates nothing.
    std::vector<int> order_;
    std::vector<skua::data_wrappers::MatView<float>> in_;
    std::vector<skua::data_wrappers::MatView<float>> out_;
    std::vector<skua::data_wrappers::MatView<float>> results_;
};

}  // namespace BasecallCore
