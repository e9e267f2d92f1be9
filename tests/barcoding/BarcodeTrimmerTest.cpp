/*
 * Checks how a barcode is cut off either end of a read, with bases and qualities shortened
 * together in place. A table of requests runs through both trim functions, and further tests cover
 * unequal lengths, an empty read and the length check called directly. Two numbers stay apart
 * throughout: the return value is the length asked for, while the cut itself is clamped so that a
 * non-empty read keeps at least one base.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "barcoding/BarcodeTrimmer.h"
#include "common/CapturedLog.h"

namespace {

using Common::BarcodeTrimmer;

const std::string kSeq = "ACGTACGTAC";
// The digits all differ, so the qualities left over show which positions survived. The bases alone
// can't: TAC stands at positions 3 to 5 of kSeq as well as 7 to 9.
const std::string kQual = "0123456789";

struct TrimCase {
    const char* name;
    // Picks the function and so the sum: front asks for a + b + extra (2 + 4 + 1 = 7), rear for a
    // - b + extra (10 - 4 - 2 = 4).
    bool front;
    int a, b, extra;  // front: begin index, found length; rear: window, index
    int expectReturn;
    std::string expectSeq;
    std::string expectQual;
    const char* expectLog;  // substring of the info log, or nullptr for none
};

TEST(BarcodeTrimmer, CutsBothStringsAndReturnsTheRequest) {
    const TrimCase cases[] = {
        {"front 2+4+1", true, 2, 4, 1, 7, "TAC", "789", nullptr},
        {"rear 10-6+0", false, 10, 6, 0, 4, "ACGTAC", "012345", nullptr},
        {"front request 0", true, 0, 0, 0, 0, kSeq, kQual, nullptr},
        {"rear request 0", false, 6, 6, 0, 0, kSeq, kQual, nullptr},
        {"front negative", true, -1, 0, 0, -1, kSeq, kQual,
         "Cannot trim a negative number, so will trim 0, Trim length: -1 Sequence length: 10"},
        {"rear negative", false, 5, 8, 0, -3, kSeq, kQual, "Cannot trim a negative number"},
        {"front 12 keeps last", true, 4, 8, 0, 12, "C", "9",
         "keeping one base to stop the read being completely empty. Trim length: 12 Sequence "
         "length: 10"},
        {"rear 12 keeps first", false, 12, 0, 0, 12, "A", "0", "keeping one base"},
        {"front equal to length", true, 6, 4, 0, 10, "C", "9", "keeping one base"},
        {"rear equal to length", false, 10, 0, 0, 10, "A", "0", "keeping one base"},
        {"rear negative extra", false, 10, 4, -2, 4, "ACGTAC", "012345", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Log and strings are made anew per case, because trimming edits the strings in place.
        quarro_test::CapturedLog log;
        std::string seq = kSeq;
        std::string qual = kQual;
        const int got = c.front ? BarcodeTrimmer::TrimFrontBarcode(c.a, c.b, c.extra, seq, qual)
                                : BarcodeTrimmer::TrimRearBarcode(c.a, c.b, c.extra, seq, qual);
        EXPECT_EQ(got, c.expectReturn);
        EXPECT_EQ(seq, c.expectSeq);
        EXPECT_EQ(qual, c.expectQual);
        const std::string text = log.Text();
        if (c.expectLog) {
            EXPECT_NE(text.find("info: "), std::string::npos) << text;
            EXPECT_NE(text.find(c.expectLog), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("Cannot trim"), std::string::npos) << text;
        }
    }
}

TEST(BarcodeTrimmer, MismatchedLengthsThrowAndChangeNothing) {
    std::string seq = kSeq;
    // Nine qualities for ten bases. Both calls below ask for a cut of two, which either string
    // could bear, so the mismatch alone causes the exception.
    std::string qual = kQual.substr(1);
    for (bool front : {true, false}) {
        try {
            if (front) {
                BarcodeTrimmer::TrimFrontBarcode(0, 2, 0, seq, qual);
            } else {
                BarcodeTrimmer::TrimRearBarcode(10, 8, 0, seq, qual);
            }
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "Mismatching sequence and qstring lengths passed to "
                         "BarcodeTrimmer::CheckTrimLengthValid");
        }
        EXPECT_EQ(seq, kSeq);
        EXPECT_EQ(qual, kQual.substr(1));
    }
    // An empty sequence with a non-empty quality string is still a mismatch.
    std::string empty;
    std::string one = "5";
    EXPECT_THROW(BarcodeTrimmer::TrimFrontBarcode(0, 1, 0, empty, one), std::runtime_error);
}

TEST(BarcodeTrimmer, EmptyReadIsLeftAloneAndReturnsTheRequest) {
    std::string seq;
    std::string qual;
    // The requests are 3 + 24 + 2 = 29 and 0 - (-1) + 0 = 1. With no bases there is none to keep,
    // so the keep-one rule can't apply.
    EXPECT_EQ(BarcodeTrimmer::TrimFrontBarcode(3, 24, 2, seq, qual), 29);
    EXPECT_EQ(BarcodeTrimmer::TrimRearBarcode(0, -1, 0, seq, qual), 1);
    EXPECT_TRUE(seq.empty());
    EXPECT_TRUE(qual.empty());
}

TEST(BarcodeTrimmer, CheckTrimLengthValidClampsIntoTheRead) {
    quarro_test::CapturedLog log;
    EXPECT_EQ(BarcodeTrimmer::CheckTrimLengthValid(3, kSeq, kQual), 3);
    EXPECT_EQ(BarcodeTrimmer::CheckTrimLengthValid(9, kSeq, kQual), 9);
    // The upper bound is the length minus one: 9 of 10 passes as it is, 10 drops to 9.
    EXPECT_EQ(BarcodeTrimmer::CheckTrimLengthValid(10, kSeq, kQual), 9);
    EXPECT_EQ(BarcodeTrimmer::CheckTrimLengthValid(-5, kSeq, kQual), 0);
}

}  // namespace
