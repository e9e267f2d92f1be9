// The in-process front end: its header and replies on the real library, and
// its error texts, loading, sharing and unloading through a scripted table
// of the layer's functions.

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AlignmentTestSupport.h"
#include "TempFolder.h"
#include "alignment/AlignSequence.h"
#include "alignment/Minimap2Caller.h"
#include "common/CapturedLog.h"

namespace {

using namespace alignment_test;
using ThirdPartyAlignment::AlignmentResult;
using ThirdPartyAlignment::AlignSequence;
using ThirdPartyAlignment::Minimap2Caller;
using ThirdPartyAlignment::Minimap2Library;

// A scripted layer: an index of chr1 (100 bases) and chr2 (5 bases), or none
// or an empty one, and a fixed reply.
struct Script {
    int loads = 0;
    int unloads = 0;
    bool failLoad = false;
    bool noSequences = false;
    // Differs from the initial alignedWith, so finding 17 there shows that the index's threshold
    // reached the align call.
    std::int32_t threshold = 17;
    std::int32_t alignedWith = -1;
    const char* reply = "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*\n";  // null: a null reply
    std::string lastSequence;
};
// Global because the layer is a table of plain functions, which have no object to keep state in.
// SetUp resets it before each test of the fixture.
Script script;

// Static storage shared by the fake indexes, so unloading an index must not free it.
Minimap2Sequence kSequences[] = {{"chr1", 0, 100, 0}, {"chr2", 0, 5, 0}};

Minimap2Index* FakeLoad(const char*) {
    // Counted before the failure check, so that failed attempts show in the count too.
    ++script.loads;
    if (script.failLoad) {
        return nullptr;
    }
    auto* index = new Minimap2Index{};
    index->n_seq = script.noSequences ? 0 : 2;
    index->seq = kSequences;
    return index;
}
std::int32_t FakeThreshold(const Minimap2Index*) { return script.threshold; }
char* FakeAlign(const Minimap2Index*, std::int32_t threshold, Minimap2Read read) {
    script.alignedWith = threshold;
    // The length comes from l_seq, so the bases need no terminating null here.
    script.lastSequence.assign(read.seq, static_cast<std::size_t>(read.l_seq));
    // The reply is a fresh malloc copy, so the front end never holds the script's own literal.
    // strdup must not be given null, hence the check.
    return script.reply == nullptr ? nullptr : strdup(script.reply);
}
void FakeUnload(Minimap2Index* index) {
    ++script.unloads;
    delete index;
}
const Minimap2Library kFake{FakeLoad, FakeThreshold, FakeAlign, FakeUnload};

// Gives each test a reset script and a reference file of its own. The file only has to exist for
// the scripted layer: FakeLoad ignores its path, and the lengths in the header come from
// kSequences, not from the four bases written here.
class Minimap2CallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        script = Script{};
        reference = dir.File("ref.fasta");
        WriteText(reference, ">chr1\nACGT\n");
    }
    quarro_test::TempFolder dir;
    std::string reference;
};

// The header has no newline at its end, so the expected texts below add one before the first
// record.
const std::string kFakeHeader = "@SQ\tSN:chr1\tLN:100\n@SQ\tSN:chr2\tLN:5";

TEST_F(Minimap2CallerTest, HeaderAndReplyOfTheRealLibrary) {
    Minimap2Caller caller(kReferences);
    EXPECT_EQ(caller.GetSamHeader(), "@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:1000");
    const auto reads = FastaMap(kReads);
    const auto expected = ExpectedRecords();
    // ExpectedRecords joins the lines of one read, so a read with several alignments is compared
    // whole and in order.
    EXPECT_EQ(caller.Call(reads.at("chimera"), "chimera"),
              caller.GetSamHeader() + "\n" + expected.at("chimera"));

    const AlignmentResult forward = AlignSequence(caller, reads.at("chr1_exact"), "a", false, 0.1f);
    EXPECT_EQ(forward.genome, "chr1");
    EXPECT_EQ(forward.genome_start, 101);
    EXPECT_FLOAT_EQ(forward.identity, 1.0f);
    EXPECT_FLOAT_EQ(forward.coverage, 1.0f);
    EXPECT_EQ(AlignSequence(caller, reads.at("chr1_rc"), "b", false, 0.1f).genome, "chr1_rc");

    const AlignmentResult unmapped = AlignSequence(caller, reads.at("random"), "c", false, 0.1f);
    EXPECT_EQ(unmapped.genome, "*");
    EXPECT_EQ(unmapped.genome_start, -1);
    // Coverage 0 does not count as too low, so the library's own unmapped record is kept, with the
    // bases and the rl tag.
    EXPECT_EQ(unmapped.sam,
              caller.GetSamHeader() + "\nc\t4\t*\t0\t0\t*\t*\t0\t0\t" + reads.at("random") + "\t*\trl:i:0\n");

    const AlignmentResult noisy = AlignSequence(caller, reads.at("noisy_4"), "d", false, 0.1f);
    EXPECT_EQ(noisy.genome, "chr1");
    EXPECT_GT(noisy.identity, 0.85f);
    EXPECT_LT(noisy.identity, 1.0f);
}

