#pragma once
// Driving a chunk caller from a test as a buffered caller would: polling
// for completed chunks without blocking.

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/ChunkCaller.h"

namespace PipelineTest {

// Up to `count` completed chunks in the order the caller gives them back;
// fewer when `timeout` passes first.
inline std::vector<AsyncCaller::ChunkData*> CollectChunks(AsyncCaller::ChunkCaller& caller, std::size_t count,
                                                          std::chrono::seconds timeout) {
    std::vector<AsyncCaller::ChunkData*> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (AsyncCaller::ChunkData* chunk = caller.GetCompletedChunk(false)) {
            out.push_back(chunk);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return out;
}

// Submits every chunk of `order` whenever a runner is idle and expects them
// back in that order.
template <typename Chunk>
void CallInOrder(AsyncCaller::ChunkCaller& caller, const std::vector<Chunk*>& order) {
    AsyncCaller::ChunkCaller::RunnerToken token;
    std::size_t submitted = 0;
    std::size_t collected = 0;
    while (collected < order.size()) {
        while (submitted < order.size() && caller.HasIdleRunner(token)) {
            caller.SubmitChunk(token, order[submitted++]);
        }
        if (AsyncCaller::ChunkData* done = caller.GetCompletedChunk(false)) {
            EXPECT_EQ(done, order[collected]);
            ++collected;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

}  // namespace PipelineTest
