/*
 * Runs a BarcodingNode as a pipeline stage and checks the reads that leave it. Stage wires a node
 * to an input and an output SharedReadList; a test adds reads, calls Start and, after
 * WaitForCompletion, looks at the output list. The node's workers use both lists at the same time,
 * so the helpers and tests hold a list's mutex while they touch its reads. Barcoded reads are
 * random bases from fixed seeds around 24-base barcodes, which makes the expected cut positions
 * exact.
 */
#include "pipeline/stages/BarcodingNode.h"

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "barcoding/TestKit.h"
#include "common/CapturedLog.h"
#include "common/Utilities.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/SharedReadList.h"

namespace {

using AsyncCaller::ReadHolder1D;
using barcoding_test::kBarcodes;
using BasecallPipeline::BarcodingNode;
using BasecallPipeline::SharedReadList;

// The quality string gets the length of the sequence, since trimming has to cut both alike and a
// test compares their sizes afterwards.
std::unique_ptr<ReadHolder1D> MakeRead(const std::string& id, const std::string& sequence,
                                       const std::string& kits = "TEST-KIT", bool trim = false) {
    auto read = std::make_unique<ReadHolder1D>();
    read->info.read_id = id;
    read->info.barcode_kits = kits;
    read->info.trim_barcodes = trim;
    read->sequence = sequence;
    read->qstring = std::string(sequence.size(), '5');
    return read;
}

// One node with its own kit folder and lists. The node is built in the constructor body because
// its options come from the kit and adjust may change them first; changing options after that has
// no effect on a test. Workers have nothing to do until Start hands them the lists, so reads can
// be queued before it.
struct Stage {
    explicit Stage(std::uint64_t workers = 2,
                   const std::function<void(Barcoding::BarcodingOptions&)>& adjust = {}) {
        auto options = kit.Options();
        if (adjust) {
            adjust(options);
        }
        node = std::make_shared<BarcodingNode>(kit.Folder(), options, workers);
    }
    void Start() { node->Start(input, output); }
    void Add(std::unique_ptr<ReadHolder1D> read) {
        std::lock_guard<std::mutex> lock(input->mutex);
        input->reads.push_back(std::move(read));
    }
    // Every read on the output list, by id.
    std::map<std::string, ReadHolder1D*> Output() {
        // The pointers still belong to the output list and are valid only while it holds the
        // reads. Two reads with the same id would share one map entry, so the test for repeated
        // ids walks the list itself.
        std::map<std::string, ReadHolder1D*> out;
        std::lock_guard<std::mutex> lock(output->mutex);
        for (auto& read : output->reads) {
            auto* single = dynamic_cast<ReadHolder1D*>(read.get());
            out[single->info.read_id] = single;
        }
        return out;
    }
    std::size_t OutputSize() {
        std::lock_guard<std::mutex> lock(output->mutex);
        return output->reads.size();
    }

    // Members are destroyed in reverse order, so the stage lets go of the node before the lists
    // and the kit. Keep the node last.
    barcoding_test::TestKit kit;
    std::shared_ptr<SharedReadList> input = std::make_shared<SharedReadList>();
    std::shared_ptr<SharedReadList> output = std::make_shared<SharedReadList>();
    std::shared_ptr<BarcodingNode> node;
};

TEST(BarcodingNode, ReadsWithoutKitsOrWithAResultPassThroughUntouched) {
    // A single worker keeps the order fixed: "nokits" is taken first and "done" second, so "done"
    // ends up at the front of the output list.
    Stage stage(1);
    EXPECT_EQ(stage.node->GetName(), "BarcodingNode");
    EXPECT_EQ(stage.node->GetCompatibleKits(),
              (std::set<std::string>{"TEST-ADD", "TEST-BAD", "TEST-BADSINGLE", "TEST-KIT", "TEST-NONE",
                                     "TEST-SINGLE"}));
    std::mt19937 random(1);
    const std::string sequence = barcoding_test::BarcodedRead(random, 0, 6, 200, 6);
    stage.Add(MakeRead("nokits", sequence, "", true));
    // This read asks for trimming and holds a real barcode, so an unchanged sequence and a kept
    // barcode09 show that a result already present stops both scoring and cutting.
    auto done = MakeRead("done", sequence, "TEST-KIT", true);
    done->barcode.id = "from_server";
    done->barcode.normalised_id = "barcode09";
    stage.Add(std::move(done));
    stage.Start();
    stage.node->WaitForCompletion();
    {
        // Taken in arrival order, each placed at the front of the output list.
        std::lock_guard<std::mutex> lock(stage.output->mutex);
        ASSERT_EQ(stage.output->reads.size(), 2u);
        EXPECT_EQ(dynamic_cast<ReadHolder1D&>(*stage.output->reads.front()).info.read_id, "done");
    }
    auto out = stage.Output();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out["nokits"]->barcode.id.empty());
    EXPECT_EQ(out["nokits"]->sequence, sequence);
    EXPECT_EQ(out["done"]->barcode.normalised_id, "barcode09");
    EXPECT_EQ(out["done"]->sequence, sequence);
    EXPECT_EQ(out["done"]->front_total_trimmed, 0);
    EXPECT_TRUE(stage.node->IsIdle());
}