TEST_F(Minimap2CallerTest, OneCallerServesManyThreads) {
    Minimap2Caller caller(kReferences);
    const auto reads = FastaRecords(kReads);
    const auto expected = ExpectedRecords();
    const auto copy = caller.Copy();
    // The threads only count mismatches; the one assertion on them is made after the join.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Loading races too: nobody has loaded before the threads start.
        ThirdPartyAlignment::ExtAlignCaller& front = t % 2 ? *copy : caller;
        // Capturing front by reference binds the lambda to the front end it names, not to the
        // loop's variable, so it stays valid after the iteration ends. Both front ends outlive the
        // join.
        threads.emplace_back([&] {
            for (const auto& [name, seq] : reads) {
                // The header is asked for inside the threads as well, so GetSamHeader races with
                // Call and with loading.
                if (front.Call(seq, name) != caller.GetSamHeader() + "\n" + expected.at(name)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Minimap2CallerTest, FileMustBeAnExistingRegularFile) {
    // The folder exists but is no regular file, and gets the same message as a missing path.
    for (const std::string& path : {dir.File("missing.fasta"), dir.Str()}) {
        EXPECT_EQ(ErrorOf([&] { Minimap2Caller caller(path, kFake); }),
                  "Aligner index file " + path + " does not exist!");
    }
    EXPECT_EQ(script.loads, 0);
}

TEST_F(Minimap2CallerTest, RepliesAndHeaderOfTheScriptedLayer) {
    Minimap2Caller caller(reference, kFake);
    EXPECT_EQ(script.loads, 0);  // construction does not load
    EXPECT_EQ(caller.GetSamHeader(), kFakeHeader);
    EXPECT_EQ(caller.Call("ACGT", "r1"), kFakeHeader + "\n" + script.reply);
    EXPECT_EQ(script.alignedWith, 17);
    // The header and the call share the one load.
    EXPECT_EQ(script.loads, 1);

    const AlignmentResult unmapped = caller.MakeUnmappedResult("r1");
    EXPECT_EQ(unmapped.sam, kFakeHeader + "\nr1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
    EXPECT_EQ(unmapped.genome, "*");
    EXPECT_EQ(unmapped.coverage, 0.0f);

    struct Case {
        const char* reply;
        std::string error;
    };
    // A null and an empty reply have texts of their own; after the prefix "ERROR:" the rest of the
    // reply becomes the message.
    for (const Case& c :
         {Case{nullptr, "Minimap2 returned NULL string"}, Case{"", "Minimap2 returned empty string"},
          Case{"ERROR:bad read", "Minimap2 returned: bad read"}}) {
        script.reply = c.reply;
        EXPECT_EQ(ErrorOf([&] { caller.Call("ACGT", "r1"); }), c.error);
    }
}

TEST_F(Minimap2CallerTest, FailedLoadsAreTriedAgainAndEmptyIndexesRefused) {
    script.failLoad = true;
    Minimap2Caller caller(reference, kFake);
    const std::string cannot = "Could not load index " + reference;
    EXPECT_EQ(ErrorOf([&] { caller.Call("A", "r"); }), cannot);
    EXPECT_EQ(ErrorOf([&] { caller.GetSamHeader(); }), cannot);
    EXPECT_EQ(ErrorOf([&] { caller.MakeUnmappedResult("r"); }), cannot);
    // Each of the three calls tried to load again, as a failed load leaves nothing behind.
    EXPECT_EQ(script.loads, 3);

    script.failLoad = false;
    script.noSequences = true;
    const std::string empty = "Minimap2 index contains 0 sequences.";
    // This fourth load succeeds but gives no sequences. The calls after it fail on the index
    // already held, without loading again.
    EXPECT_EQ(ErrorOf([&] { caller.LoadIndex(); }), empty);
    EXPECT_EQ(ErrorOf([&] { caller.Call("A", "r"); }), empty);
    EXPECT_EQ(ErrorOf([&] { caller.GetSamHeader(); }), empty);
    EXPECT_EQ(ErrorOf([&] { caller.MakeUnmappedResult("r"); }), empty);
    EXPECT_EQ(script.loads, 4);  // the empty index stays loaded
}

TEST_F(Minimap2CallerTest, CopiesShareOneIndexAndTheLastUnloadsIt) {
    // Must stand before the first front end is made, or the "Creating" line checked at the end
    // would be missed.
    quarro_test::CapturedLog log;
    auto first = std::make_unique<Minimap2Caller>(reference, kFake);
    // Copied before the index is loaded: the copy still aligns with the
    // index's threshold once another front end has loaded it.
    std::shared_ptr<ThirdPartyAlignment::ExtAlignCaller> second = first->Copy();
    first->LoadIndex();
    std::shared_ptr<ThirdPartyAlignment::ExtAlignCaller> third = first->Copy();
    second->Call("ACGT", "r1");
    EXPECT_EQ(script.alignedWith, 17);
    EXPECT_EQ(script.loads, 1);

    // Each destructor logs the count with itself still included, so the three resets give 3, 2 and
    // 1. Only the last one unloads.
    first.reset();
    second.reset();
    EXPECT_EQ(script.unloads, 0);
    third.reset();
    EXPECT_EQ(script.unloads, 1);
    const std::string text = log.Text();
    const std::string line = "~Minimap2Caller() called. References to index: ";
    const auto at3 = text.find(line + "3\n");
    const auto at2 = text.find(line + "2\n");
    const auto at1 = text.find(line + "1\n");
    // These must be found before their order is compared, since npos is a large number and would
    // make the comparisons meaningless.
    ASSERT_NE(at3, std::string::npos) << text;
    ASSERT_NE(at2, std::string::npos);
    ASSERT_NE(at1, std::string::npos);
    EXPECT_LT(at3, at2);
    EXPECT_LT(at2, at1);
    EXPECT_NE(text.find("Creating Minimap2Caller"), std::string::npos);
    EXPECT_NE(text.find("Copying Minimap2Caller"), std::string::npos);
    // The log shows the tab of the SAM text as a backslash and a t.
    EXPECT_NE(text.find("received SAM string: r1\\t4"), std::string::npos);
}

// AlignSequence over a front end whose reply is scripted.
class ScriptedCaller : public ThirdPartyAlignment::ExtAlignCaller {
public:
    std::string Call(const std::string& sequence, const std::string&) override {
        sent = sequence;
        return reply;
    }
    std::shared_ptr<ExtAlignCaller> Copy() const override { return std::make_shared<ScriptedCaller>(*this); }
    std::string reply;
    std::string sent;
};

// A record of `aligned` matching bases against a reference of 100.
std::string Aligned(int aligned, const std::string& reference = "ref") {
    return "@SQ\tSN:ref\tLN:100\nr\t0\t" + reference + "\t1\t60\t" + std::to_string(aligned) +
           "M\t*\t0\t0\t" + std::string(100, 'A') + "\t*\tNM:i:0\tAS:i:5\n";
}

TEST(AlignSequence, CoverageDecidesBetweenTheAlignmentAndTheUnmappedResult) {
    ScriptedCaller caller;
    struct Case {
        std::string reply;
        float minCoverage;
        // True when the reply itself must come back, false when the unmapped result must replace
        // it.
        bool kept;
    };
    // A reply is kept when its coverage is exactly 0 or a finite value above the minimum.
    const std::vector<Case> cases = {
        {Aligned(60), 0.6f, false},  // equal: not enough
        {Aligned(61), 0.6f, true},
        {Aligned(50), 0.6f, false},
        {"r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n", 0.6f, true},  // coverage 0
        {Aligned(60, "other"), 0.6f, false},                // no length: infinite coverage
        {Aligned(0), 0.6f, true},                           // 0 of 100: coverage 0
    };
    for (const Case& c : cases) {
        caller.reply = c.reply;
        const AlignmentResult result =
            AlignSequence(caller, std::string(100, 'A'), "r", false, c.minCoverage);
        if (c.kept) {
            EXPECT_EQ(result.sam, c.reply);
        } else {
            EXPECT_EQ(result.genome, "*") << c.reply;
            // No header here: ScriptedCaller does not override MakeUnmappedResult, and the base
            // class writes the bare record.
            EXPECT_EQ(result.sam, "r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
        }
    }
    // An empty read with a mapped record: 0 / 0 is no coverage at all.
    caller.reply = Aligned(0);
    // 0 / 0 is NaN, which is neither 0 nor above the minimum, so neither reason to keep the record
    // holds.
    EXPECT_EQ(AlignSequence(caller, "", "r", false, 0.6f).genome, "*");
}

TEST(AlignSequence, ReverseSendsTheBasesBackwardsWithTheSameLength) {
    ScriptedCaller caller;
    caller.reply = "@SQ\tSN:ref\tLN:100\nr\t0\tref\t1\t60\t4M\t*\t0\t0\tGCAA\t*\tNM:i:0\tAS:i:8\n";
    const AlignmentResult result = AlignSequence(caller, "AACG", "r", true, 0.0f);
    // Reversed only, not complemented: the reverse complement of AACG would be CGTT.
    EXPECT_EQ(caller.sent, "GCAA");
    EXPECT_FLOAT_EQ(result.coverage, 1.0f);  // 4 of min(100, 4)
}

}  // namespace
