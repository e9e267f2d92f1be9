/*
 * Exercises the analysis results stored with a fast5 read: listing them, opening one by its
 * NamedPath, then reading its attributes, summary and data sets. Control goes from ReadSource to a
 * read, on to AnalysisData and then to DataSet, and the values land in a buffer that the caller
 * wraps in a DataView. Each object depends on the one it came from, so the tests keep source and
 * read alive while they use an analysis; one test lets the read go to see the later steps refuse.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data_api/fast5/Fast5TestSupport.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/views/DataView.h"

namespace {

using DataAPI::NamedPath;
using DataAPI::Fast5::ReadSource;
using Fast5Test::As;
using Fast5Test::ExpectThrowsWith;
using Fast5Test::Fixture;

// The analyses sit directly under their parent, so name and path are the same text.
NamedPath Entry(const std::string& name) { return NamedPath{name, name}; }

std::string ReadText(DataAPI::AnalysisData& analysis, const std::string& path) {
    // The name is the part after the last slash: "BaseCalled_template/Fastq" gives "Fastq".
    // Without a slash rfind returns npos, npos + 1 wraps to 0, and the whole path becomes the
    // name.
    auto data_set = analysis.GetDataSet(NamedPath{path.substr(path.rfind('/') + 1), path});
    EXPECT_EQ(data_set->format.type, skua::data_wrappers::DataType::String);
    std::string text;
    skua::data_wrappers::DataView view;
    // The view refers to the local string, which GetData then fills; afterwards the view's element
    // size is the length of that text.
    view.SetString(text);
    data_set->GetData(view);
    EXPECT_EQ(view.format.element_size, text.size());
    return text;
}

TEST(Fast5Analysis, ListIsInNameOrder) {
    ReadSource source(Fixture("multi_read.fast5"), 1);
    auto read = source.GetRead("c3-read");
    // Order is by character code: '2' sorts before '_', so Basecall_1D2_000 precedes
    // Basecall_1D_000, and the bare prefix Basecall_1D comes first.
    const std::vector<NamedPath> expected{Entry("Basecall_1D"), Entry("Basecall_1D2_000"),
                                          Entry("Basecall_1D_000"), Entry("Basecall_1D_900x"),
                                          Entry("Segmentation_000")};
    EXPECT_EQ(read->GetAnalysisList(), expected);
    EXPECT_TRUE(source.GetRead("a1-read")->GetAnalysisList().empty());
}

TEST(Fast5Analysis, AttributesSummaryAndDataSetsOfAnotherToolsBasecall) {
    ReadSource source(Fixture("multi_read.fast5"), 1);
    auto read = source.GetRead("c3-read");
    auto basecall = read->GetAnalysisData(Entry("Basecall_1D_000"));
    EXPECT_EQ(basecall->name, "Basecall_1D_000");
    EXPECT_EQ(As<std::string>(basecall->attributes, "name"), "other basecaller");
    EXPECT_EQ(As<std::string>(basecall->attributes, "time_stamp"), "2026-12-01T11:00:00Z");

    EXPECT_EQ(basecall->summary.status, 1);
    ASSERT_EQ(basecall->summary.groups.size(), 1u);
    const auto& template_group = basecall->summary.groups.at("basecall_1d_template");
    EXPECT_FLOAT_EQ(As<float>(template_group, "mean_qscore"), 11.5f);
    EXPECT_EQ(As<long>(template_group, "sequence_length"), 4);

    // Depth first, a group's own data sets before those of its subgroups.
    const std::vector<NamedPath> expected{
        {"X", "X"}, {"Fastq", "BaseCalled_template/Fastq"}, {"Move", "BaseCalled_template/Move"}};
    EXPECT_EQ(basecall->data_sets, expected);

    EXPECT_EQ(ReadText(*basecall, "BaseCalled_template/Fastq"), "@read\nACGT\n+\n!!!!\n");
    auto move = basecall->GetDataSet(expected[2]);
    EXPECT_EQ(move->name, "Move");
    // The caller sizes the buffer from the data set's own format before reading; here that makes
    // six bytes.
    std::vector<uint8_t> moves(move->format.count);
    skua::data_wrappers::DataView view(moves);
    move->GetData(view);
    EXPECT_EQ(moves, (std::vector<uint8_t>{1, 0, 1, 1, 0, 1}));

    // A data set named Fastq exists, but at BaseCalled_template/Fastq; the right name with the
    // wrong path does not find it.
    ExpectThrowsWith(
        [&] {
            basecall->GetDataSet(NamedPath{"Fastq", "Fastq"});
        },
        "Specified data set not found in analysis data.");
    ExpectThrowsWith([&] { read->GetAnalysisData(Entry("Basecall_1D_001")); },
                     "Specified analysis not found in read data.");
    // A view of another format is refused.
    std::vector<int32_t> wrong(6);
    // Six elements match the data set's count, so the element type, int32_t against uint8_t, is
    // what gets refused.
    skua::data_wrappers::DataView wrong_view(wrong);
    ExpectThrowsWith([&] { move->GetData(wrong_view); }, "Data to be read does not match format of dataset.");
}

TEST(Fast5Analysis, SummaryStatusTextsOfBothLayouts) {
    ReadSource multi(Fixture("multi_read.fast5"), 1);
    auto read = multi.GetRead("c3-read");
    // A fixed-length status text, summary groups, and a data set kept inside
    // "Summary".
    auto segmentation = read->GetAnalysisData(Entry("Segmentation_000"));
    EXPECT_EQ(segmentation->summary.status, 6);
    const auto& group = segmentation->summary.groups.at("segmentation");
    EXPECT_EQ(As<int>(group, "first_sample_template"), 12);
    EXPECT_EQ(As<unsigned int>(group, "duration_template"), 400u);
    // Data set paths are relative to the analysis group, which is why the Summary prefix stays in
    // the path.
    EXPECT_EQ(segmentation->data_sets, (std::vector<NamedPath>{{"dump", "Summary/dump"}}));

    auto unknown_text = read->GetAnalysisData(Entry("Basecall_1D_900x"));
    EXPECT_EQ(unknown_text->summary.status, 0);  // "Done" names no status
    auto no_summary = read->GetAnalysisData(Entry("Basecall_1D2_000"));
    EXPECT_FALSE(no_summary->summary.IsSet());

    ReadSource single(Fixture("single_read.fast5"), 1);
    auto legacy = single.GetRead("single-0001");
    ASSERT_EQ(legacy->GetAnalysisList(), std::vector<NamedPath>{Entry("Basecall_1D_000")});
    auto legacy_basecall = legacy->GetAnalysisData(Entry("Basecall_1D_000"));
    EXPECT_EQ(legacy_basecall->summary.status, 9);  // "Unknown error"
    // A fixed-length text data set.
    EXPECT_EQ(ReadText(*legacy_basecall, "BaseCalled_template/Fastq"), "@single\nAC\n+\n!!\n");

    ReadSource bad(Fixture("multi_read_bad.fast5"), 1);
    auto bad_read = bad.GetRead("no_return_status");
    // The expected text is that of the standard map lookup, so a key that is not found reaches the
    // caller without a message of its own.
    ExpectThrowsWith([&] { bad_read->GetAnalysisData(Entry("Basecall_1D_000")); }, "map::at");
}

TEST(Fast5Analysis, DataSetsAndAnalysesOutlivingTheirOwnersRefuse) {
    ReadSource source(Fixture("multi_read.fast5"), 1);
    std::shared_ptr<DataAPI::DataSet> data_set;
    std::shared_ptr<DataAPI::AnalysisData> analysis;
    {
        // read is released at the end of this block while source stays open, so the refusals below
        // come from the lost owner and not from a closed file.
        auto read = source.GetRead("c3-read");
        analysis = read->GetAnalysisData(Entry("Basecall_1D_000"));
        data_set = analysis->GetDataSet(NamedPath{"X", "X"});
    }
    std::vector<double> values(2);
    skua::data_wrappers::DataView view(values);
    // The data set's direct owner, analysis, is still held here; losing the read further up is
    // enough to make it refuse.
    ExpectThrowsWith([&] { data_set->GetData(view); },
                     "Fast5 object used after its file or owner was closed.");
    ExpectThrowsWith(
        [&] {
            analysis->GetDataSet(NamedPath{"X", "X"});
        },
        "Fast5 object used after its file or owner was closed.");
    // Releasing them afterwards must not touch the freed groups (checked
    // under the sanitizers).
    data_set.reset();
    analysis.reset();
}

}  // namespace
