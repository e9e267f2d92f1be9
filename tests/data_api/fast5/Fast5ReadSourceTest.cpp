/*
 * Exercises ReadSource on multi-read and single-read fast5 fixtures: listing ids, opening reads,
 * fetching signal windows and closing. In a multi-read file GetRead looks up and checks one read
 * group at a time, so a bad read fails alone and the file still opens. A single-read file is
 * checked when the source is constructed, and its one read is shared by the callers. The two kinds
 * also differ after Close(): reads of a multi-read file refuse further use, while the single read
 * keeps its own file open.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "data_api/fast5/Fast5TestSupport.h"
#include "data_api/fast5/LegacyReadData.h"
#include "data_api/fast5/ReadSource.h"

namespace {

using DataAPI::Fast5::ReadSource;
using Fast5Test::As;
using Fast5Test::ExpectThrowsWith;
using Fast5Test::Fixture;

// What the fixture generator writes as the signal of a read.
std::vector<int16_t> FixtureSignal(int n, int seed) {
    std::vector<int16_t> samples;
    for (int i = 0; i < n; ++i) {
        // With seed 1 the step is 8, giving -300, -292, -284 and so on. The remainder keeps values
        // within -300 to 599, which fits int16_t; with seed 0, sample 129 is 903 % 900 - 300 =
        // -297.
        samples.push_back(static_cast<int16_t>((static_cast<long>(i) * (7 + seed)) % 900 - 300));
    }
    return samples;
}

TEST(Fast5ReadSource, MultiReadIdsInNameOrderWithoutOtherGroupsOrDataSets) {
    ReadSource source(Fixture("multi_read.fast5"), 1);
    EXPECT_TRUE(source.is_open);
    EXPECT_TRUE(source.IsMultiRead());
    const std::vector<std::string> expected{"a1-read", "b2-read", "c3-read"};
    // The ids come without the "read_" prefix that the group names in the file carry.
    EXPECT_EQ(source.GetReadIds(), expected);
    EXPECT_EQ(source.GetReadIds(), expected);  // served again, not appended to
}

TEST(Fast5ReadSource, MultiReadMembersAndMetadataFromAnyAttributeWidth) {
    ReadSource source(Fixture("multi_read.fast5"), 1);

    // Read attributes stored as 64-bit signed, 16-bit unsigned, a fixed-length
    // string and a 32-bit float; no "sample_id"; a "context_tags" group.
    auto a1 = source.GetRead("a1-read");
    EXPECT_EQ(a1->read_id, "a1-read");
    EXPECT_EQ(a1->duration, 10u);
    EXPECT_EQ(a1->read_number, 18u);
    EXPECT_EQ(a1->start_time, 5000u);
    EXPECT_DOUBLE_EQ(a1->sampling_rate, 4000.0);
    EXPECT_EQ(a1->run_id, "run-0001");
    EXPECT_EQ(a1->flow_cell_id, "FAB00042");
    // The attribute is absent from this read, so the member holds a fallback text instead of
    // making GetRead fail.
    EXPECT_EQ(a1->sample_id, "unknown");

    std::vector<std::string> groups;
    for (const auto& [name, attributes] : a1->metadata) {
        groups.push_back(name);
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"channel_id", "context_tags", "raw_data", "tracking_id"}));

    const auto& raw = a1->metadata.at("raw_data");
    EXPECT_EQ(raw.size(), 6u);
    EXPECT_EQ(As<std::string>(raw, "read_id"), "a1-read");
    // The type asked for is that of the metadata value in memory, which need not be the width
    // stored in the file.
    EXPECT_EQ(As<unsigned long>(raw, "start_time"), 5000u);
    EXPECT_EQ(As<unsigned int>(raw, "duration"), 10u);
    EXPECT_EQ(As<unsigned int>(raw, "start_mux"), 3u);
    EXPECT_EQ(As<unsigned int>(raw, "read_number"), 18u);
    EXPECT_DOUBLE_EQ(As<double>(raw, "median_before"), 200.25);
    // The channel number is kept as text, unlike the numeric fields above.
    EXPECT_EQ(As<std::string>(a1->metadata.at("channel_id"), "channel_number"), "123");
    EXPECT_EQ(As<std::string>(a1->metadata.at("context_tags"), "experiment_kit"), "genomic_dna");

    auto c3 = source.GetRead("c3-read");
    EXPECT_EQ(c3->read_number, 17u);
    // This value is above 4294967295, so a start time squeezed through 32 bits would come out
    // wrong.
    EXPECT_EQ(c3->start_time, 123456789012u);
    EXPECT_EQ(c3->sample_id, "sample-one");
    EXPECT_EQ(c3->metadata.count("context_tags"), 0u);
}

TEST(Fast5ReadSource, RawSignalOfEveryStorageLayoutAndItsScaling) {
    ReadSource source(Fixture("multi_read.fast5"), 1);
    EXPECT_EQ(source.GetRead("a1-read")->GetRawData(0, 0), FixtureSignal(10, 1));    // contiguous
    // 30 samples in chunks of 7 fill four chunks and leave 2 samples in a fifth, so a partly used
    // last chunk is covered too.
    EXPECT_EQ(source.GetRead("b2-read")->GetRawData(0, 0), FixtureSignal(30, 0));    // chunks of 7
    EXPECT_EQ(source.GetRead("c3-read")->GetRawData(0, 0), FixtureSignal(2500, 0));  // gzip

    auto read = source.GetRead("a1-read");
    const auto samples = read->GetRawData(0, 0);
    // The window starts at sample 2, so scaled[i] belongs to samples[i + 2].
    const auto scaled = read->GetScaledRawData(2, 3);
    ASSERT_EQ(scaled.size(), 3u);
    for (std::size_t i = 0; i < scaled.size(); ++i) {
        // The offset is added before the factor is applied. For i = 0 the raw sample is 2 * 8 -
        // 300 = -284, and (-284 + 10) * 1400 / 8192 is about -46.83.
        EXPECT_FLOAT_EQ(scaled[i], static_cast<float>((samples[i + 2] + 10.0) * (1400.0 / 8192.0)));
    }
}

TEST(Fast5ReadSource, RawWindowsAreClippedToTheRead) {
    ReadSource source(Fixture("multi_read.fast5"), 1);
    auto read = source.GetRead("a1-read");
    const auto all = FixtureSignal(10, 1);
    struct Case {
        uint32_t start, count;
        std::size_t from, size;
    };
    // {8, 5} runs past the 10 samples and yields 10 - 8 = 2. A start at or beyond the end yields
    // an empty window, not an error; those cases keep from at 0 so that the iterators below stay
    // inside the vector.
    for (const Case c :
         {Case{0, 0, 0, 10}, Case{3, 0, 3, 7}, Case{3, 4, 3, 4}, Case{8, 5, 8, 2}, Case{9, 1, 9, 1},
          Case{10, 1, 0, 0}, Case{12, 0, 0, 0}, Case{5, 0xFFFFFFFFu, 5, 5}}) {
        const auto window = read->GetRawData(c.start, c.count);
        const std::vector<int16_t> expected(all.begin() + c.from, all.begin() + c.from + c.size);
        EXPECT_EQ(window, expected) << c.start << "," << c.count;
    }
}

TEST(Fast5ReadSource, MultiReadLookupAndLifecycleErrors) {
    ReadSource source(Fixture("multi_read.fast5"), 1);
    ExpectThrowsWith([&] { source.GetRead("missing"); },
                     "Read id 'missing' not found in multi-read fast5 file.");
    // "read_zz" is a data set at the root, not a read group.
    ExpectThrowsWith([&] { source.GetRead("zz"); }, "Could not open read group 'read_zz'.");
    // An id with '/' would reach into another group.
    ExpectThrowsWith([&] { source.GetRead("a1-read/Raw"); },
                     "Read id 'a1-read/Raw' not found in multi-read fast5 file.");
    // The duplicate id is reported ahead of the read-only mode; only an unused id, as in the next
    // check, gets as far as the read-only error.
    ExpectThrowsWith([&] { source.CreateRead("a1-read"); },
                     "Cannot create read 'a1-read'. Read id already exists in file.");
    ExpectThrowsWith([&] { source.CreateRead("brand-new"); }, "Cannot create group in read-only mode.");

    // Taken before closing, so that the last use of it below meets a closed file.
    auto read = source.GetRead("b2-read");
    source.Close();
    // A second Close() must be harmless.
    source.Close();
    EXPECT_FALSE(source.is_open);
    // Listing a closed source gives no ids, whereas GetRead and CreateRead throw.
    EXPECT_TRUE(source.GetReadIds().empty());
    ExpectThrowsWith([&] { source.GetRead("a1-read"); }, "Cannot get read from closed file.");
    ExpectThrowsWith([&] { source.CreateRead("x"); }, "Cannot add read to closed file.");
    // A read that outlived its file refuses instead of touching freed groups.
    ExpectThrowsWith([&] { read->GetRawData(0, 0); },
                     "Fast5 object used after its file or owner was closed.");

    const std::string missing = Fixture("no_such_file.fast5");
    ExpectThrowsWith([&] { ReadSource s(missing, 1); },
                     "Could not open file \"" + missing + "\": No such file or directory.");
}

TEST(Fast5ReadSource, InvalidMultiReadsFailWithClearErrors) {
    ReadSource source(Fixture("multi_read_bad.fast5"), 1);
    struct Case {
        const char* id;
        const char* text;
    };
    // These faults are found by GetRead itself, before any signal is asked for. Integer widths may
    // vary, but digitisation must be a 64-bit float: the same value 8192 stored as a 32-bit float
    // is refused.
    for (const Case c : {
             Case{"no_raw", "Fast5 read file is invalid. 'Raw' group not found."},
             Case{"no_channel", "Fast5 read file is invalid. 'channel_id' group not found."},
             Case{"no_tracking", "Fast5 read file is invalid. 'tracking_id' group not found."},
             Case{"id_mismatch",
                  "Fast5 read file is invalid. Read group 'read_id_mismatch' holds the "
                  "read id 'someone_else'."},
             Case{"text_duration",
                  "Meta data field 'raw_data/duration' is not a number: it holds the text \"10\"."},
             Case{"float_digitisation",
                  "Meta data field 'channel_id/digitisation' is not a 64-bit float: it holds the 32-bit "
                  "float 8192."},
         }) {
        ExpectThrowsWith([&] { source.GetRead(c.id); }, c.text);
    }

    // A missing signal does not stop GetRead; the error comes when the samples are requested.
    ExpectThrowsWith([&] { source.GetRead("no_signal")->GetRawData(0, 0); }, "Could not open raw dataset.");
    // A "duration" that disagrees with the stored signal, even a huge one, is
    // refused before anything is allocated.
    for (const char* id : {"bad_length", "huge_duration"}) {
        // This call stands outside the check and so must succeed: the length is compared with the
        // stored signal only when reading.
        auto read = source.GetRead(id);
        // Asking for just 5 samples does not get round the comparison, which concerns the whole
        // data set.
        ExpectThrowsWith([&] { read->GetRawData(0, 5); },
                         "Data to be read does not match format of dataset.");
    }
}

TEST(Fast5ReadSource, SingleReadFileServesItsOneSharedRead) {
    ReadSource source(Fixture("single_read.fast5"), 1);
    EXPECT_FALSE(source.IsMultiRead());
    ASSERT_EQ(source.GetReadIds(), std::vector<std::string>{"single-0001"});
    auto read = source.GetRead("single-0001");
    // This compares pointers: both calls must return the same object, not two equal reads.
    EXPECT_EQ(read, source.GetRead("single-0001"));
    ExpectThrowsWith([&] { source.GetRead("other"); }, "Read id 'other' not found in legacy fast5 file.");
    ExpectThrowsWith([&] { source.CreateRead("other"); }, "Cannot create second read in single-read file.");

    EXPECT_EQ(read->read_number, 17u);
    EXPECT_EQ(read->duration, 1500u);
    EXPECT_EQ(read->sample_id, "single-sample");
    // Every child of "UniqueGlobalKey"; its "raw_data" is replaced by the
    // six read attributes.
    EXPECT_EQ(read->metadata.size(), 4u);
    EXPECT_EQ(read->metadata.at("raw_data").size(), 6u);
    EXPECT_EQ(read->metadata.at("raw_data").count("junk"), 0u);
    EXPECT_EQ(As<std::string>(read->metadata.at("context_tags"), "experiment_type"), "genomic_dna");
    // FileVersion() is reached through the legacy type, so the pointer is cast down; read keeps
    // the ownership.
    auto* legacy = dynamic_cast<DataAPI::Fast5::Legacy::ReadData*>(read.get());
    ASSERT_NE(legacy, nullptr);
    EXPECT_DOUBLE_EQ(legacy->FileVersion(), 1.1);

    // The read owns its file: it stays usable after the source is closed.
    source.Close();
    // Reading after the close covers all 1500 samples, so the signal is fetched through the read's
    // own file and not through the source.
    EXPECT_EQ(read->GetRawData(0, 0), FixtureSignal(1500, 2));
}

TEST(Fast5ReadSource, InvalidSingleReadFilesFailToOpen) {
    struct Case {
        const char* file;
        const char* text;
    };
    for (const Case c : {
             Case{"single_two_reads.fast5",
                  "Fast5 read file is invalid. Read group could not be determined."},
             Case{"single_no_global_key.fast5",
                  "Fast5 read file is invalid. 'UniqueGlobalKey' group not found."},
             Case{"single_no_tracking.fast5",
                  "Fast5 read file is invalid. 'UniqueGlobalKey/tracking_id' group not found."},
             Case{"single_missing_attr.fast5",
                  "Fast5 read file is invalid. Read is missing 'start_mux' metadata."},
             // Its read group is a link into a file that is not there.
             Case{"single_dangling_read.fast5",
                  "Fast5 read file is invalid. Read group could not be determined."},
         }) {
        // Construction alone must throw here; no read is requested, unlike the invalid multi-read
        // cases.
        ExpectThrowsWith([&] { ReadSource source(Fixture(c.file), 1); }, c.text);
    }
}

}  // namespace
