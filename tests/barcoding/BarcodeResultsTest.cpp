/*
 * Tests the byte form in which a detection result is stored, and the text form in which it is
 * printed. FullResult supplies a record with a found front and an absent rear; tests pack it,
 * change or cut the bytes, and unpack them again. Unpacking either fills the whole result and
 * returns true or returns false and leaves it as it was. An empty buffer counts as success and
 * also changes nothing.
 */
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "barcoding/types/BarcodeResultPacking.h"
#include "barcoding/types/BarcodeResults.h"

namespace {

using Barcoding::ArrangementDetectResult;
using Barcoding::BarcodeEndResult;
using Barcoding::PackArrangementDetectResult;
using Barcoding::PackedBytes;
using Barcoding::PackedView;
using Barcoding::UnpackArrangementDetectResult;

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

ArrangementDetectResult FullResult() {
    ArrangementDetectResult r;
    r.id = "barcode01_var1";
    r.normalised_id = "barcode01";
    r.kit = "SQK-QRO001";
    r.variant = "var1";
    r.score = 71.25f;
    // The values are id, reference sequence, found sequence, score and index. The scores 0.875 and
    // 71.25 are exact in binary, so their printed text has no rounding.
    r.front = {"BC01_FWD", "ACGTTG", "ACGTG", 0.875f, 12};
    r.rear = BarcodeEndResult::Absent();
    return r;
}

PackedView ViewOf(const PackedBytes& bytes) { return PackedView(bytes); }

// Compares the stored bits, because == would treat 0.0 and -0.0 as equal and would fail for two
// equal NaNs.
void ExpectSameBits(float a, float b) {
    std::uint32_t x = 0, y = 0;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    EXPECT_EQ(x, y);
}

TEST(BarcodeResultPacking, MinimalRecordLayout) {
    ArrangementDetectResult r;
    r.id = "x";
    r.score = 1.0f;
    r.front = BarcodeEndResult::Absent();
    r.rear = BarcodeEndResult::Absent();
    const PackedBytes bytes = PackArrangementDetectResult(r);
    // Strings end with a zero byte, and numbers take four bytes, lowest byte first. Four strings
    // (5 bytes), the score (4) and two ends of 11 bytes make 31. An absent end is three empty
    // strings, minus infinity (0xFF800000) and index -1 (four FF bytes).
    const PackedBytes expected = {'x',  0,    0,    0,    0,  // id and three empty strings
                                  0x00, 0x00, 0x80, 0x3F,     // score 1.0
                                  0,    0,    0,    0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,   // front
                                  0,    0,    0,    0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // rear
    EXPECT_EQ(bytes.size(), 31u);
    EXPECT_EQ(bytes, expected);
}

TEST(BarcodeResultPacking, RoundTripIsBitExact) {
    const ArrangementDetectResult r = FullResult();
    const PackedBytes bytes = PackArrangementDetectResult(r);
    ArrangementDetectResult out;
    // Unpacking must overwrite what the target held before.
    out.kit = "stale";
    ASSERT_TRUE(UnpackArrangementDetectResult(out, ViewOf(bytes)));
    EXPECT_EQ(out.id, r.id);
    EXPECT_EQ(out.normalised_id, r.normalised_id);
    EXPECT_EQ(out.kit, r.kit);
    EXPECT_EQ(out.variant, r.variant);
    ExpectSameBits(out.score, r.score);
    EXPECT_EQ(out.front.id, r.front.id);
    EXPECT_EQ(out.front.refseq, r.front.refseq);
    EXPECT_EQ(out.front.foundseq, r.front.foundseq);
    ExpectSameBits(out.front.score, r.front.score);
    EXPECT_EQ(out.front.index, 12);
    EXPECT_TRUE(out.rear.id.empty() && out.rear.refseq.empty() && out.rear.foundseq.empty());
    ExpectSameBits(out.rear.score, NEG_INF);
    EXPECT_EQ(out.rear.index, -1);
}

TEST(BarcodeResultPacking, EmptyIdPacksToNothingAndEmptyBufferChangesNothing) {
    ArrangementDetectResult r = FullResult();
    r.id.clear();
    EXPECT_TRUE(PackArrangementDetectResult(r).empty());

    ArrangementDetectResult out = FullResult();
    EXPECT_TRUE(UnpackArrangementDetectResult(out, PackedView()));
    EXPECT_EQ(out.id, "barcode01_var1");
    EXPECT_EQ(out.front.index, 12);
}

TEST(BarcodeResultPacking, StringWithZeroByteKeepsFullSizeAndReadsBack) {
    ArrangementDetectResult r = FullResult();
    // The length is passed because the constructor would otherwise stop at the zero byte inside
    // the literal.
    r.kit = std::string("SQK\0XYZ", 7);
    const PackedBytes bytes = PackArrangementDetectResult(r);
    // The packed size counts all 7 characters in place of the 10 of SQK-QRO001. Reading stops at
    // the inner zero, and the variant still comes out right, so it must follow that zero directly.
    EXPECT_EQ(bytes.size(), PackArrangementDetectResult(FullResult()).size() - 10 + 7);
    ArrangementDetectResult out;
    ASSERT_TRUE(UnpackArrangementDetectResult(out, ViewOf(bytes)));
    EXPECT_EQ(out.kit, "SQK");
    EXPECT_EQ(out.variant, "var1");
    EXPECT_EQ(out.front.foundseq, "ACGTG");
    EXPECT_EQ(out.rear.index, -1);
    // The four bytes the cut string did not use trail the last field as zeros.
    EXPECT_EQ(PackedBytes(bytes.end() - 4, bytes.end()), PackedBytes(4, 0));
}

TEST(BarcodeResultPacking, TruncatedBuffersAreRefusedAndLeaveTheResult) {
    const PackedBytes bytes = PackArrangementDetectResult(FullResult());
    // Starts at 1 because a buffer of size 0 is accepted. Since every shorter prefix must leave
    // the id alone, fields may be assigned only once the whole record has been read.
    for (std::size_t size = 1; size < bytes.size(); ++size) {
        ArrangementDetectResult out;
        out.id = "before";
        const PackedView view(bytes.data(), size);
        EXPECT_FALSE(UnpackArrangementDetectResult(out, view)) << "size " << size;
        EXPECT_EQ(out.id, "before");
    }
    // A string that never ends within the buffer.
    const PackedBytes unterminated = {'a', 'b', 'c'};
    ArrangementDetectResult out;
    EXPECT_FALSE(UnpackArrangementDetectResult(out, ViewOf(unterminated)));
    EXPECT_TRUE(out.id.empty());
}

TEST(BarcodeResultPacking, IdsThatCannotNameAFolderAreRefused) {
    const std::vector<std::string> bad = {
        "..", ".", "bar/code", "../x", std::string("a\nb"), std::string("a\x7f")};
    for (const auto& id : bad) {
        // Field 0 puts the bad name into the id, field 1 into the normalised id. Packing lets it
        // through; the refusal happens on unpacking.
        for (int field = 0; field < 2; ++field) {
            ArrangementDetectResult r = FullResult();
            (field == 0 ? r.id : r.normalised_id) = id;
            ArrangementDetectResult out;
            out.normalised_id = "kept";
            EXPECT_FALSE(UnpackArrangementDetectResult(out, ViewOf(PackArrangementDetectResult(r))))
                << "id '" << id << "' in field " << field;
            EXPECT_EQ(out.normalised_id, "kept");
        }
    }
    ArrangementDetectResult fine = FullResult();
    fine.normalised_id = "barcode.01";
    ArrangementDetectResult out;
    EXPECT_TRUE(UnpackArrangementDetectResult(out, ViewOf(PackArrangementDetectResult(fine))));
}

TEST(BarcodeResultPacking, ArbitraryBytesNeverReadPastTheBuffer) {
    // The fixed seed gives the same buffers on every run, so a failing trial can be repeated.
    std::mt19937 rng(17);
    const PackedBytes valid = PackArrangementDetectResult(FullResult());
    for (int trial = 0; trial < 3000; ++trial) {
        PackedBytes bytes;
        if (trial % 2 == 0) {
            bytes.resize(rng() % 64);
            for (auto& b : bytes) {
                // The extra zeros, about one byte in four, end strings early, so parsing gets to
                // the later fields more often.
                b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
            }
        } else {
            bytes = valid;  // a valid buffer with a few bytes changed and cut short
            for (int i = 0; i < 3; ++i) {
                bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
            }
            // The + 1 lets the full length occur too, so some changed buffers stay uncut.
            bytes.resize(rng() % (bytes.size() + 1));
        }
        // Copy into an exactly sized allocation so that any overread shows.
        auto exact = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(bytes.size(), 1));
        std::copy(bytes.begin(), bytes.end(), exact.get());
        ArrangementDetectResult out;
        // The result is ignored, since random bytes may or may not form a valid record. What
        // counts is which memory is read.
        UnpackArrangementDetectResult(out, PackedView(bytes.empty() ? nullptr : exact.get(), bytes.size()));
    }
}

TEST(BarcodeResultText, RecordAndEndTexts) {
    ArrangementDetectResult r = FullResult();
    r.normalised_id = "unclassified";
    r.rear.score = -1e9f;
    EXPECT_EQ(r.ToString(),
              "ID:             barcode01_var1\n"
              "normalised ID:  unclassified\n"
              "kit:            SQK-QRO001\n"
              "variant:        var1\n"
              "score:          71.25\n"
              "front barcode:\n"
              "  BC01_FWD scored 0.875, begin index: 12\n"
              "rear barcode:\n"
              "   scored -1e+09, begin index: -1");
    // The indent of 2, an empty id and the blank before the word scored add up to three leading
    // blanks.
    EXPECT_EQ(BarcodeEndResult::Absent().ToString(2), "   scored -inf, begin index: -1");
}

}  // namespace
