/*
 * Checks that a pipeline stage held through a PipelineNode pointer gives up its input and output
 * lists when it is destroyed, by counting the owners of each list before and after.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/PipelineNode.h"

namespace {

using BasecallPipeline::PipelineNode;
using BasecallPipeline::SharedReadList;

class RecordingNode : public PipelineNode {
public:
    void Start(std::shared_ptr<SharedReadList> in, std::shared_ptr<SharedReadList> out) override {
        input = std::move(in);
        output = std::move(out);
    }
    std::string GetName() const override { return "RecordingNode"; }
    void WaitForCompletion() override {}
};

TEST(PipelineNode, ADestroyedStageReleasesItsLists) {
    // The lists only need owners to count here; alias them onto plain ints.
    auto in_owner = std::make_shared<int>(0);
    auto out_owner = std::make_shared<int>(0);
    {
        std::unique_ptr<PipelineNode> node = std::make_unique<RecordingNode>();
        // The aliasing constructor shares ownership with a null list pointer, so the count works
        // without a real list.
        node->Start(std::shared_ptr<SharedReadList>(in_owner, nullptr),
                    std::shared_ptr<SharedReadList>(out_owner, nullptr));
        EXPECT_EQ(node->GetName(), "RecordingNode");
        // One owner is the test's own pointer, the other the member kept by the node.
        EXPECT_EQ(in_owner.use_count(), 2);
        EXPECT_EQ(out_owner.use_count(), 2);
    }
    EXPECT_EQ(in_owner.use_count(), 1);
    EXPECT_EQ(out_owner.use_count(), 1);
}

}  // namespace
