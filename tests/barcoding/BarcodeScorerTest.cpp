/*
 * Tests the scorer that finds barcodes at the two ends of a read and ranks the matching
 * arrangements. A queued read is cut into a front and a rear window, aligned in a worker thread,
 * turned into end results and classified; the owner polls TakeResults for the ranked list. The
 * detection tests run that whole path, and the queue tests cover duplicate ids, empty reads and
 * worker failures. The classification tests skip queue and alignment and pass hand-made end
 * results straight to ClassifyRead, so scores can be chosen freely.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "barcoding/BarcodeManager.h"
#include "barcoding/BarcodeScorer.h"
#include "barcoding/ScoreMatrix.h"
#include "barcoding/TestKit.h"
#include "common/CapturedLog.h"
#include "common/Utilities.h"

namespace {

using Barcoding::ArrangementDetectResult;
using Barcoding::BarcodeAlignment;
using Barcoding::BarcodeEndResult;
using Barcoding::BarcodeScorer;
using Barcoding::ReadEndResults;
using barcoding_test::kBarcodes;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

struct Fixture {
    // Of the eight gap costs, the fifth is charged per window base before the barcode and the
    // sixth per window base after it. At the default of 0 a barcode may lie anywhere in its window
    // at no cost. The minimum scores apply to the front and the rear end separately.
    explicit Fixture(float min_front = 60.0f, float min_rear = 60.0f, bool both_ends = false,
                     std::vector<int> gaps = {100, 100, 100, 100, 0, 0, 100, 100}, int front_window = 150,
                     int rear_window = 150) {
        const auto options = kit.Options();
        manager.LoadArrangements(options.arrangements_files, kit.Folder());
        matrix = Barcoding::LoadScoreMatrix(kit.Folder() + "/matrix.tsv");
        const auto view = matrix.View();
        scorer = std::make_unique<BarcodeScorer>(front_window, rear_window, &manager, view, gaps, min_front,
                                                 min_rear, both_ends);
    }

    // Queues one read and waits for its ranked results.
    std::vector<ArrangementDetectResult> Score(const std::string& id, const std::string& sequence,
                                               const std::string& kits = "TEST-KIT") {
        EXPECT_TRUE(scorer->queueReadForDetection(id, sequence, kits));
        // The deadline turns a result that never arrives into a failed test instead of an endless
        // loop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        BarcodeScorer::ResultMap out;
        while (std::chrono::steady_clock::now() < deadline) {
            // TakeResults replaces the content of out, so results of another read fetched here
            // would be lost. Tests therefore have only one read under way when they call Score.
            scorer->TakeResults(out);
            if (out.count(id)) {
                return out[id];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "no result for " << id;
        return {};
    }

    barcoding_test::TestKit kit;
    Barcoding::BarcodeManager manager{"ACGT"};
    Barcoding::ScoreMatrix matrix;
    // Declared last so that it is destroyed first, while the manager and the matrix it was built
    // on still exist.
    std::unique_ptr<BarcodeScorer> scorer;
};

TEST(BarcodeScorerDetection, BarcodeInsideTheWindowsIsFoundWithItsPositions) {
    // Window positions outside the barcode cost 3 (front) and 5 (rear) per
    // base in the aligner; the end score adds them back.
    Fixture f(60.0f, 60.0f, false, {100, 100, 100, 100, 3, 5, 100, 100}, 100, 120);
    std::mt19937 random(5);
    // 400 bases: the barcode at position 10 of the front window; the reverse
    // complement at the very start of the rear window (read position 280).
    const std::string read =
        barcoding_test::RandomBases(random, 10) + kBarcodes[1] + barcoding_test::RandomBases(random, 246) +
        Common::ReverseComplement(kBarcodes[1]) + barcoding_test::RandomBases(random, 96);
    // 10 + 24 + 246 + 24 + 96 bases. The rear window is the last 120, so it starts just where the
    // second barcode does.
    ASSERT_EQ(read.size(), 400u);
    const auto ranked = f.Score("r1", read);
    ASSERT_FALSE(ranked.empty());
    const ArrangementDetectResult& best = ranked.front();
    EXPECT_EQ(best.id, "tb02_var1");  // var2 is identical; the tie keeps load order
    EXPECT_EQ(best.normalised_id, "barcode02");
    EXPECT_EQ(best.kit, "TEST-KIT");
    EXPECT_EQ(best.variant, "var1");
    EXPECT_EQ(best.front.id, "BCb_FWD");
    EXPECT_EQ(best.front.refseq, kBarcodes[1]);
    EXPECT_EQ(best.front.foundseq, kBarcodes[1]);
    EXPECT_EQ(best.front.index, 10);
    // A match is worth 100 per base, 2400 for the 24 bases. With 10 window bases before the
    // barcode and 66 after it, the aligner's total is 2400 - 10 * 3 - 66 * 5 = 2040. Adding the
    // 360 back and dividing by 24 gives 100, so the position in the window does not affect the
    // score.
    EXPECT_FLOAT_EQ(best.front.score, 100.0f);
    EXPECT_EQ(best.rear.id, "BCb_REV");
    EXPECT_EQ(best.rear.foundseq, Common::ReverseComplement(kBarcodes[1]));
    EXPECT_EQ(best.rear.index, 0);
    EXPECT_FLOAT_EQ(best.rear.score, 100.0f);
    EXPECT_FLOAT_EQ(best.score, 100.0f);  // MAX
    ASSERT_GE(ranked.size(), 2u);
    EXPECT_EQ(ranked[1].id, "tb02_var2");
    for (const auto& r : ranked) {
        EXPECT_EQ(r.normalised_id, "barcode02");  // the others fail the minimums
    }
}

TEST(BarcodeScorerDetection, ShortReadsGiveOverlappingWindows) {
    // The windows of 100 and 120 bases together exceed the 150 of the first read, so they share
    // bases 30 to 99.
    Fixture f(60.0f, 60.0f, false, {100, 100, 100, 100, 0, 0, 100, 100}, 100, 120);
    std::mt19937 random(6);
    // 150 bases: the rear window is bases 30 to 149; the rear barcode at read
    // position 40 is at 10 in it.
    const std::string read150 = barcoding_test::RandomBases(random, 40) +
                                Common::ReverseComplement(kBarcodes[2]) +
                                barcoding_test::RandomBases(random, 86);
    auto ranked = f.Score("r150", read150);
    ASSERT_FALSE(ranked.empty());
    EXPECT_EQ(ranked.front().normalised_id, "barcode03");
    EXPECT_EQ(ranked.front().rear.index, 10);
    // The front window (bases 0 to 99) holds the rear barcode too, which is
    // not a front barcode: the front end scores low.
    EXPECT_LT(ranked.front().front.score, 60.0f);

    // 50 bases: both windows are the whole read.
    const std::string read50 = std::string(kBarcodes[3]) + barcoding_test::RandomBases(random, 26);
    ranked = f.Score("r50", read50);
    ASSERT_FALSE(ranked.empty());
    EXPECT_EQ(ranked.front().normalised_id, "barcode04");
    EXPECT_EQ(ranked.front().front.index, 0);
}

TEST(BarcodeScorerDetection, EndResultsFromAlignments) {
    Fixture f;
    const std::vector<std::vector<int>> sequences = {f.manager.EncodeSequence(kBarcodes[0])};
    const std::vector<std::string> ids = {"BCa_FWD"};
    std::mt19937 random(7);
    const std::string window = barcoding_test::RandomBases(random, 100);

    // Exact barcode at window position 10 of a 100-base window.
    BarcodeAlignment exact;
    // A pair holds a window position and a barcode position, with -1 on the side that has a gap.
    // Here 10 window bases lead, 24 match and 66 trail.
    for (int w = 0; w < 10; ++w) exact.push_back({w, -1});
    for (int b = 0; b < 24; ++b) exact.push_back({10 + b, b});
    for (int w = 34; w < 100; ++w) exact.push_back({w, -1});
    // The barcode's first base faces a gap after window position 7, then the
    // rest aligns from position 8; the last base faces a gap at the end.
    BarcodeAlignment gapped;
    // Eight window bases lead, but the last of them stands beside the gap and only seven are
    // credited back, while all 70 trailing ones are. That makes (1000 + 14 + 210) / 24 = 51. The
    // found sequence covers just the 22 aligned bases from position 8.
    for (int w = 0; w < 8; ++w) gapped.push_back({w, -1});
    gapped.push_back({-1, 0});
    for (int b = 1; b < 23; ++b) gapped.push_back({7 + b, b});
    gapped.push_back({-1, 23});
    for (int w = 30; w < 100; ++w) gapped.push_back({w, -1});
    // Only gaps on the barcode side: no barcode base at all.
    BarcodeAlignment none;
    for (int w = 0; w < 100; ++w) none.push_back({w, -1});

    struct Case {
        const char* name;
        int start_gap2, end_gap2;
        int raw;
        const BarcodeAlignment* alignment;
        float score;
        int index;
        std::string found;
    };
    // The end score is the raw score plus the charged end gaps, divided by the 24 bases of the
    // barcode. For the charged exact match that is 2182 + 20 + 198 = 2400, again 100. A raw score
    // of -1000000000 stands for no alignment: it is passed on undivided with index -1 and no
    // sequence, even though an alignment is supplied. An alignment without a barcode base ends the
    // same way despite its raw 500.
    const Case cases[] = {
        {"exact, free ends", 0, 0, 2400, &exact, 100.0f, 10, window.substr(10, 24)},
        {"exact, charged ends", 2, 3, 2400 - 10 * 2 - 66 * 3, &exact,
         (2400.0f - 20 - 198 + 10 * 2 + 66 * 3) / 24, 10, window.substr(10, 24)},
        {"lead beside a gap", 2, 3, 1000, &gapped, (1000.0f + 7 * 2 + 70 * 3) / 24, 8, window.substr(8, 22)},
        {"no alignment", 2, 3, -1000000000, &exact, -1e9f, -1, ""},
        {"no barcode base", 2, 3, 500, &none, -1e9f, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The gap costs are fixed when a scorer is built, so each case needs a fixture of its own.
        Fixture g(60.0f, 60.0f, false, {100, 100, 100, 100, c.start_gap2, c.end_gap2, 100, 100});
        const auto results =
            g.scorer->MakeEndResults(sequences, ids, g.manager, window, {c.raw}, {*c.alignment});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].id, "BCa_FWD");
        EXPECT_EQ(results[0].refseq, kBarcodes[0]);
        EXPECT_FLOAT_EQ(results[0].score, c.score);
        EXPECT_EQ(results[0].index, c.index);
        EXPECT_EQ(results[0].foundseq, c.found);
    }
}

TEST(BarcodeScorerDetection, BarcodeSetAndEncoding) {
    Fixture f;
    std::mt19937 random(8);
    // A read without barcodes: every candidate fails, one record remains.
    const auto ranked = f.Score("x", barcoding_test::RandomBases(random, 300));
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked.front().normalised_id, "unclassified");
    // Each barcode once per end, sorted, whatever number of arrangements name it.
    const auto& set = f.manager.GetBarcodeSet("TEST-KIT");
    // Two variants of each arrangement name the same barcodes, yet each is listed, and so aligned,
    // once per end.
    EXPECT_EQ(set.front_ids, (std::vector<std::string>{"BCa_FWD", "BCb_FWD", "BCc_FWD", "BCd_FWD"}));
    EXPECT_EQ(set.rear_ids, (std::vector<std::string>{"BCa_REV", "BCb_REV", "BCc_REV", "BCd_REV"}));
    EXPECT_EQ(set.front_sequences.size(), 4u);
    EXPECT_EQ(&f.manager.GetBarcodeSet("TEST-KIT"), &set);  // cached
    const auto& single = f.manager.GetBarcodeSet("TEST-SINGLE");
    EXPECT_EQ(single.front_ids, std::vector<std::string>{"BCa_FWD"});
    EXPECT_TRUE(single.rear_ids.empty());
    // Another order of the same kits is another entry with the same content.
    const auto& ab = f.manager.GetBarcodeSet("TEST-KIT TEST-SINGLE");
    const auto& ba = f.manager.GetBarcodeSet("TEST-SINGLE TEST-KIT");
    // The cache goes by the kit text as given, so a different order builds a second entry, even
    // though the ids in it are equal.
    EXPECT_NE(&ab, &ba);
    EXPECT_EQ(ab.front_ids, ba.front_ids);
    EXPECT_THROW(f.manager.GetBarcodeSet("NO-SUCH-KIT"), std::runtime_error);
    // N and lower case have a code of their own, outside the matrix.
    EXPECT_EQ(f.manager.EncodeSequence("ACGTNa"), (std::vector<int>{0, 1, 2, 3, 4, 4}));
}

TEST(BarcodeScorerDetection, UnknownBasesScoreAsMismatches) {
    Fixture f;
    std::mt19937 random(9);
    std::string read = barcoding_test::BarcodedRead(random, 0, 8, 300, 8);
    // Four bases of the front barcode become N or lower case: still found,
    // with a lower score (each such base scores the matrix's worst value).
    read[8] = 'N';
    read[9] = 'n';
    read[10] = static_cast<char>(std::tolower(read[10]));
    read[11] = 'N';
    const auto ranked = f.Score("n", read);
    ASSERT_FALSE(ranked.empty());
    EXPECT_EQ(ranked.front().normalised_id, "barcode01");
    EXPECT_LT(ranked.front().front.score, 100.0f);
    // Twenty intact bases alone are worth 2000 / 24, about 83, and the four changed ones pull that
    // down. The front may drop below the minimum of 60 without harm to the test, because the
    // untouched rear barcode is enough to classify the read.
    EXPECT_GT(ranked.front().front.score, 40.0f);
    EXPECT_FLOAT_EQ(ranked.front().rear.score, 100.0f);
}

TEST(BarcodeScorerQueue, DuplicateIdsAreRefusedUntilTheirResultsAreTaken) {
    Fixture f;
    std::mt19937 random(10);
    const std::string read = barcoding_test::BarcodedRead(random, 2, 5, 200, 5);
    quarro_test::CapturedLog log;
    ASSERT_TRUE(f.scorer->queueReadForDetection("dup", read, "TEST-KIT"));
    // Refused while queued or scored and while its results wait.
    EXPECT_FALSE(f.scorer->queueReadForDetection("dup", read, "TEST-KIT"));
    EXPECT_NE(log.Text().find("warning: Duplicate read ID dup passed to barcode scorer, rejecting "
                              "read!"),
              std::string::npos)
        << log.Text();
    // A read counts as in flight until its results are taken, so waiting results keep this at 1
    // and the loop is left through the break. An empty map only means that scoring is not done
    // yet.
    while (f.scorer->NumReadsInFlight() == 1) {
        BarcodeScorer::ResultMap out;
        out["stale"] = {};
        f.scorer->TakeResults(out);
        if (!out.empty()) {
            EXPECT_EQ(out.count("stale"), 0u);  // the old content is discarded
            EXPECT_EQ(out.size(), 1u);
            EXPECT_EQ(out.at("dup").front().normalised_id, "barcode03");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(f.scorer->NumReadsInFlight(), 0u);
    // Taken: the id may come again.
    EXPECT_EQ(f.Score("dup", read).front().normalised_id, "barcode03");
    BarcodeScorer::ResultMap out;
    // Taking when nothing is waiting empties the map as well.
    out["left"] = {};
    f.scorer->TakeResults(out);
    EXPECT_TRUE(out.empty());
}

TEST(BarcodeScorerQueue, EmptyReadIsScoredAsUnclassified) {
    Fixture f;
    // Without bases there is nothing to align, so the ends get -1e9 and index -1. The candidates
    // tie, and the first one loaded gives the record its id.
    const auto ranked = f.Score("empty", "");
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].normalised_id, "unclassified");
    EXPECT_EQ(ranked[0].id, "tb01_var1");  // the first of equal best scores
    EXPECT_FLOAT_EQ(ranked[0].front.score, -1e9f);
    EXPECT_EQ(ranked[0].front.index, -1);
    EXPECT_TRUE(ranked[0].front.foundseq.empty());
}

TEST(BarcodeScorerQueue, FailedWorkerRaisesItsTextToTheOwner) {
    Fixture f;
    // Queueing succeeds because the kit is looked up only in the worker. The failure reaches the
    // owner at a later call, here TakeResults.
    ASSERT_TRUE(f.scorer->queueReadForDetection("k", "ACGTACGTACGT", "NO-SUCH-KIT"));
    const std::string expected =
        "Exception thrown in BarcodingNode worker thread: Could not match any specified kit(s) "
        "\"NO-SUCH-KIT\" with any compatible kits in the loaded configurations.";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while (text.empty() && std::chrono::steady_clock::now() < deadline) {
        try {
            BarcodeScorer::ResultMap out;
            f.scorer->TakeResults(out);
        } catch (const Barcoding::ScorerFailure& e) {
            text = e.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(text, expected);
    try {
        // The failure is not used up by being reported once: queueing raises the same text again
        // instead of returning false.
        f.scorer->queueReadForDetection("k2", "ACGT", "TEST-KIT");
        ADD_FAILURE() << "a failed scorer took a read";
    } catch (const Barcoding::ScorerFailure& e) {
        EXPECT_EQ(e.what(), expected);
    }
}

TEST(BarcodeScorerQueue, RefusesNegativeWindows) {
    barcoding_test::TestKit kit;
    Barcoding::BarcodeManager manager("ACGT");
    const int matrix[16] = {};
    const BarcodeScorer::MatrixView view(matrix, 4, 4, 4, 1);
    // Wrong settings are refused by the constructor, before a read can be queued: a negative
    // window here, and below a gap list of three costs where eight are expected.
    EXPECT_THROW(BarcodeScorer(-1, 150, &manager, view, {0, 0, 0, 0, 0, 0, 0, 0}, 60, 60, false),
                 std::runtime_error);
    EXPECT_THROW(BarcodeScorer(150, 150, &manager, view, {0, 0, 0}, 60, 60, false), std::runtime_error);
}

// Classification over hand-made end results.

BarcodeEndResult End(const std::string& id, float score) {
    // Classification depends on the id and the score; the sequences and the index are fixed
    // filler.
    BarcodeEndResult e;
    e.id = id;
    e.refseq = "ACGT";
    e.foundseq = "ACGT";
    e.score = score;
    e.index = 3;
    return e;
}

// End results for TEST-KIT: barcode i scores front[i] and rear[i].
ReadEndResults Ends(const std::vector<float>& front, const std::vector<float>& rear,
                    const std::string& kits = "TEST-KIT") {
    ReadEndResults r;
    r.read_id = "read";
    r.barcode_kits = kits;
    // The ids must be spelled as in the kit's arrangements, since classification finds an end's
    // result by its id.
    const char* names[] = {"BCa", "BCb", "BCc", "BCd"};
    // The lists may differ in length. An empty rear list stands for a kit that has no rear
    // barcodes.
    for (std::size_t i = 0; i < front.size(); ++i) {
        r.front_results.push_back(End(std::string(names[i]) + "_FWD", front[i]));
    }
    for (std::size_t i = 0; i < rear.size(); ++i) {
        r.rear_results.push_back(End(std::string(names[i]) + "_REV", rear[i]));
    }
    return r;
}

TEST(BarcodeClassification, MinimumScoresAndTheBothEndsRule) {
    struct Case {
        const char* name;
        bool both_ends;
        std::vector<float> front, rear;
        std::vector<std::string> ids;  // expected normalised ids in order
        std::string first_id;          // expected id of the first record
    };
    // One end at 60 or more is enough, unless both ends are required. The ends are tested
    // separately, so 50 and 50 do not add up to a pass. A passing barcode appears twice, for var1
    // and var2. Under MAX the ranked case scores 95, 90 and 80, which puts barcode02 first and
    // barcode01 last. When nothing passes, one record remains, named after the best failure; of
    // the two at 55, tb02 was loaded first.
    const Case cases[] = {
        {"front reaches", false, {70, 0, 0, 0}, {10, 0, 0, 0}, {"barcode01", "barcode01"}, "tb01_var1"},
        {"neither reaches", false, {50, 0, 0, 0}, {50, 0, 0, 0}, {"unclassified"}, "tb01_var1"},
        {"both ends required", true, {70, 0, 0, 0}, {10, 0, 0, 0}, {"unclassified"}, "tb01_var1"},
        {"equal to minimum passes",
         true,
         {60, 0, 0, 0},
         {60, 0, 0, 0},
         {"barcode01", "barcode01"},
         "tb01_var1"},
        {"ranked best first",
         false,
         {80, 95, 90, 0},
         {0, 0, 0, 0},
         {"barcode02", "barcode02", "barcode03", "barcode03", "barcode01", "barcode01"},
         "tb02_var1"},
        {"best of failures named", false, {10, 55, 55, 0}, {0, 0, 0, 0}, {"unclassified"}, "tb02_var1"},
        {"rear without alignment under MAX",
         false,
         {70, 0, 0, 0},
         {-1e9f, 0, 0, 0},
         {"barcode01", "barcode01"},
         "tb01_var1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(60.0f, 60.0f, c.both_ends);
        const auto ranked = f.scorer->ClassifyRead(Ends(c.front, c.rear));
        std::vector<std::string> ids;
        for (const auto& r : ranked) {
            ids.push_back(r.normalised_id);
        }
        EXPECT_EQ(ids, c.ids);
        ASSERT_FALSE(ranked.empty());
        EXPECT_EQ(ranked.front().id, c.first_id);
    }
}

TEST(BarcodeClassification, UnclassifiedKeepsTheBestCandidatesEnds) {
    Fixture f;
    // The second barcode has the best combined score, MAX(55, 40) = 55, but misses the minimum of
    // 60. Only its normalised id is replaced; the other fields still show which candidate came
    // closest.
    const auto ranked = f.scorer->ClassifyRead(Ends({10, 55, 20, 0}, {5, 40, 0, 0}));
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].normalised_id, "unclassified");
    EXPECT_EQ(ranked[0].id, "tb02_var1");
    EXPECT_EQ(ranked[0].kit, "TEST-KIT");
    EXPECT_EQ(ranked[0].variant, "var1");
    EXPECT_FLOAT_EQ(ranked[0].score, 55.0f);
    EXPECT_EQ(ranked[0].front.id, "BCb_FWD");
    EXPECT_EQ(ranked[0].rear.id, "BCb_REV");
}

TEST(BarcodeClassification, SingleEndedAndAddArrangements) {
    Fixture f;
    // Single-ended kit: the rear is the absent end and the front alone scores.
    ReadEndResults single = Ends({70, 0, 0, 0}, {}, "TEST-SINGLE");
    auto ranked = f.scorer->ClassifyRead(single);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].normalised_id, "single01");
    EXPECT_EQ(ranked[0].variant, "n/a");
    EXPECT_FLOAT_EQ(ranked[0].score, 70.0f);
    EXPECT_TRUE(ranked[0].rear.id.empty());
    EXPECT_EQ(ranked[0].rear.score, kNegInf);
    EXPECT_EQ(ranked[0].rear.index, -1);
    {
        Fixture both(60.0f, 60.0f, true);
        // The absent rear scores minus infinity and so misses the minimum. A single-ended
        // arrangement therefore cannot pass when both ends are required.
        ranked = both.scorer->ClassifyRead(single);
        ASSERT_EQ(ranked.size(), 1u);
        EXPECT_EQ(ranked[0].normalised_id, "unclassified");
    }
    // ADD of 40 and 45; with a rear that found no alignment, about -1e9.
    ReadEndResults add = Ends({40, 0, 0, 0}, {0, 45, 0, 0}, "TEST-ADD");
    ranked = f.scorer->ClassifyRead(add);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_FLOAT_EQ(ranked[0].score, 85.0f);
    add = Ends({70, 0, 0, 0}, {0, -1e9f, 0, 0}, "TEST-ADD");
    ranked = f.scorer->ClassifyRead(add);
    ASSERT_EQ(ranked.size(), 1u);
    // The front's 70 meets the minimum on its own, so the read is classified although the sum is
    // hugely negative. The bound is loose because a float near -1e9 cannot hold the added 70
    // exactly.
    EXPECT_EQ(ranked[0].normalised_id, "add01");
    EXPECT_LT(ranked[0].score, -9e8f);
    // No barcodes at all: two absent ends, never passing.
    ranked = f.scorer->ClassifyRead(Ends({}, {}, "TEST-NONE"));
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].normalised_id, "unclassified");
    EXPECT_EQ(ranked[0].id, "none01");
    EXPECT_EQ(ranked[0].score, kNegInf);
}

TEST(BarcodeClassification, ScoringFunctionIsCheckedOnlyWithBothEnds) {
    Fixture f;
    try {
        f.scorer->ClassifyRead(Ends({70, 0, 0, 0}, {0, 70, 0, 0}, "TEST-BAD"));
        ADD_FAILURE() << "lower-case scoring function accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Scoring function can only have values ADD or MAX");
    }
    // With no rear result the front score is used alone and the scoring function is not looked at,
    // so its bad value does no harm.
    EXPECT_NO_THROW(f.scorer->ClassifyRead(Ends({70, 0, 0, 0}, {}, "TEST-BADSINGLE")));
}

TEST(BarcodeClassification, CombineEndScores) {
    Barcoding::BarcodeArrangement arrangement;
    ArrangementDetectResult c;
    c.front = End("f", 40);
    c.rear = End("r", 45);
    arrangement.scoring_function = "ADD";
    EXPECT_FLOAT_EQ(BarcodeScorer::CombineEndScores(c, arrangement), 85.0f);
    arrangement.scoring_function = "MAX";
    EXPECT_FLOAT_EQ(BarcodeScorer::CombineEndScores(c, arrangement), 45.0f);
    c.rear.score = 40;
    EXPECT_FLOAT_EQ(BarcodeScorer::CombineEndScores(c, arrangement), 40.0f);
    arrangement.scoring_function = "max";
    EXPECT_THROW(BarcodeScorer::CombineEndScores(c, arrangement), std::runtime_error);
    // An empty id is what marks an end as absent, not its score. The front's 40 is returned as it
    // is, and the invalid function text no longer throws.
    c.rear.id.clear();
    EXPECT_FLOAT_EQ(BarcodeScorer::CombineEndScores(c, arrangement), 40.0f);
    c.rear.id = "r";
    // The front still holds 40, so a result of 12 shows that an end without an id is ignored even
    // when its score is higher.
    c.rear.score = 12;
    c.front.id.clear();
    EXPECT_FLOAT_EQ(BarcodeScorer::CombineEndScores(c, arrangement), 12.0f);
}

TEST(BarcodeClassification, ManagerWithoutArrangementsGivesOneEmptyRecord) {
    barcoding_test::TestKit kit;
    Barcoding::BarcodeManager manager("ACGT");
    const int matrix[16] = {};
    const BarcodeScorer::MatrixView view(matrix, 4, 4, 4, 1);
    BarcodeScorer scorer(150, 150, &manager, view, {0, 0, 0, 0, 0, 0, 0, 0}, 60, 60, false);
    // Even without a single candidate the list holds one record, so a caller can take the first
    // entry without checking for an empty list.
    const auto ranked = scorer.ClassifyRead(ReadEndResults{"r", "", {}, {}});
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].normalised_id, "unclassified");
    EXPECT_TRUE(ranked[0].id.empty());
    EXPECT_TRUE(ranked[0].kit.empty());
    EXPECT_TRUE(ranked[0].front.id.empty());
    EXPECT_EQ(ranked[0].front.index, -1);
    EXPECT_EQ(ranked[0].rear.score, kNegInf);
}

}  // namespace
