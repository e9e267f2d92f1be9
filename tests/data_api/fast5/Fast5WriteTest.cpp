/*
 * Checks writing fast5 files by creating reads, analyses and signals through ReadSource and then
 * reading them back, mostly through a second ReadSource over the same path. A new read with a
 * signal goes through CreateRead, then SetMetaData, then SetRawData or SetScaledRawData, because
 * the signal is refused until the metadata is present. Where a file is opened again, the writing
 * source lives in an inner block or in WriteNewRead, so it is destroyed before another source or
 * tool opens the path. Expected error texts are compared in full, so rewording a message in the
 * library breaks these tests.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "data_api/fast5/Fast5TestSupport.h"
#include "data_api/fast5/LegacyReadData.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/hdf5/H5Wrapper.h"
#include "data_api/views/DataView.h"

namespace {

using DataAPI::NamedPath;
using DataAPI::Fast5::ReadSource;
using DataApiTest::TempDir;
using Fast5Test::As;
using Fast5Test::ExpectThrowsWith;
using Fast5Test::NewReadMetadata;

// The samples lie between -1000 and 999 and repeat after 2000 entries, since 37 and 2000 share no
// factor: i = 1 gives -963, and i = 55 gives 2035 % 2000 - 1000 = -965. The Python script in
// LayoutSeenByOtherTools recomputes the same formula, so the two must change together.
std::vector<int16_t> Ramp(int n) {
    std::vector<int16_t> samples;
    for (int i = 0; i < n; ++i) {
        samples.push_back(static_cast<int16_t>((i * 37) % 2000 - 1000));
    }
    return samples;
}

// Leaves a finished file behind: `source` is destroyed on return, so the caller can open the path
// again. The id goes into both CreateRead and the metadata, because a multi-read file refuses
// metadata that names another read.
void WriteNewRead(const std::string& path, const std::string& id, const std::vector<int16_t>& samples) {
    ReadSource source(path, 4);
    auto read = source.CreateRead(id);
    EXPECT_EQ(read->read_id, id);
    EXPECT_TRUE(read->metadata.empty());
    // The metadata has to come before the samples, and its duration is taken from the sample count
    // so that the two agree.
    read->SetMetaData(NewReadMetadata(id, static_cast<uint32_t>(samples.size())));
    read->SetRawData(samples);
}

TEST(Fast5Write, NewMultiReadFileReadsBackEqual) {
    TempDir dir;
    const std::string path = dir.File("new.fast5");
    const auto samples = Ramp(2500);
    WriteNewRead(path, "r1", samples);

    ReadSource source(path, 1);
    ASSERT_EQ(source.GetReadIds(), std::vector<std::string>{"r1"});
    auto read = source.GetRead("r1");
    EXPECT_EQ(read->read_id, "r1");
    EXPECT_EQ(read->duration, 2500u);
    EXPECT_EQ(read->read_number, 17u);
    EXPECT_EQ(read->start_time, 777u);
    EXPECT_EQ(read->run_id, "run-new");
    EXPECT_EQ(read->flow_cell_id, "FLOW1");
    EXPECT_EQ(read->sample_id, "sample-new");
    EXPECT_DOUBLE_EQ(read->sampling_rate, 4000.0);
    // `As` uses boost::any_cast, which demands the exact stored type, so this line and the next
    // also check that the channel number comes back as text and start_mux as an unsigned int.
    EXPECT_EQ(As<std::string>(read->metadata.at("channel_id"), "channel_number"), "7");
    EXPECT_EQ(As<unsigned int>(read->metadata.at("raw_data"), "start_mux"), 1u);
    // The arguments 0, 0 ask for the whole signal, here 2500 samples spread over three chunks of
    // at most 1024.
    EXPECT_EQ(read->GetRawData(0, 0), samples);
}

TEST(Fast5Write, LayoutSeenByOtherTools) {
    TempDir dir;
    const std::string path = dir.File("layout.fast5");
    {
        ReadSource source(path, 3);
        // One signal is longer than 1024 samples and one is shorter: 2500 samples are stored in
        // chunks of 1024, while 300 samples get a single chunk of 300. The enclosing block closes
        // the file before outside programs open it.
        for (const auto& [id, n] : {std::pair<std::string, int>{"long", 2500}, {"short", 300}}) {
            auto read = source.CreateRead(id);
            read->SetMetaData(NewReadMetadata(id, n));
            read->SetRawData(Ramp(n));
        }
    }
    if (Fast5Test::HaveH5dump()) {
        // With -p h5dump prints the storage properties, and with -H it leaves out the data, so the
        // dump shows chunking, filter and file type without the samples.
        const std::string dump =
            Fast5Test::CommandOutput("h5dump -p -H -d /read_long/Raw/Signal '" + path + "'");
        EXPECT_NE(dump.find("CHUNKED ( 1024 )"), std::string::npos) << dump;
        EXPECT_NE(dump.find("DEFLATE { LEVEL 1 }"), std::string::npos) << dump;
        EXPECT_NE(dump.find("H5T_STD_I16LE"), std::string::npos) << dump;
    }
    if (!Fast5Test::HavePythonH5py()) {
        // GTEST_SKIP returns from the test, so it stands after the h5dump checks, which do not
        // depend on h5py.
        GTEST_SKIP() << "python3 with h5py not available";
    }
    // A Python error goes to standard error, so it shows up as lines missing from the output
    // compared below. `exp` takes its length from the data set itself, which leaves the printed
    // shape to check the sample count. The `decode()` call needs run_id to come back as bytes.
    const std::string script =
        "import h5py, sys\n"
        "f = h5py.File(sys.argv[1], 'r')\n"
        "for rid in ('long', 'short'):\n"
        "    g = f['read_' + rid]\n"
        "    s = g['Raw/Signal']\n"
        "    exp = [(i * 37) % 2000 - 1000 for i in range(s.shape[0])]\n"
        "    print(rid, s.dtype, s.shape[0], s.chunks[0], s.compression, s.compression_opts,\n"
        "          list(s[:]) == exp, sorted(g.keys()), int(g['Raw'].attrs['duration']),\n"
        "          g['tracking_id'].attrs['run_id'].decode(), float(g['channel_id'].attrs['range']))\n";
    const std::string script_path = dir.File("check.py");
    DataApiTest::WriteFileBytes(script_path, script);
    const std::string output =
        Fast5Test::CommandOutput("/usr/bin/python3 '" + script_path + "' '" + path + "'");
    // 'Raw' leads the sorted names because Python orders capitals before small letters.
    EXPECT_EQ(output,
              "long int16 2500 1024 gzip 1 True ['Raw', 'channel_id', 'tracking_id'] 2500 run-new 1400.0\n"
              "short int16 300 300 gzip 1 True ['Raw', 'channel_id', 'tracking_id'] 300 run-new 1400.0\n");
}

TEST(Fast5Write, AnalysisIndicesCountOnlyExactNames) {
    TempDir dir;
    const std::string path = Fast5Test::CopyFixture(dir, "multi_read.fast5");
    {
        ReadSource source(path, 2);
        // Holds "Basecall_1D_000", "Basecall_1D2_000", a bare "Basecall_1D" and
        // "Basecall_1D_900x": only the first counts.
        auto read = source.GetRead("c3-read");
        // Each call sees the group made by the one before it: 000 is in use, so the results are
        // 001 and then 002.
        EXPECT_EQ(read->AddAnalysisData("Basecall_1D", {})->name, "Basecall_1D_001");
        EXPECT_EQ(read->AddAnalysisData("Basecall_1D", {})->name, "Basecall_1D_002");
        EXPECT_EQ(read->AddAnalysisData("Segmentation", {})->name, "Segmentation_001");
        // Other group names begin with "Basecall_" too, but what follows is not just a three-digit
        // index, so this prefix starts at 000.
        EXPECT_EQ(read->AddAnalysisData("Basecall", {})->name, "Basecall_000");

        // No "Analyses" yet: it is created.
        auto fresh = source.GetRead("a1-read");
        auto analysis = fresh->AddAnalysisData("Basecall_1D", {{"model", std::string("m1")}});
        EXPECT_EQ(analysis->name, "Basecall_1D_000");
        EXPECT_EQ(As<std::string>(analysis->attributes, "model"), "m1");
        EXPECT_FALSE(analysis->summary.IsSet());
        EXPECT_TRUE(analysis->data_sets.empty());
    }
    {
        // Gaps are not reused, and 999 is the last index.
        DataAPI::H5Wrapper::H5File file(path, DataAPI::H5Wrapper::ReadWrite);
        // These groups are made directly through H5File, parent first, to reach high indices
        // without hundreds of AddAnalysisData calls. A multi-read file keeps the read "b2-read"
        // under "read_b2-read".
        ASSERT_NE(file.CreateGroup("read_b2-read/Analyses"), nullptr);
        ASSERT_NE(file.CreateGroup("read_b2-read/Analyses/Basecall_1D_007"), nullptr);
        ASSERT_NE(file.CreateGroup("read_b2-read/Analyses/Segmentation_999"), nullptr);
    }
    ReadSource source(path, 2);
    auto read = source.GetRead("b2-read");
    EXPECT_EQ(read->AddAnalysisData("Basecall_1D", {})->name, "Basecall_1D_008");
    // After 999 the next index would need a fourth digit, so the call throws instead of going back
    // to a free lower number.
    ExpectThrowsWith([&] { read->AddAnalysisData("Segmentation", {}); },
                     "Could not produce valid analysis group index.");
    const auto list = source.GetRead("c3-read")->GetAnalysisList();
    // Four of the nine groups were added above, so the fixture brings five. Names that do not
    // count towards an index are listed all the same.
    EXPECT_EQ(list.size(), 9u);
}

TEST(Fast5Write, SummariesAndDataSetsOfANewAnalysis) {
    TempDir dir;
    const std::string path = dir.File("analysis.fast5");
    {
        ReadSource source(path, 4);
        auto read = source.CreateRead("r1");
        // Analyses need no metadata; the metadata is only there so the read
        // can be loaded again below.
        auto analysis = read->AddAnalysisData("Basecall_1D", {});
        read->SetMetaData(NewReadMetadata("r1", 3));
        read->SetRawData(Ramp(3));
        DataAPI::SummaryData summary;
        summary.status = 12;
        summary.groups["basecall_1d_template"] = {{"mean_qscore", 9.5f}, {"sequence_length", 4L}};
        analysis->SetSummaryData(summary);
        ExpectThrowsWith([&] { analysis->SetSummaryData(summary); },
                         "Cannot set the summary data for an analysis if it is already set.");

        // A DataView refers to the vector's memory, so `moves` has to stay alive as long as
        // `move_view` is used.
        std::vector<uint8_t> moves{1, 1, 0, 1};
        skua::data_wrappers::DataView move_view(moves);
        // The subgroup in this path does not exist yet and is created on the way. The returned
        // object is named after the last part of the path alone.
        auto added = analysis->AddDataSet("BaseCalled_template/Move", move_view, {{"stride", 5}});
        EXPECT_EQ(added->name, "Move");
        ExpectThrowsWith([&] { analysis->AddDataSet("BaseCalled_template/Move", move_view, {}); },
                         "Could not create dataset 'BaseCalled_template/Move'.");
        // Listed only by a new analysis object over the same group.
        ExpectThrowsWith(
            [&] {
                analysis->GetDataSet(NamedPath{"Move", "BaseCalled_template/Move"});
            },
            "Specified data set not found in analysis data.");
        analysis->AddDataSet("Top", move_view, {});

        // Status 0 and no groups writes "Summary" but leaves the summary unset.
        auto other = read->AddAnalysisData("Segmentation", {});
        other->SetSummaryData(DataAPI::SummaryData{});
        EXPECT_FALSE(other->summary.IsSet());
        // The summary is still unset, so the check for one already set lets this second call
        // through. It then fails on creating the group that the first call left in the file, which
        // is why the text differs from the one expected above.
        ExpectThrowsWith([&] { other->SetSummaryData(DataAPI::SummaryData{}); },
                         "Could not create 'Summary' group.");
    }
    // A new source builds its objects from the file, so the checks below see what was stored and
    // not what the writing objects remembered.
    ReadSource source(path, 1);
    auto read = source.GetRead("r1");
    ASSERT_EQ(read->GetAnalysisList().size(), 2u);
    auto analysis = read->GetAnalysisData(NamedPath{"Basecall_1D_000", "Basecall_1D_000"});
    EXPECT_EQ(analysis->summary.status, 9);  // status 12 was written as "Unknown error"
    EXPECT_FLOAT_EQ(As<float>(analysis->summary.groups.at("basecall_1d_template"), "mean_qscore"), 9.5f);
    // Data sets directly in the analysis are listed before those in its subgroups, although "Move"
    // was written first.
    EXPECT_EQ(analysis->data_sets,
              (std::vector<NamedPath>{{"Top", "Top"}, {"Move", "BaseCalled_template/Move"}}));
    auto move = analysis->GetDataSet(NamedPath{"Move", "BaseCalled_template/Move"});
    EXPECT_EQ(As<int>(move->attributes, "stride"), 5);
    auto segmentation = read->GetAnalysisData(NamedPath{"Segmentation_000", "Segmentation_000"});
    EXPECT_EQ(segmentation->summary.status, 0);
}

TEST(Fast5Write, ScaledSignalRoundTrips) {
    TempDir dir;
    ReadSource source(dir.File("scaled.fast5"), 4);
    // An empty `values` means that the loop computes the scaled input from raw samples; otherwise
    // the values are passed as they stand. `expected` holds the raw samples that must end up in
    // the file.
    struct Case {
        double digitisation, range, offset;
        std::vector<float> values;
        std::vector<int16_t> expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // In the first case 1400 / 8192 is exactly 0.1708984375, so sample 100 with offset 10 scales
    // to 18.798828125 and converts back to 100. In the second, -62 scales to (-62 + 6) * 1467.61 /
    // 8192, about -10.03, and comes back slightly above -62, which truncation turns into -61. The
    // third has a factor of 1 and no offset, so 70000 keeps 70000 - 65536 = 4464.
    const std::vector<Case> cases{
        // Samples whose scaled value converts back unchanged.
        {8192, 1400, 10, {}, {-5, 0, 1, 100, 500, 2047}},
        // The factor is rounded to a float and the result truncated.
        {8192, 1467.61, 6, {}, {-61}},
        // Beyond the 16-bit range only the low 16 bits are kept (1e30 as a
        // float is a multiple of 65536); a value that is no number gives 0
        // instead of an undefined conversion.
        {8192, 8192, 0, {70000.0f, -70000.0f, nan, inf, 1e30f}, {4464, -4464, 0, 0, 0}},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::vector<float> values = c.values;
        if (values.empty()) {
            // Scale the raw samples (or -62 for the rounding case) first.
            const std::vector<int16_t> raw = c.range == 1400 ? c.expected : std::vector<int16_t>{-62};
            for (int16_t s : raw) {
                values.push_back(static_cast<float>((s + c.offset) * (c.range / c.digitisation)));
            }
        }
        auto read = source.CreateRead("s" + std::to_string(index++));
        ExpectThrowsWith([&] { read->SetScaledRawData(values); },
                         "Cannot set data for a read until after metadata has been set.");
        // A read without a signal gives an empty vector and no error, which also shows that the
        // refused call stored nothing.
        EXPECT_TRUE(read->GetRawData(0, 0).empty());
        read->SetMetaData(NewReadMetadata(read->read_id, static_cast<uint32_t>(values.size()), c.offset,
                                          c.range, c.digitisation));
        read->SetScaledRawData(values);
        // The first check asks the object that wrote the signal, the second loads the read anew,
        // so both must give the same samples.
        EXPECT_EQ(read->GetRawData(0, 0), c.expected) << c.range;
        EXPECT_EQ(source.GetRead(read->read_id)->GetRawData(0, 0), c.expected) << c.range;
    }
}

TEST(Fast5Write, MetadataAndSignalAreWrittenOnceAndInOrder) {
    TempDir dir;
    ReadSource source(dir.File("order.fast5"), 4);
    auto read = source.CreateRead("r1");
    ExpectThrowsWith(
        [&] {
            read->SetRawData({1, 2});
        },
        "Cannot set data for a read until after metadata has been set.");

    auto long_duration = NewReadMetadata("r2", 2);
    // `duration` has to hold an unsigned int. The same number as a long fails, since
    // boost::any_cast does not convert between number types.
    long_duration["raw_data"]["duration"] = 2L;
    EXPECT_THROW(source.CreateRead("r2")->SetMetaData(long_duration), boost::bad_any_cast);
    auto no_sample = NewReadMetadata("r3", 2);
    no_sample["tracking_id"].erase("sample_id");
    // This is the text libstdc++ gives the exception thrown by std::map::at; another standard
    // library may word it differently.
    ExpectThrowsWith([&] { source.CreateRead("r3")->SetMetaData(no_sample); }, "map::at");

    // The read attributes must name this read, or the file could not be read.
    ExpectThrowsWith([&] { source.CreateRead("r4")->SetMetaData(NewReadMetadata("r5", 2)); },
                     "Cannot set metadata of read 'r4': its 'raw_data' names another read id.");

    read->SetMetaData(NewReadMetadata("r1", 2));
    ExpectThrowsWith([&] { read->SetMetaData(NewReadMetadata("r1", 2)); },
                     "This API does not support modification of data already in a fast5 file.");
    read->SetRawData({1, 2});
    ExpectThrowsWith([&] { read->SetRawData({1, 2}); }, "Raw data cannot be set if it is already present.");
    ExpectThrowsWith([&] { source.CreateRead("r1"); },
                     "Cannot create read 'r1'. Read id already exists in file.");
    // HDF5 separates the parts of a path with '/', so such an id would name a nested group instead
    // of one read.
    ExpectThrowsWith([&] { source.CreateRead("a/b"); },
                     "Cannot create read 'a/b'. Read ids cannot contain '/'.");

    // A loaded read refuses both.
    auto loaded = source.GetRead("r1");
    ExpectThrowsWith([&] { loaded->SetMetaData(NewReadMetadata("r1", 2)); },
                     "This API does not support modification of data already in a fast5 file.");
    ExpectThrowsWith([&] { loaded->SetRawData({1}); }, "Raw data cannot be set if it is already present.");
}

TEST(Fast5Write, ListingAfterCreateRead) {
    TempDir dir;
    const std::string path = dir.File("ids.fast5");
    WriteNewRead(path, "b", Ramp(3));
    ReadSource source(path, 2);
    source.CreateRead("a");  // never listed: the next listing reads the file
    EXPECT_EQ(source.GetReadIds(), (std::vector<std::string>{"a", "b"}));
    // "0" sorts before "a", so finding it last shows that the list already held was extended and
    // not read again.
    source.CreateRead("0");  // after a listing: appended at the end
    EXPECT_EQ(source.GetReadIds(), (std::vector<std::string>{"a", "b", "0"}));
}

TEST(Fast5Write, NewSingleReadFile) {
    TempDir dir;
    const std::string path = dir.File("single.fast5");
    const auto samples = Ramp(1500);
    {
        ReadSource source(path, 3, true);
        EXPECT_TRUE(source.GetReadIds().empty());
        ExpectThrowsWith([&] { source.GetRead("s1"); }, "Read id 's1' not found in legacy fast5 file.");
        auto read = source.CreateRead("s1");
        // The source was opened with 3 but reports 2 once its read has been created.
        EXPECT_EQ(source.Mode(), 2);
        ExpectThrowsWith([&] { source.CreateRead("s2"); }, "Cannot create second read in single-read file.");
        // Unlike in a multi-read file, the metadata may name another id than CreateRead was given.
        // The reopened file lists "new-read", the id from the metadata, and not "s1".
        read->SetMetaData(NewReadMetadata("new-read", 1500));
        read->SetRawData(samples);
        read->AddAnalysisData("Basecall_1D", {});
    }
    if (Fast5Test::HaveH5dump()) {
        const std::string dump = Fast5Test::CommandOutput("h5dump -H '" + path + "'");
        // The group name takes its number from read_number in the metadata, which NewReadMetadata
        // sets to 17.
        EXPECT_NE(dump.find("GROUP \"Read_17\""), std::string::npos) << dump;
        EXPECT_NE(dump.find("GROUP \"UniqueGlobalKey\""), std::string::npos) << dump;
    }
    ReadSource source(path, 1);
    // This source was opened without the third argument, so the single-read layout is recognised
    // from the file itself.
    EXPECT_FALSE(source.IsMultiRead());
    ASSERT_EQ(source.GetReadIds(), std::vector<std::string>{"new-read"});
    auto read = source.GetRead("new-read");
    EXPECT_EQ(read->GetRawData(0, 0), samples);
    EXPECT_EQ(read->sample_id, "sample-new");
    // The cast to a reference throws std::bad_cast if the loaded read is of another type, so this
    // line checks the type as well as the version.
    EXPECT_DOUBLE_EQ(dynamic_cast<DataAPI::Fast5::Legacy::ReadData&>(*read).FileVersion(), 1.0);
    EXPECT_EQ(read->GetAnalysisList(), (std::vector<NamedPath>{{"Basecall_1D_000", "Basecall_1D_000"}}));
}

}  // namespace
