/*
 * Checks how reads travel through Pipeline: AddRead moves a read's content in, attached stages
 * pass it on, WaitForNodes blocks until they have finished, and TakeReads appends the results to
 * the caller's list. Tags identify the reads and their order, and a short sequence shows whether
 * the content came along.
 */
#include "pipeline/Pipeline.h"

#include <memory>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/ParallelCallerFakes.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"

namespace {

using BasecallPipeline::Pipeline;

std::unique_ptr<AsyncCaller::ReadHolder1D> MakeRead(std::uint64_t tag) {
    auto read = std::make_unique<AsyncCaller::ReadHolder1D>();
    read->info.read_tag = tag;
    read->sequence = "ACGT";
    return read;
}

std::vector<std::uint64_t> Tags(const AsyncCaller::ReadList& reads) {
    std::vector<std::uint64_t> tags;
    for (const auto& read : reads) {
        tags.push_back(read->GetReadTag());
    }
    return tags;
}

TEST(PipelineTest, WithoutStagesReadsPassStraightThrough) {
    Pipeline pipeline;
    pipeline.WaitForNodes();
    AsyncCaller::ReadList out;
    out.push_back(MakeRead(99));
    pipeline.TakeReads(out);
    EXPECT_EQ(Tags(out), std::vector<std::uint64_t>{99});  // empty output leaves out unchanged

    for (std::uint64_t tag : {1, 2, 3}) {
        auto read = MakeRead(tag);
        pipeline.AddRead(*read);
        EXPECT_TRUE(read->sequence.empty());  // the content moved into the pipeline
    }
    // With no stage attached nothing waits: an added read goes straight to the output.
    EXPECT_EQ(pipeline.NumWaitingReads(), 0u);
    pipeline.TakeReads(out);
    EXPECT_EQ(Tags(out), (std::vector<std::uint64_t>{99, 1, 2, 3}));
    EXPECT_EQ(out.back()->sequence, "ACGT");
}

// An empty input queue is not enough, since a read may still be inside a stage; after the wait all
// 200 must be in the output and counted by the second stage.
TEST(PipelineTest, WaitForNodesCoversReadsInsideEveryStage) {
    Pipeline pipeline;
    auto first = std::make_shared<quarro_test::PassThroughStage>();
    auto second = std::make_shared<quarro_test::PassThroughStage>();
    pipeline.AddNode(first);
    pipeline.AddNode(second);
    for (std::uint64_t tag = 0; tag < 200; ++tag) {
        auto read = MakeRead(tag);
        pipeline.AddRead(*read);
    }
    pipeline.WaitForNodes();
    EXPECT_EQ(pipeline.NumWaitingReads(), 0u);
    AsyncCaller::ReadList out;
    pipeline.TakeReads(out);
    EXPECT_EQ(out.size(), 200u);
    EXPECT_EQ(second->Passed(), 200u);
}

TEST(PipelineTest, ReadPairIsRefusedAndNothingIsAdded) {
    Pipeline pipeline;
    AsyncCaller::ReadHolderMD pair;
    pair.SetReadTag(5);
    // The cast to a single read fails before anything is taken from the pair, so its tag is still
    // 5 and the output is empty.
    EXPECT_THROW(pipeline.AddRead(pair), std::bad_cast);
    AsyncCaller::ReadList out;
    pipeline.TakeReads(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(pair.GetReadTag(), 5u);
}

}  // namespace