TEST(BarcodingNode, TrimsAndMapsTheRearEndIndex) {
    Stage stage;
    std::mt19937 random(2);
    // 500 bases: front barcode at 10, rear barcode at 450 (index 100 of the
    // 150-base rear window), 26 bases after it.
    const std::string trimmed_read = barcoding_test::BarcodedRead(random, 1, 10, 416, 26);
    ASSERT_EQ(trimmed_read.size(), 500u);
    stage.Add(MakeRead("trim", trimmed_read, "TEST-KIT", true));
    stage.Add(MakeRead("keep", trimmed_read, "TEST-KIT", false));
    // 100 bases with only a front barcode, scored by the single-ended kit:
    // the rear is absent, W = 100, and the rear end index is W + 1.
    const std::string short_read =
        barcoding_test::RandomBases(random, 5) + kBarcodes[0] + barcoding_test::RandomBases(random, 71);
    stage.Add(MakeRead("single", short_read, "TEST-SINGLE", true));
    stage.Start();
    stage.node->WaitForCompletion();
    auto out = stage.Output();
    ASSERT_EQ(out.size(), 3u);

    // The front cut runs to the end of the front barcode, 10 + 24 = 34 bases. The rear cut takes
    // the barcode and what follows it, 24 + 26 = 50, which leaves 500 - 34 - 50 = 416 bases.
    const ReadHolder1D& trim = *out["trim"];
    EXPECT_EQ(trim.barcode.normalised_id, "barcode02");
    EXPECT_EQ(trim.barcode.id, "tb02_var1");
    EXPECT_EQ(trim.barcode.front.index, 10);
    // The rear index counts from the end of the read: the barcode ends at 100 + 24 = 124 in the
    // 150-base window, and 150 - 124 = 26.
    EXPECT_EQ(trim.barcode.rear.index, 26);
    EXPECT_EQ(trim.front_total_trimmed, 34);
    EXPECT_EQ(trim.rear_total_trimmed, 50);
    EXPECT_EQ(trim.sequence, trimmed_read.substr(34, 416));
    EXPECT_EQ(trim.qstring.size(), trim.sequence.size());

    // Without the trim flag the barcode and its positions are still reported, but the read keeps
    // its full length and both trim counts stay 0.
    const ReadHolder1D& keep = *out["keep"];
    EXPECT_EQ(keep.barcode.rear.index, 26);
    EXPECT_EQ(keep.front_total_trimmed, 0);
    EXPECT_EQ(keep.rear_total_trimmed, 0);
    EXPECT_EQ(keep.sequence, trimmed_read);

    const ReadHolder1D& single = *out["single"];
    EXPECT_EQ(single.barcode.normalised_id, "single01");
    EXPECT_EQ(single.barcode.rear.index, 101);
    // A missing rear barcode scores minus infinity, below any finite minimum, so nothing is cut at
    // the rear. The front cut is 5 + 24 = 29 bases.
    EXPECT_EQ(single.barcode.rear.score, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(single.front_total_trimmed, 29);
    EXPECT_EQ(single.rear_total_trimmed, 0);
    EXPECT_EQ(single.sequence, short_read.substr(29));
}

TEST(BarcodingNode, FrontIsTrimmedFromExactlyTheMinimumScore) {
    // A perfect barcode scores 100 per base.
    for (float min_score : {100.0f, 100.01f}) {
        // The two limits lie just on either side of the comparison: a score of 100 passes a
        // minimum of 100.0 and fails one of 100.01. When it passes, 7 + 24 = 31 bases go from the
        // front.
        SCOPED_TRACE(min_score);
        Stage stage(1, [min_score](Barcoding::BarcodingOptions& o) {
            o.min_score = min_score;
            o.min_score_rear_override = 1000.0f;  // no rear cut
        });
        std::mt19937 random(3);
        const std::string sequence = barcoding_test::BarcodedRead(random, 2, 7, 300, 7);
        stage.Add(MakeRead("r", sequence, "TEST-KIT", true));
        stage.Start();
        stage.node->WaitForCompletion();
        auto out = stage.Output();
        ASSERT_EQ(out.size(), 1u);
        // Below the minimum the read is unclassified but still carries the
        // best candidate's ends.
        EXPECT_EQ(out["r"]->barcode.normalised_id, min_score == 100.0f ? "barcode03" : "unclassified");
        EXPECT_EQ(out["r"]->front_total_trimmed, min_score == 100.0f ? 31 : 0);
        EXPECT_EQ(out["r"]->rear_total_trimmed, 0);
        EXPECT_EQ(out["r"]->sequence.size(), sequence.size() - (min_score == 100.0f ? 31u : 0u));
    }
}

TEST(BarcodingNode, BurstOverSeveralWorkersIsCompleteWhenTheWaitReturns) {
    Stage stage(4);
    // The node is started before any read is added, so reads arrive while the workers are running
    // and the wait has to cover late arrivals as well.
    stage.Start();
    std::mt19937 random(4);
    std::map<std::string, std::string> expected;
    constexpr int kReads = 300;
    for (int i = 0; i < kReads; ++i) {
        const int barcode = i % 5;  // 4: no barcode
        const std::string id = "read" + std::to_string(i);
        // Lengths vary so that the scorers finish at different times.
        const std::size_t middle = 100 + random() % 900;
        std::string sequence = barcode < 4 ? barcoding_test::BarcodedRead(random, barcode, 5, middle, 5)
                                           : barcoding_test::RandomBases(random, middle);
        stage.Add(MakeRead(id, sequence));
        // Barcode numbers in names start at 1: read 7 has barcode 7 % 5 = 2 and is expected as
        // barcode03. Every fifth read, such as read 4, is random bases and must come out
        // unclassified.
        expected[id] = barcode < 4 ? "barcode0" + std::to_string(barcode + 1) : "unclassified";
    }
    stage.node->WaitForCompletion();
    EXPECT_TRUE(stage.node->IsIdle());
    auto out = stage.Output();
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kReads));
    for (const auto& [id, call] : expected) {
        EXPECT_EQ(out[id]->barcode.normalised_id, call) << id;
    }
}

