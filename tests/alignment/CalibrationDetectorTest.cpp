// Calibration-strand detection against the project's own calibration strand
// (data/qro001_calibration_strand.fasta).

#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "AlignmentTestSupport.h"
#include "TempFolder.h"
#include "alignment/CalibrationDetector.h"
#include "common/Utilities.h"

namespace {

using namespace alignment_test;
using ThirdPartyAlignment::AlignmentResult;

const std::string kStrandFile = std::string(QUARRO_SOURCE_DIR) + "/data/qro001_calibration_strand.fasta";
const std::string kStrandName = "qro001_calibration_strand";

// Reads the file on the first call and keeps the sequence for the tests that follow. A file
// without a record named kStrandName makes at() throw, as does one that cannot be read.
const std::string& Strand() {
    static const std::string strand = FastaMap(kStrandFile).at(kStrandName);
    return strand;
}

// The same seed gives the same bases on every platform, because the output of mt19937 is fixed by
// the standard. A library distribution in place of the modulo would lose that.
std::string RandomBases(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bases;
    for (std::size_t i = 0; i < n; ++i) {
        bases += "ACGT"[rng() % 4];
    }
    return bases;
}

TEST(CalibrationDetector, LengthWindowIncludesItsBounds) {
    // The lengths and coverages worked out below, and the LN:3600 of the header test, rest on this
    // length.
    ASSERT_EQ(Strand().size(), 3600u);
    CalibrationDetector detector(1000, 5000, kStrandFile, 0.6f);
    const AlignmentResult fresh;
    // One base below the window and one above it. A refused read changes only the genome, so the
    // other fields are compared with those of an untouched result.
    for (std::size_t n : {999u, 5001u}) {
        AlignmentResult result;
        EXPECT_FALSE(detector.Detect(std::string(n, 'A'), result));
        EXPECT_EQ(result.genome, "wrong_length");
        EXPECT_EQ(result.genome_start, fresh.genome_start);
        EXPECT_EQ(result.num_aligned, fresh.num_aligned);
        EXPECT_EQ(result.sam, "");
    }
    AlignmentResult shortest;
    EXPECT_TRUE(detector.Detect(Strand().substr(200, 1000), shortest));
    EXPECT_EQ(shortest.genome, kStrandName);
    AlignmentResult longest;
    // 3600 + 1400 = 5000 bases, exactly the upper bound.
    EXPECT_TRUE(detector.Detect(Strand() + RandomBases(1400, 1), longest));
    EXPECT_EQ(longest.genome, kStrandName);
    EXPECT_FLOAT_EQ(longest.coverage, 1.0f);  // 3600 of min(3600, 5000)

    // The default window holds no read of one base or more.
    CalibrationDetector closed(0, 0, kStrandFile, 0.6f);
    AlignmentResult result;
    EXPECT_FALSE(closed.Detect(Strand(), result));
    EXPECT_EQ(result.genome, "wrong_length");
    // A read of length 0 lies inside the window 0 to 0, so it passes the length check and ends as
    // unmapped instead.
    EXPECT_FALSE(closed.Detect("", result));
    EXPECT_EQ(result.genome, "*");
}

TEST(CalibrationDetector, CoverageAboveTheMinimumMakesACalibrationStrand) {
    CalibrationDetector detector(0, 10000, kStrandFile, 0.6f);
    const std::string header = detector.GetSamHeader();
    EXPECT_EQ(header, "@SQ\tSN:" + kStrandName + "\tLN:3600");

    AlignmentResult half;
    // About 1000 of min(3600, 2000) bases align, a coverage near 0.5 and below the minimum of 0.6.
    // The alignment is dropped for an unmapped record without the read's bases.
    EXPECT_FALSE(detector.Detect(Strand().substr(0, 1000) + RandomBases(1000, 2), half));
    EXPECT_EQ(half.genome, "*");
    EXPECT_EQ(half.sam, header + "\nCalibStrandTest\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");

    AlignmentResult most;
    // 1600 of 2000 bases come from the strand, a coverage near 0.8. The check asks for 0.75 only,
    // so an alignment may end somewhat early.
    const std::string read = Strand().substr(1000, 1600) + RandomBases(400, 3);
    EXPECT_TRUE(detector.Detect(read, most));
    EXPECT_EQ(most.genome, kStrandName);
    EXPECT_GT(most.coverage, 0.75f);
    AlignmentResult reverse;
    EXPECT_TRUE(detector.Detect(Common::ReverseComplement(read), reverse));
    EXPECT_EQ(reverse.genome, kStrandName + "_rc");

    // No alignment at all: the parse of the library's unmapped record.
    AlignmentResult none;
    const std::string random = RandomBases(2000, 4);
    EXPECT_FALSE(detector.Detect(random, none));
    EXPECT_EQ(none.genome, "*");
    EXPECT_EQ(none.sam, header + "\nCalibStrandTest\t4\t*\t0\t0\t*\t*\t0\t0\t" + random + "\t*\trl:i:0\n");
}

TEST(CalibrationDetector, ReferencesThatCannotBeUsed) {
    quarro_test::TempFolder dir;
    const std::string missing = dir.File("missing.fasta");
    // A missing file is reported without the "Failed to initialise" prefix that the two later
    // failures carry.
    EXPECT_EQ(ErrorOf([&] { CalibrationDetector d(0, 1, missing, 0.6f); }),
              "Aligner index file " + missing + " does not exist!");
    const std::string empty = dir.File("empty.fasta");
    WriteText(empty, "");
    EXPECT_EQ(ErrorOf([&] { CalibrationDetector d(0, 1, empty, 0.6f); }),
              "Failed to initialise calibration detector: Minimap2 index contains 0 sequences.");

    // Load, threshold, align and unload, in that order. The strand file exists, so the failure
    // comes from the load that returns null.
    const ThirdPartyAlignment::Minimap2Library cannotLoad{
        [](const char*) -> Minimap2Index* { return nullptr; },
        [](const Minimap2Index*) -> std::int32_t { return 0; },
        [](const Minimap2Index*, std::int32_t, Minimap2Read) -> char* { return nullptr; },
        [](Minimap2Index*) {}};
    EXPECT_EQ(ErrorOf([&] { CalibrationDetector d(0, 1, kStrandFile, 0.6f, cannotLoad); }),
              "Failed to initialise calibration detector: Could not load index " + kStrandFile);
}

}  // namespace
