/*
 * Checks the text given for summary columns, for single reads and for read pairs. Tables of column
 * name and expected text run against SummaryField with the Summary formatter, so the formatting
 * rules of the first test carry over to the column tests. Times are sample counts divided by the
 * sampling rate, event counts are sample counts divided by the model stride with the remainder
 * dropped, and a column name the read type does not have gives "error".
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pipeline/SummaryFields.h"
#include "common/ValueFormatter.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"

namespace {

using Common::ValueFormatter;
using DataSource::SummaryField;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ValueFormatter, SummaryFormsOfFloatsFlagsAndStrings) {
    // The summary form writes NaN and both infinities as a bare "0", without the six decimals that
    // finite floats get.
    const ValueFormatter summary = ValueFormatter::Summary();
    EXPECT_EQ(summary.Format(3.5f), "3.500000");
    EXPECT_EQ(summary.Format(-0.25f), "-0.250000");
    EXPECT_EQ(summary.Format(kNan), "0");
    EXPECT_EQ(summary.Format(kInf), "0");
    EXPECT_EQ(summary.Format(-kInf), "0");
    EXPECT_EQ(summary.Format(true), "TRUE");
    EXPECT_EQ(summary.Format(false), "FALSE");
    EXPECT_EQ(summary.Format(std::string()), "");
    EXPECT_EQ(summary.Format("text"), "text");

    // A default formatter has no flag words and leaves infinity alone, so true becomes "1" and
    // infinity "inf".
    ValueFormatter custom;
    custom.precision = 2;
    custom.fixed = true;
    custom.emptyText = "-";
    EXPECT_EQ(custom.Format(3.14159f), "3.14");
    EXPECT_EQ(custom.Format(std::string()), "-");
    EXPECT_EQ(custom.Format(true), "1");
    EXPECT_EQ(custom.Format(false), "0");
    EXPECT_EQ(custom.Format(kInf), "inf");
    // Without fixed, precision counts significant digits instead of decimals: 1234.5 at precision
    // 2 turns into 1.2e+03.
    custom.fixed = false;
    EXPECT_EQ(custom.Format(1234.5f), "1.2e+03");
}

// Fields left unset matter too: the calibration genome, end and score columns and the rear trim
// count are expected to show the defaults of a new read.
AsyncCaller::ReadHolder1D SampleRead() {
    AsyncCaller::ReadHolder1D read;
    read.info.filename = "/data/in/batch_0.fast5";
    read.info.read_id = "read-1";
    read.info.run_id = "run-1";
    read.info.batch_id = 3;
    read.info.channel = 512;
    read.info.mux = 2;
    read.info.start_time = 1000000;
    read.info.duration = 4003;
    read.info.template_start = 1000;
    read.info.template_length = 2003;
    read.info.sampling_rate = 4000.0f;
    read.info.median = 85.5f;
    read.info.mad = 10.25f;
    read.model_stride = 5;
    read.sequence = "ACGTA";
    read.mean_qscore = kNan;
    read.passes_filtering = true;
    read.strand_score = -1.5f;
    read.calibration.identity = kInf;
    read.barcode.normalised_id = "barcode01";
    read.barcode.front.refseq = "AAAAAAAA";
    read.barcode.front.foundseq = "";
    read.barcode.rear.foundseq = "ACG";
    read.barcode.rear.index = 77;
    read.front_total_trimmed = 12;
    return read;
}

TEST(SummaryFields, SingleReadColumns) {
    const auto read = SampleRead();
    const ValueFormatter summary = ValueFormatter::Summary();
    // At 4000 samples a second, start_time is 1000000 / 4000 = 250 s, and template_start adds its
    // 1000-sample offset: 1001000 / 4000 = 250.25 s. At stride 5, 4003 samples give 800 events and
    // 2003 give 400. In the last row, read_id1 must not be taken for read_id.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"filename", "batch_0.fast5"},
        {"read_id", "read-1"},
        {"run_id", "run-1"},
        {"batch_id", "3"},
        {"channel", "512"},
        {"mux", "2"},
        {"start_time", "250.000000"},
        {"duration", "1.000750"},
        {"median_template", "85.500000"},
        {"mad_template", "10.250000"},
        {"num_events", "800"},
        {"sequence_length_template", "5"},
        {"mean_qscore_template", "0"},
        {"passes_filtering", "TRUE"},
        {"strand_score_template", "-1.500000"},
        {"template_start", "250.250000"},
        {"template_duration", "0.500750"},
        {"num_events_template", "400"},
        {"stay_prob", "0.000000"},
        {"calibration_strand_genome", "*"},
        {"calibration_strand_genome_end", "-1"},
        {"calibration_strand_identity", "0"},
        {"calibration_strand_score", "-1"},
        {"barcode_arrangement", "barcode01"},
        {"barcode_front_foundseq_length", "0"},
        {"barcode_rear_foundseq_length", "3"},
        {"barcode_rear_end_index", "77"},
        {"barcode_front_total_trimmed", "12"},
        {"barcode_rear_total_trimmed", "0"},
        {"not_a_column", "error"},
        {"read_id1", "error"},
    };
    // Each column is asked for through the free function and through a base class reference, so
    // the two routes must agree.
    for (const auto& [column, expected] : cases) {
        EXPECT_EQ(SummaryField(read, column, summary), expected) << column;
        EXPECT_EQ(static_cast<const AsyncCaller::ReadHolder&>(read).GetSummaryFields(column, summary),
                  expected)
            << column;
    }
    ValueFormatter numericFlags = summary;
    numericFlags.trueText.clear();
    EXPECT_EQ(SummaryField(read, "passes_filtering", numericFlags), "1");
}

TEST(SummaryFields, ReadPairColumns) {
    AsyncCaller::ReadHolderMD pair;
    pair.info1.filename = "a/one.fast5";
    pair.info2.filename = "two.fast5";
    pair.info1.read_id = "r1";
    pair.info2.read_id = "r2";
    pair.info1.run_id = "run";
    pair.info1.channel = 7;
    // The reads of a pair keep their own sampling rates: start_time2 is 4000 / 2000 = 2 s, where
    // the first read's rate would give 1 s.
    pair.info1.sampling_rate = 4000.0f;
    pair.info2.sampling_rate = 2000.0f;
    pair.info2.start_time = 4000;
    pair.info1.template_length = 4003;
    pair.model_stride = 5;
    pair.sequence = "ACG";
    const ValueFormatter summary = ValueFormatter::Summary();
    // The unnumbered run_id and channel are set on info1 only, so these rows show that they come
    // from the first read.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"filename1", "one.fast5"},
        {"filename2", "two.fast5"},
        {"read_id2", "r2"},
        {"run_id", "run"},
        {"channel", "7"},
        {"start_time2", "2.000000"},
        {"sequence_length", "3"},
        {"trimmed_events1", "800"},
        {"trimmed_duration1", "1.000750"},
        {"passes_filtering", "FALSE"},
        {"stay_prob", "error"},
        {"read_id", "error"},
    };
    for (const auto& [column, expected] : cases) {
        EXPECT_EQ(SummaryField(pair, column, summary), expected) << column;
    }
}

// A read without a model stride has no events rather than a division by
// zero.
TEST(SummaryFields, NoModelStrideGivesNoEvents) {
    auto read = SampleRead();
    // The duration stays at 4003 samples, so the zero comes from the stride alone.
    read.model_stride = 0;
    EXPECT_EQ(SummaryField(read, "num_events", ValueFormatter::Summary()), "0");
}

}  // namespace