TEST(BarcodingNode, BackPressureLeavesReadsOnTheInputList) {
    Stage stage(1);
    std::mt19937 random(5);
    for (int i = 0; i < 400; ++i) {
        stage.Add(MakeRead("r" + std::to_string(i), barcoding_test::BarcodedRead(random, 0, 5, 3000, 5)));
    }
    stage.Start();
    // The worker takes reads only while its scorer holds fewer than the bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(stage.input->mutex);
        // Reads on neither list are inside the node, and there may be at most kMaxScorerBacklog +
        // 1 of them. Finished reads are counted in the sum, so the check does not depend on how
        // many were done during the sleep. The input mutex is held while OutputSize takes the
        // output mutex, so code that needs both must not lock them the other way round.
        EXPECT_GE(stage.input->reads.size() + stage.OutputSize(), 400 - BarcodingNode::kMaxScorerBacklog - 1);
    }
    stage.node->WaitForCompletion();
    EXPECT_EQ(stage.OutputSize(), 400u);
}

TEST(BarcodingNode, SecondReadWithAHeldIdGoesOnUnbarcoded) {
    Stage stage(1);
    std::mt19937 random(6);
    const std::string first = barcoding_test::BarcodedRead(random, 3, 5, 200, 5);
    const std::string second = barcoding_test::BarcodedRead(random, 1, 5, 200, 5);
    stage.Add(MakeRead("same", first));
    stage.Add(MakeRead("same", second));
    // The capture has to exist before Start, as the warning is logged while the node is working.
    quarro_test::CapturedLog log;
    stage.Start();
    stage.node->WaitForCompletion();
    std::vector<const ReadHolder1D*> out;
    {
        std::lock_guard<std::mutex> lock(stage.output->mutex);
        for (auto& read : stage.output->reads) {
            out.push_back(dynamic_cast<const ReadHolder1D*>(read.get()));
        }
    }
    ASSERT_EQ(out.size(), 2u);
    int barcoded = 0;
    for (const auto* read : out) {
        if (read->sequence == first) {
            EXPECT_EQ(read->barcode.normalised_id, "barcode04");
            ++barcoded;
        } else {
            EXPECT_EQ(read->sequence, second);
            EXPECT_TRUE(read->barcode.id.empty());
        }
    }
    // Together with the branches above, this rules out the second read coming out twice: the first
    // must be there with barcode04, and the second goes on with its bases intact and no barcode.
    EXPECT_EQ(barcoded, 1);
    EXPECT_NE(log.Text().find("warning: Read ID same is already being barcoded"), std::string::npos)
        << log.Text();
}

