/*
 * Chains stages through shared lists: AddRead fills the first list, a stage reads one list and
 * writes the next, and TakeReads empties the last. The constructor creates the first list, so both
 * ends exist before a stage is added.
 */
#include "pipeline/Pipeline.h"

#include <iterator>
#include <mutex>

#include "pipeline/ReadHolder1D.h"

namespace BasecallPipeline {

Pipeline::Pipeline() { lists_.push_back(std::make_shared<SharedReadList>()); }

void Pipeline::AddNode(std::shared_ptr<PipelineNode> stage) {
    // The list that was the output until now becomes the new stage's input.
    auto input = lists_.back();
    auto output = std::make_shared<SharedReadList>();
    lists_.push_back(output);
    stages_.push_back(stage);
    stage->Start(input, output);
}

void Pipeline::AddRead(AsyncCaller::ReadHolder& read) {
    // Convert before taking the lock so a read pair leaves everything as it was.
    auto& single = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
    auto moved = std::make_unique<AsyncCaller::ReadHolder1D>(std::move(single));
    SharedReadList& input = *lists_.front();
    std::lock_guard<std::mutex> lock(input.mutex);
    input.reads.push_back(std::move(moved));
}

void Pipeline::TakeReads(AsyncCaller::ReadList& out) {
    SharedReadList& output = *lists_.back();
    std::lock_guard<std::mutex> lock(output.mutex);
    // Splicing relinks the list nodes, so the lock is held briefly however many reads wait.
    out.splice(out.end(), output.reads);
}

void Pipeline::WaitForNodes() {
    for (auto& stage : stages_) {
        stage->WaitForCompletion();
    }
}

void Pipeline::CheckNodes() {
    for (auto& stage : stages_) {
        stage->ThrowIfFailed();
    }
}

std::size_t Pipeline::NumWaitingReads() {
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        // Lists are locked one after another, so the sum is an estimate while stages run.
        std::lock_guard<std::mutex> lock(lists_[i]->mutex);
        waiting += lists_[i]->reads.size();
    }
    return waiting;
}

}  // namespace BasecallPipeline
