#pragma once
// The chain of stages that called reads pass through before they go back to
// the data handler. Stage k reads list k and writes list k + 1; with no stage
// the input list is also the output list.

#include <cstddef>
#include <memory>
#include <vector>

#include "pipeline/PipelineNode.h"
#include "pipeline/ReadHolder.h"
#include "pipeline/SharedReadList.h"

namespace BasecallPipeline {

class Pipeline {
public:
    Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Appends a stage behind the last one and starts it. Set-up only: called
    // before any worker uses the pipeline.
    void AddNode(std::shared_ptr<PipelineNode> stage);
    // Moves a single read into the input list; a read pair fails with
    // std::bad_cast and nothing is added.
    void AddRead(AsyncCaller::ReadHolder& read);
    // Moves every read of the output list, in order, to the end of out.
    void TakeReads(AsyncCaller::ReadList& out);
    // Waits on every stage in the order added, so reads handed on during the
    // wait are waited for too; raises a stage's stored worker error.
    void WaitForNodes();
    // Raises the first stored stage failure without waiting.
    void CheckNodes();
    // Reads waiting in the input lists of the stages (not the output list);
    // the parallel caller stops feeding while this is high.
    std::size_t NumWaitingReads();

private:
    std::vector<std::shared_ptr<PipelineNode>> stages_;
    std::vector<std::shared_ptr<SharedReadList>> lists_;
};

}  // namespace BasecallPipeline