TEST(BarcodingNode, WorkerFailureIsRaisedAndNeverLeavesTheWaitHanging) {
    Stage stage(2);
    stage.Add(MakeRead("bad", "ACGTACGTACGTACGT", "NO-SUCH-KIT"));
    stage.Start();
    const std::string expected =
        "Exception thrown in BarcodingNode worker thread: Could not match any specified kit(s) "
        "\"NO-SUCH-KIT\" with any compatible kits in the loaded configurations.";
    try {
        // A normal return would leave the catch block unused and the test green, hence the
        // explicit failure after each call.
        stage.node->WaitForCompletion();
        ADD_FAILURE() << "the wait returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), expected);
    }
    // Without waiting, as the parallel caller asks.
    try {
        stage.node->ThrowIfFailed();
        ADD_FAILURE() << "no failure reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), expected);
    }
    // The failure is kept after it has been reported, so a later wait throws again instead of
    // returning as if the work were done.
    EXPECT_THROW(stage.node->WaitForCompletion(), std::runtime_error);
}

TEST(BarcodingNode, ConstructionErrors) {
    barcoding_test::TestKit kit;
    auto options = kit.Options();
    // The options are still valid here, so the error comes from the worker count of 0 alone. The
    // later cases take new options from the kit before breaking one setting, so that an earlier
    // mistake cannot cause the throw.
    EXPECT_THROW(BarcodingNode(kit.Folder(), options, 0), std::runtime_error);
    options.arrangements_files.clear();
    try {
        BarcodingNode node(kit.Folder(), options, 1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No arrangements files specified!");
    }
    options = kit.Options();
    options.score_matrix_filename = "missing.tsv";
    EXPECT_THROW(BarcodingNode(kit.Folder(), options, 1), std::runtime_error);
    options = kit.Options();
    // Arrangement files are a space-separated list looked up in the kit folder. The error names
    // the second entry, so the list is checked beyond its first file.
    options.arrangements_files = "pairs.ini nothere.ini";
    try {
        BarcodingNode node(kit.Folder(), options, 1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not find arrangement file " + kit.Folder() + "/nothere.ini");
    }
}

TEST(BarcodingNode, DestroyingWithReadsInFlightReturns) {
    auto stage = std::make_unique<Stage>(2);
    std::mt19937 random(7);
    for (int i = 0; i < 100; ++i) {
        stage->Add(MakeRead("r" + std::to_string(i), barcoding_test::BarcodedRead(random, 0, 5, 2000, 5)));
    }
    stage->Start();
    // Gives the workers time to pass some reads to the scorers, so that destruction meets work in
    // progress. There is no wait for completion: a destructor that blocked on unfinished work for
    // good would show up as a hanging test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stage.reset();  // drops what the scorers hold
    SUCCEED();
}

}  // namespace
