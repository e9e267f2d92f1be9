#pragma once
// A stage of the basecall pipeline: it takes called reads from the list in
// front of it and appends them, processed, to the list behind it. Stages run
// their own workers; the pipeline starts them and waits for them to drain.

#include <memory>
#include <string>

namespace BasecallPipeline {

class SharedReadList;

class PipelineNode {
public:
    PipelineNode() = default;
    PipelineNode(const PipelineNode&) = delete;
    PipelineNode& operator=(const PipelineNode&) = delete;
    virtual ~PipelineNode() {
        output.reset();
        input.reset();
    }

    // Starts the stage's workers on the given lists; each list access is made
    // under that list's mutex.
    virtual void Start(std::shared_ptr<SharedReadList> input_list,
                       std::shared_ptr<SharedReadList> output_list) = 0;
    virtual std::string GetName() const = 0;
    // Returns once the stage holds no read; raises a stored worker failure as
    // std::runtime_error. May be called by several threads at once.
    virtual void WaitForCompletion() = 0;
    // Raises a stored worker failure at once, without waiting; does nothing
    // while the stage is healthy. The pipeline's driver asks on every pass, so
    // a failed stage ends the run instead of leaving it waiting for reads.
    virtual void ThrowIfFailed() {}

protected:
    std::shared_ptr<SharedReadList> input;
    std::shared_ptr<SharedReadList> output;
};

}  // namespace BasecallPipeline
