/*
 * Checks how SamHandler::Parse turns a SAM header and its records into an AlignmentResult with
 * coordinates, base counts, ratios, score and the text itself. Record builds a line in which only
 * flag, reference, CIGAR and tags vary, and its 107 bases match the read length passed to Parse.
 * The expected numbers follow from the CIGAR, the NM and AS tags and the LN value of the record's
 * reference. Further tests hold the call with a known header to the results of the general one,
 * and damaged text to exceptions.
 */
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alignment/types/SamHandler.h"

namespace {

using ThirdPartyAlignment::AlignmentResult;
using ThirdPartyAlignment::SamHandler;

// Names chr1 alone, so a record on chr2 has no reference line here.
const std::string HEADER = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@PG\tID:aligner\n";

// The 107 bases fit the CIGAR 5S90M2I3D10S: 5 + 90 + 2 + 10 = 107, as deletions use no read bases.
// The tags must bring their own leading tab.
std::string Record(int flag, const std::string& rname, const std::string& cigar, const std::string& tags) {
    return "r1\t" + std::to_string(flag) + "\t" + rname + "\t100\t60\t" + cigar + "\t*\t0\t0\t" +
           std::string(107, 'A') + "\t" + std::string(107, '5') + tags + "\n";
}

TEST(SamHandler, MappedRecord) {
    const std::string sam = HEADER + Record(0, "chr1", "5S90M2I3D10S", "\tNM:i:7\tAS:i:150");
    // Parse is given a copy by move, so that sam stays intact for the last comparison.
    std::string input = sam;
    const AlignmentResult r = SamHandler::Parse(std::move(input), 107);
    EXPECT_EQ(r.genome, "chr1");
    EXPECT_EQ(r.genome_start, 100);
    // The end is one past the last base: 100 + 90 + 3 = 193. Insertions do not move it, but they
    // do count on the read: 5 + 90 + 2 = 97.
    EXPECT_EQ(r.genome_end, 193);
    EXPECT_EQ(r.strand_start, 5);
    EXPECT_EQ(r.strand_end, 97);
    EXPECT_EQ(r.sequence_length, 107);
    EXPECT_EQ(r.num_insertions, 2);
    EXPECT_EQ(r.num_deletions, 3);
    EXPECT_EQ(r.num_aligned, 90);
    // NM counts inserted and deleted bases too: 7 - 2 - 3 leaves 2 mismatches, and 90 - 2 = 88.
    // Accuracy divides by 90 + 2 + 3 = 95.
    EXPECT_EQ(r.num_correct, 88);
    EXPECT_FLOAT_EQ(r.coverage, 90.0f / 107.0f);
    EXPECT_FLOAT_EQ(r.identity, 88.0f / 90.0f);
    EXPECT_FLOAT_EQ(r.accuracy, 88.0f / 95.0f);
    EXPECT_EQ(r.score, 150);
    EXPECT_EQ(r.sam, sam);
}

TEST(SamHandler, ReverseStrandUnknownReferenceAndRepeatedTags) {
    AlignmentResult r =
        SamHandler::Parse(HEADER + Record(16, "chr1", "5S90M2I3D10S", "\tNM:i:2\tAS:i:150\tNM:i:7"), 107);
    EXPECT_EQ(r.genome, "chr1_rc");
    EXPECT_FLOAT_EQ(r.coverage, 90.0f / 107.0f);
    EXPECT_EQ(r.num_correct, 88);  // the later NM wins

    // A reference missing from the header gives infinite coverage, not an exception.
    r = SamHandler::Parse(HEADER + Record(0, "chr2", "107M", "\tNM:i:0\tAS:i:1"), 107);
    EXPECT_TRUE(std::isinf(r.coverage) && r.coverage > 0);
}

TEST(SamHandler, ShortHeaderLinesDoNotHideTheNextLine) {
    // The @CO line has only two fields. If it swallowed the @SQ line after it, chr1 would be
    // unknown and the coverage infinite.
    const AlignmentResult r = SamHandler::Parse(
        "@CO\tnote\n@SQ\tSN:chr1\tLN:1000\n" + Record(0, "chr1", "107M", "\tNM:i:0\tAS:i:1"), 107);
    EXPECT_FLOAT_EQ(r.coverage, 1.0f);
}

TEST(SamHandler, OnlyTheRecordsReferenceLineOfALongHeaderIsRead) {
    std::string header;
    for (int i = 0; i < 10000; ++i) {
        header += "@SQ\tSN:ref" + std::to_string(i) + "\tLN:" + std::to_string(200 + i) + "\n";
    }
    // Lines of other references are compared by name only; the last line of
    // the record's reference wins.
    header += "@SQ\tSN:other\tLN:abc\n@SQ\tS\n@SQ\tSN:ref5\tLN:50\n";
    // ref5 first has length 205 and then 50. Coverage divides by the shorter of read and
    // reference, so 40 / 50 shows that the later line was taken; 205 would give 40 / 107.
    const AlignmentResult r =
        SamHandler::Parse(header + Record(0, "ref5", "5S40M62S", "\tNM:i:0\tAS:i:1"), 107);
    EXPECT_FLOAT_EQ(r.coverage, 40.0f / 50.0f);
    const AlignmentResult last =
        SamHandler::Parse(header + Record(0, "ref9999", "107M", "\tNM:i:0\tAS:i:1"), 107);
    EXPECT_FLOAT_EQ(last.coverage, 1.0f);
}

// The form for a header the caller made gives what the general form gives,
// also for replies that start like header lines.
TEST(SamHandler, KnownHeaderGivesTheSameResults) {
    const std::string header = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:5\n@SQ\tSN:chr1\tLN:900\n";
    // The repeated chr1 keeps its last length, 900. The map is passed by pointer below and must
    // outlive those calls.
    const SamHandler::ReferenceLengths lengths = SamHandler::HeaderReferenceLengths(header);
    EXPECT_EQ(lengths, (SamHandler::ReferenceLengths{{"chr1", 900}, {"chr2", 5}}));
    // The fifth reply brings its own chr1 line after the known header, and the last is empty; chr3
    // is in no header.
    const std::vector<std::string> replies = {
        Record(0, "chr1", "5S90M2I3D10S", "\tNM:i:7\tAS:i:150"),
        Record(16, "chr2", "107M", "\tNM:i:0\tAS:i:1"),
        Record(0, "chr3", "107M", "\tNM:i:0\tAS:i:1"),
        "r1\t4\t*\t0\t0\t*\t*\t0\t0\n",
        "@SQ\tSN:chr1\tLN:7\n" + Record(0, "chr1", "107M", "\tNM:i:0\tAS:i:1"),
        "",
    };
    for (const std::string& reply : replies) {
        const AlignmentResult general = SamHandler::Parse(header + reply, 107);
        const AlignmentResult known =
            SamHandler::Parse(header + reply, 107, SamHandler::KnownHeader{header.size(), &lengths});
        EXPECT_EQ(known.genome, general.genome) << reply;
        EXPECT_EQ(known.genome_end, general.genome_end);
        EXPECT_EQ(std::isinf(known.coverage), std::isinf(general.coverage));
        if (!std::isinf(general.coverage)) {
            EXPECT_FLOAT_EQ(known.coverage, general.coverage) << reply;
        }
        EXPECT_EQ(known.score, general.score);
        EXPECT_EQ(known.sam, general.sam);
    }
}

TEST(SamHandler, OnlyTheFirstRecordIsParsed) {
    const std::string sam = HEADER + Record(0, "chr1", "107M", "\tNM:i:0\tAS:i:9") +
                            Record(2048, "chr1", "50M57S", "\tNM:i:1\tAS:i:3");
    // The numbers come from the first record, while the text keeps both.
    const AlignmentResult r = SamHandler::Parse(std::string(sam), 107);
    EXPECT_EQ(r.num_aligned, 107);
    EXPECT_EQ(r.score, 9);
    EXPECT_EQ(r.sam, sam);
}

TEST(SamHandler, UnmappedRecordsAndTheirRepair) {
    // A default result supplies the values that an unmapped record must leave untouched.
    const AlignmentResult fresh;
    const std::string short_record = "r1\t4\t*\t0\t0\t*\t*\t0\t0";
    AlignmentResult r = SamHandler::Parse(HEADER + short_record + "\n", 50);
    EXPECT_EQ(r.genome, "*");
    EXPECT_EQ(r.genome_start, -1);
    EXPECT_EQ(r.genome_end, fresh.genome_end);
    EXPECT_EQ(r.num_aligned, fresh.num_aligned);
    EXPECT_EQ(r.score, fresh.score);
    // Nine columns are filled up to eleven with "*" for bases and qualities; without the line end,
    // as below, the text stays as it is.
    EXPECT_EQ(r.sam, HEADER + short_record + "\t*\t*\n");

    r = SamHandler::Parse(HEADER + short_record, 50);
    EXPECT_EQ(r.sam, HEADER + short_record);

    const std::string full = HEADER + short_record + "\tACGT\t!!!!\n";
    r = SamHandler::Parse(std::string(full), 50);
    EXPECT_EQ(r.sam, full);
    EXPECT_EQ(r.genome_start, -1);
}

TEST(SamHandler, CigarForms) {
    AlignmentResult r;
    SamHandler::ParseCigar("3H5S10M", r);
    // Only the first clip counts: 3, not 3 + 5.
    EXPECT_EQ(r.strand_start, 3);
    EXPECT_EQ(r.num_aligned, 10);
    // r is reused on purpose: each call must reset what the previous one left.
    SamHandler::ParseCigar("10M5S", r);
    EXPECT_EQ(r.strand_start, 0);
    SamHandler::ParseCigar("", r);
    EXPECT_EQ(r.num_aligned, 0);
    for (const char* bad : {"10=2X", "10", "M10", "*", "5N", "99999999999M"}) {
        EXPECT_THROW(
            {
                try {
                    SamHandler::ParseCigar(bad, r);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Currently only supporting HSIDM in SAM cigar string.");
                    // Rethrown so that EXPECT_THROW still sees the exception after its text was
                    // compared.
                    throw;
                }
            },
            std::runtime_error)
            << bad;
    }
}

TEST(SamHandler, MalformedInputIsReportedByException) {
    // Missing tags, bad optional fields, bad numbers, short header words.
    EXPECT_THROW(SamHandler::Parse(HEADER + Record(0, "chr1", "107M", "\tAS:i:1"), 107), std::out_of_range);
    EXPECT_THROW(SamHandler::Parse(HEADER + Record(0, "chr1", "107M", "\tNM:i:1"), 107), std::out_of_range);
    try {
        SamHandler::Parse(HEADER + Record(0, "chr1", "107M", "\tNMi1\tAS:i:1"), 107);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "optional SAM field 'NMi1' could not be parsed.");
    }
    EXPECT_THROW(SamHandler::Parse(HEADER + Record(0, "chr1", "107M", "\tNM:i:x\tAS:i:1"), 107),
                 std::invalid_argument);
    // The record has no tags either, so invalid_argument shows that the length is read before the
    // tags are missed.
    EXPECT_THROW(SamHandler::Parse("@SQ\tSN:chr1\tLN:abc\n" + Record(0, "chr1", "107M", ""), 107),
                 std::invalid_argument);
    EXPECT_THROW(SamHandler::Parse("@SQ\tSN:chr1\n" + Record(0, "chr1", "107M", ""), 107), std::out_of_range);
    // A position near the top of the 32-bit range cannot wrap the end.
    std::string huge = HEADER + Record(0, "chr1", "107M", "\tNM:i:0\tAS:i:1");
    // 2147483600 + 107 exceeds the 32-bit maximum of 2147483647.
    huge.replace(huge.find("\t100\t"), 5, "\t2147483600\t");
    EXPECT_THROW(SamHandler::Parse(std::move(huge), 107), std::runtime_error);
}

TEST(SamHandler, MangledTextFailsCleanly) {
    const std::string base = HEADER + Record(16, "chr1", "5S90M2I3D10S", "\tNM:i:7\tAS:i:150");
    // The fixed seed makes every run try the same texts.
    std::mt19937 rng(3);
    const std::string alphabet = "@\t\n:0123456789MIDSHX*-_aZ";
    for (int trial = 0; trial < 2000; ++trial) {
        std::string text = base;
        for (int i = 0; i < 4; ++i) {
            text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
        }
        // The new size runs from 0 to the full length, so empty and uncut texts both occur.
        text.resize(rng() % (text.size() + 1));
        try {
            SamHandler::Parse(std::move(text), static_cast<int>(rng() % 200));
        } catch (const std::exception&) {
            // Every problem is an exception; none may crash.
        }
    }
}

}  // namespace
