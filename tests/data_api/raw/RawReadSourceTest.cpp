/*
 * Checks the raw read source from both ends: existing files are opened and inspected, and new ones
 * are written through the same interface. The write-then-read tests pass the groups built by
 * ReadMetadata to SetMetaData before giving samples, let the writing objects go out of scope, and
 * open the path again with mode 4. Failures are compared by their complete message through
 * ExpectThrowsWith. FileVariants works below the interface: it takes the bytes of a good file,
 * changes header words or metadata, and rebuilds an image around the unchanged samples.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "common/CapturedLog.h"
#include "data_api/TestFiles.h"
#include "data_api/raw/ReadSource.h"

namespace {

using DataAPI::AttributeGroups;
using DataAPI::SimpleRaw::ReadSource;
using DataApiTest::FixturePath;
using DataApiTest::TempDir;

// Compares the whole message, so any change of wording in the library breaks the callers. An
// exception that is not a std::runtime_error passes through to the test framework, which fails the
// test. FAIL returns from this helper alone, so the calling test carries on with its next step.
void ExpectThrowsWith(const std::function<void()>& action, const std::string& text) {
    try {
        action();
        FAIL() << "expected: " << text;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), text);
    }
}

// The C++ type of each value matters because the map stores boost::any: the channel values are
// doubles, which ChannelValuesMustBeDoubles shows to be required when reading. The read_id set
// here, "written-read", is the one a written file is later looked up by.
AttributeGroups ReadMetadata(long duration, double digitisation, double range, double offset) {
    return {
        {"raw_data",
         {{"read_id", std::string("written-read")},
          {"duration", duration},
          {"start_time", 77UL},
          {"read_number", static_cast<short>(12)}}},
        {"channel_id",
         {{"digitisation", digitisation}, {"range", range}, {"offset", offset}, {"sampling_rate", 4000.0}}},
        {"tracking_id",
         {{"run_id", std::string("run")},
          {"flow_cell_id", std::string("fc")},
          {"sample_id", std::string("s")}}},
    };
}

// Writes a read of `samples` through the source interface.
void WriteRead(const std::string& path, const std::vector<int16_t>& samples, double digitisation = 8192.0,
               double range = 1400.0, double offset = 10.0) {
    // Both objects are local, so they are destroyed on return and callers can open the finished
    // file.
    ReadSource source(path, 2);
    // This id names the read only while it is being created. After reopening, the id comes from
    // the metadata, which is why tests ask for "written-read".
    auto read = source.CreateRead("ignored-id");
    // Metadata has to come first: SetRawData refuses to run without it. The duration is taken from
    // the sample count so that the two agree when the file is opened.
    read->SetMetaData(ReadMetadata(static_cast<long>(samples.size()), digitisation, range, offset));
    read->SetRawData(samples);
}

TEST(RawReadSource, OpensAPythonFileAndListsItsReadId) {
    ReadSource source(FixturePath("python_read.brf"), 4);
    EXPECT_TRUE(source.is_open);
    ASSERT_EQ(source.GetReadIds(), (std::vector<std::string>{"python-read-0001"}));
    auto read = source.GetRead("python-read-0001");
    EXPECT_EQ(read->read_id, "python-read-0001");
    EXPECT_EQ(read->duration, 10u);
    EXPECT_EQ(read->start_time, 123456u);
    EXPECT_EQ(read->read_number, 42u);
    EXPECT_EQ(read->sampling_rate, 4000.0);
    EXPECT_EQ(read->run_id, "run-abc");
    EXPECT_EQ(read->flow_cell_id, "FAB00001");
    EXPECT_EQ(read->sample_id, "sample-x");
    EXPECT_EQ(read->metadata.size(), 4u);
    // The channel number is held as text, unlike the numeric channel values, so the cast has to
    // name std::string.
    EXPECT_EQ(boost::any_cast<std::string>(read->metadata.at("channel_id").at("channel_number")), "17");
    ExpectThrowsWith([&] { source.GetRead("other"); }, "Read id 'other' not found in source.");

    // Analysis data is unsupported, yet listing it gives an empty result instead of throwing. The
    // two calls that would fetch or add such data do throw.
    EXPECT_TRUE(read->GetAnalysisList().empty());
    ExpectThrowsWith(
        [&] {
            read->GetAnalysisData({"a", "a"});
        },
        "GetAnalysisData() method is not supported by this implementation.");
    ExpectThrowsWith([&] { read->AddAnalysisData("a", {}); },
                     "AddAnalysisData() method is not supported by this implementation.");
    // A read loaded from a file already has metadata, and that alone blocks SetMetaData.
    // SetRawData is refused for a different reason, the open mode.
    ExpectThrowsWith([&] { read->SetMetaData(read->metadata); },
                     "This API does not support modification of data already in a raw data file.");
    ExpectThrowsWith([&] { read->SetRawData({1}); },
                     "Cannot write raw data. Object is not open for writing.");

    // Closing twice is allowed. Afterwards the id list is empty, and looking up an id that was
    // there before fails just like an unknown one.
    source.Close();
    source.Close();
    EXPECT_FALSE(source.is_open);
    EXPECT_TRUE(source.GetReadIds().empty());
    ExpectThrowsWith([&] { source.GetRead("python-read-0001"); },
                     "Read id 'python-read-0001' not found in source.");
    // The read owns its file object and outlives the source.
    EXPECT_EQ(read->GetRawData(0, 1), (std::vector<int16_t>{100}));
}

// The constructor itself throws, so the channel types are checked on opening and not when a read
// is requested. An integer is refused even though 8192 would convert to a double exactly.
TEST(RawReadSource, ChannelValuesMustBeDoubles) {
    ExpectThrowsWith(
        [] { ReadSource(FixturePath("integer_digitisation.brf"), 4); },
        "Meta data field 'channel_id/digitisation' is not a 64-bit float: it holds the 64-bit integer 8192.");
}

TEST(RawReadSource, SampleRanges) {
    TempDir dir;
    const std::string path = dir.File("ranges.brf");
    std::vector<int16_t> samples(10);
    for (int16_t i = 0; i < 10; ++i) {
        samples[i] = i;
    }
    WriteRead(path, samples);
    ReadSource source(path, 4);
    auto read = source.GetRead("written-read");
    struct Case {
        uint32_t start, count;
        std::vector<int16_t> want;
    };
    // A count of 0 means everything from start to the end, so {4, 0} yields the last six samples.
    // A count that is too large is clipped: {8, 5} gives two samples. In the last case start plus
    // count would wrap to 8 in 32 bits, and the answer must still be the one sample at 9.
    const Case cases[] = {{0, 0, samples}, {4, 0, {4, 5, 6, 7, 8, 9}}, {8, 5, {8, 9}}, {9, 0xffffffffu, {9}}};
    for (const Case& c : cases) {
        EXPECT_EQ(read->GetRawData(c.start, c.count), c.want) << c.start << "," << c.count;
    }
    // Starts 10 and 25 produce the same message because the start is clamped to the length, 10.
    // The lambda copies the values through init captures since structured bindings cannot be
    // captured directly before C++20.
    for (auto [start, count] : {std::pair{10u, 1u}, std::pair{25u, 3u}}) {
        // Clipped to the empty range past the end, which the file refuses.
        ExpectThrowsWith([&, start = start, count = count] { read->GetRawData(start, count); },
                         "Cannot read 0 samples from sample 10 of " + path + ": it holds 10 samples.");
    }
}

// A good file with one field changed: the version and the reserved words
// are not judged; a "duration" below the samples stored makes the read that
// long (with one warning naming it); above them, 0, or metadata that is not
// JSON, and the file is refused.
TEST(RawReadSource, FileVariants) {
    TempDir dir;
    const std::string good = dir.File("good.brf");
    std::vector<int16_t> samples(10);
    for (int16_t i = 0; i < 10; ++i) {
        samples[i] = static_cast<int16_t>(100 + i);
    }
    WriteRead(good, samples);
    const std::string bytes = DataApiTest::ReadFileBytes(good);
    // The file is laid out as six 32-bit header words (24 bytes), then two bytes per sample, then
    // the metadata. With ten samples the JSON starts at byte 44.
    const std::string meta = bytes.substr(24 + 2 * samples.size());
    using Header = std::array<uint32_t, 6>;
    // Relies on the writer putting no space after the colon. If the text were not found, replace
    // would throw std::out_of_range, so a changed format cannot pass unnoticed.
    auto duration = [&meta](const std::string& value) {
        std::string edited = meta;
        const std::string from = "\"duration\":10";
        edited.replace(edited.find(from), from.size(), "\"duration\":" + value);
        return edited;
    };
    auto declared = [](const std::string& value) {
        return "Raw read file is invalid: its meta data declare " + value +
               " samples ('raw_data/duration'), its data holds 10.";
    };
    struct Case {
        std::string name;
        std::function<void(Header&)> header;
        std::string meta;
        std::size_t length;  // samples of the read
        std::string error;   // empty: the read opens
    };
    // Where no header function is given, the header keeps its words apart from the two sizes
    // recomputed below. The broken JSON text is 14 characters long, so the reported offset 14 is
    // its end, where the parser ran out of input.
    const std::vector<Case> cases = {
        {"version 2", [](Header& h) { h[1] = 2; }, meta, 10, ""},
        {"version 0", [](Header& h) { h[1] = 0; }, meta, 10, ""},
        {"first reserved word set", [](Header& h) { h[2] = 1; }, meta, 10, ""},
        {"second reserved word set", [](Header& h) { h[3] = 0xffffffffu; }, meta, 10, ""},
        {"duration below the samples", {}, duration("7"), 7, ""},
        {"duration of one sample", {}, duration("1"), 1, ""},
        {"duration above the samples", {}, duration("11"), 0, declared("11")},
        {"duration 0", {}, duration("0"), 0, declared("0")},
        {"negative duration", {}, duration("-3"), 0, declared("-3")},
        {"metadata not json", {}, "{\"raw_data\": {", 0, "Meta data is not valid json (error at offset 14)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Header header{};
        std::memcpy(header.data(), bytes.data(), sizeof(header));
        if (c.header) {
            c.header(header);
        }
        // Words 5 and 0 hold the metadata size and the total file size. They are derived again
        // after the case's own edit because new metadata can change the length: "7" in place of
        // "10" makes both one byte smaller. Without this, a case could fail for its sizes and not
        // for the field under test.
        header[5] = static_cast<uint32_t>(c.meta.size());
        header[0] = static_cast<uint32_t>(24 + 2 * samples.size() + c.meta.size());
        std::string image(sizeof(header), '\0');
        std::memcpy(image.data(), header.data(), sizeof(header));
        const std::string path = dir.File("variant.brf");
        DataApiTest::WriteFileBytes(path, image + bytes.substr(24, 2 * samples.size()) + c.meta);
        // Created anew for each case and before the file is opened, so the text compared at the
        // end belongs to this variant alone.
        quarro_test::CapturedLog log;
        if (!c.error.empty()) {
            ExpectThrowsWith([&] { ReadSource source(path, 4); }, c.error);
            continue;
        }
        ReadSource source(path, 4);
        auto read = source.GetRead("written-read");
        EXPECT_EQ(read->duration, c.length);
        EXPECT_EQ(read->GetRawData(0, 0), std::vector<int16_t>(samples.begin(), samples.begin() + c.length));
        EXPECT_EQ(read->GetScaledRawData(0, 0).size(), c.length);
        // Comparing the entire log proves that the warning appears once, although the file is
        // opened and then read twice, raw and scaled.
        const std::string warning = "warning: Read 'written-read' of raw read file " + path + " declares " +
                                    std::to_string(c.length) +
                                    " samples ('raw_data/duration'), its data holds 10: only the first " +
                                    std::to_string(c.length) + " are read.\n";
        EXPECT_EQ(log.Text(), c.length < 10 ? warning : "");
    }
}

TEST(RawReadSource, ScalingBothWays) {
    TempDir dir;
    const std::string path = dir.File("scaled.brf");
    {
        // One raw step is range / digitisation = 2048 / 8192 = 0.25, and the offset is 0. So 1.75
        // becomes 7, while -1.9 gives -7.6, which truncates toward zero to -7. The value 10000
        // would need 40000 and saturates at 32767.
        ReadSource source(path, 1);
        auto read = source.CreateRead("id");
        read->SetMetaData(ReadMetadata(6, 8192.0, 2048.0, 0.0));
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Beyond the 16-bit range the samples saturate; NaN gives 0.
        read->SetScaledRawData({1.75f, -1.9f, 10000.0f, -1e30f, nan, std::numeric_limits<float>::infinity()});
    }
    {
        ReadSource source(path, 4);
        auto read = source.GetRead("written-read");
        EXPECT_EQ(read->GetRawData(0, 0), (std::vector<int16_t>{7, -7, 32767, -32768, 0, 32767}));
    }
    // The reverse direction uses the default calibration: (100 + 10) * 1400 / 8192 = 18.798828125.
    // That value is exact in a float, so plain equality works.
    WriteRead(path + "2", {100});
    ReadSource source(path + "2", 4);
    EXPECT_EQ(source.GetRead("written-read")->GetScaledRawData(0, 0), (std::vector<float>{18.798828125f}));
}

TEST(RawReadSource, WritingLifecycle) {
    TempDir dir;
    const std::string path = dir.File("new.brf");
    // Opening for writing does not touch the disk; the file appears with CreateRead. Until
    // metadata is set, the read carries the requested id, and the source hands out the same object
    // on lookup.
    ReadSource source(path, 2);
    EXPECT_TRUE(source.is_open);
    EXPECT_TRUE(source.GetReadIds().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    auto read = source.CreateRead("requested");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(read->read_id, "requested");
    EXPECT_EQ(source.GetReadIds(), (std::vector<std::string>{"requested"}));
    EXPECT_EQ(source.GetRead("requested"), read);
    ExpectThrowsWith([&] { source.CreateRead("second"); }, "Cannot create second read in single-read file.");
    ExpectThrowsWith([&] { read->SetRawData({1}); },
                     "Cannot write raw data. Meta data must be written first.");

    // Drops one required field to show that validation rejects the map as a whole and names both
    // the group and the missing key.
    AttributeGroups incomplete = ReadMetadata(2, 8192.0, 1400.0, 0.0);
    incomplete["tracking_id"].erase("sample_id");
    ExpectThrowsWith([&] { read->SetMetaData(incomplete); },
                     "Meta data field 'tracking_id' is missing 'sample_id'.");
    // The map was kept although nothing was written, so the read is spent.
    ExpectThrowsWith([&] { read->SetMetaData(ReadMetadata(2, 8192.0, 1400.0, 0.0)); },
                     "This API does not support modification of data already in a raw data file.");

    // After Close the recorded mode refuses to recreate (and truncate) the file.
    source.Close();
    ExpectThrowsWith([&] { source.CreateRead("again"); }, "Unrecognized open mode.");
}

// Unlike a source opened for writing, one opened with mode 4 accepts CreateRead after Close and
// loads the existing file. The two ids then differ: the source lists the requested one, while the
// read reports the one stored in the file.
TEST(RawReadSource, CreateReadAfterCloseOfAReadSourceReloadsTheFile) {
    ReadSource source(FixturePath("python_read.brf"), 4);
    source.Close();
    auto read = source.CreateRead("listed-id");
    EXPECT_EQ(source.GetReadIds(), (std::vector<std::string>{"listed-id"}));
    EXPECT_EQ(read->read_id, "python-read-0001");
    EXPECT_EQ(read->duration, 10u);
}

}  // namespace
