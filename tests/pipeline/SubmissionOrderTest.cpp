// Chunks come back in the order they were submitted, whatever order they
// finish in.

#include "pipeline/SubmissionOrder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pipeline/ChunkData1D.h"

namespace {

using AsyncCaller::ChunkData1D;
using BasecallPipeline::SubmissionOrder;

TEST(SubmissionOrderTest, FinishedChunksComeBackInSubmissionOrder) {
    SubmissionOrder order;
    EXPECT_EQ(order.Next(), nullptr);
    std::vector<std::unique_ptr<ChunkData1D>> chunks;
    for (int i = 0; i < 4; ++i) {
        chunks.push_back(std::make_unique<ChunkData1D>());
        order.Submit(*chunks.back());
        EXPECT_EQ(chunks.back()->chunk_id, i);
    }
    // The third and the second finish first: nothing comes back before the
    // first.
    order.Finished(*chunks[2]);
    order.Finished(*chunks[1]);
    EXPECT_EQ(order.Next(), nullptr);
    order.Finished(*chunks[0]);
    EXPECT_EQ(order.Next(), chunks[0].get());
    EXPECT_EQ(order.Next(), chunks[1].get());
    EXPECT_EQ(order.Next(), chunks[2].get());
    EXPECT_EQ(order.Next(), nullptr);
    order.Finished(*chunks[3]);
    EXPECT_EQ(order.Next(), chunks[3].get());
    EXPECT_EQ(order.Next(), nullptr);

    // Numbering goes on after the queue has drained.
    ChunkData1D later;
    order.Submit(later);
    EXPECT_EQ(later.chunk_id, 4);
}

}  // namespace
