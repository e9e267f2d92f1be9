/*
 * Tests reading and writing of raw read files: a 24-byte header of little-endian words, then
 * 16-bit samples, then metadata as JSON. Reading is tried on a fixture and on byte images that Brf
 * builds and single cases break. The constructor checks the header, while JSON errors surface
 * later, in ReadMetaData. Writing has a fixed order, metadata before samples, because the duration
 * in the metadata sets how many samples must follow. Each refusal is compared by its full text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "data_api/TestFiles.h"
#include "data_api/raw/RawReadFile.h"

namespace {

using DataAPI::AttributeGroups;
using DataAPI::SimpleRaw::RawReadFile;
using DataApiTest::FixturePath;
using DataApiTest::ReadFileBytes;
using DataApiTest::TempDir;
using DataApiTest::WriteFileBytes;

// Catches std::runtime_error and what derives from it. A std::out_of_range is a logic_error and
// would pass through, which is why the missing duration further down uses EXPECT_THROW instead.
void ExpectThrowsWith(const std::function<void()>& action, const std::string& text) {
    try {
        action();
        FAIL() << "expected: " << text;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), text);
    }
}

// Stores the word lowest byte first whatever the machine's own order: 258 (0x102) becomes 02 01 00
// 00. It overwrites and does not grow the string, so at + 4 must lie within it.
void PutWord(std::string& bytes, std::size_t at, uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(word >> (8 * i));
    }
}

// A file image with a consistent header, which single cases then break.
std::string Brf(const std::vector<int16_t>& samples, const std::string& metadata) {
    // Header words by offset: 0 holds the size of the whole file, 16 the bytes of samples and 20
    // the bytes of metadata; 8 to 15 stay zero. One sample with the metadata "x" gives 24 + 2 + 1
    // = 27 in the first, 2 in the second and 1 in the third.
    std::string bytes(24, '\0');
    for (int16_t s : samples) {
        // Low byte first as well: 300 (0x12c) becomes 2c 01, and -1 becomes ff ff.
        bytes.push_back(static_cast<char>(s & 0xff));
        bytes.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    bytes += metadata;
    // Filled in last, because the total is known once samples and metadata have been appended.
    PutWord(bytes, 0, static_cast<uint32_t>(bytes.size()));
    PutWord(bytes, 4, 1);
    PutWord(bytes, 16, static_cast<uint32_t>(samples.size() * 2));
    PutWord(bytes, 20, static_cast<uint32_t>(metadata.size()));
    return bytes;
}

// The adjacent literals join into one JSON text. Its duration of 3 agrees with the three samples
// it is paired with in the header test.
const char* const kMetadata =
    R"({"raw_data":{"read_id":"r1","duration":3,"start_time":5,"read_number":1},)"
    R"("channel_id":{"digitisation":8192.0,"offset":0.0,"range":2048.0,"sampling_rate":4000.0},)"
    R"("tracking_id":{"run_id":"run","flow_cell_id":"fc","sample_id":"s"}})";

// The duration is a boost::any so that callers can vary its type as well as its value, even to a
// string. The three groups are those the metadata must have; "context_tags" may be left out.
AttributeGroups MetadataWithDuration(const boost::any& duration) {
    return {{"raw_data", {{"duration", duration}, {"read_id", std::string("r")}}},
            {"channel_id", {{"digitisation", 8192.0}}},
            {"tracking_id", {{"run_id", std::string("run")}}}};
}

TEST(RawReadFile, ReadsAFileWrittenByPython) {
    RawReadFile file(FixturePath("python_read.brf"), RawReadFile::kRead);
    // Includes both ends of the 16-bit range, so a swapped byte order or a lost sign would show.
    EXPECT_EQ(file.ReadRawData(0, 10), (std::vector<int16_t>{100, -1, 0, 32767, -32768, 5, 6, 7, 8, 9}));
    // The last valid range: 9 + 1 = 10, exactly the number of samples held.
    EXPECT_EQ(file.ReadRawData(9, 1), (std::vector<int16_t>{9}));
    const AttributeGroups groups = file.ReadMetaData();
    EXPECT_EQ(groups.size(), 4u);  // the unknown top-level member is dropped
    EXPECT_EQ(boost::any_cast<std::string>(groups.at("raw_data").at("read_id")), "python-read-0001");
    // Integers in the JSON come back as long and numbers with a fraction as double, whatever type
    // the writer used.
    EXPECT_EQ(boost::any_cast<long>(groups.at("raw_data").at("duration")), 10);
    EXPECT_EQ(boost::any_cast<double>(groups.at("raw_data").at("median_before")), 212.5);
    EXPECT_EQ(boost::any_cast<double>(groups.at("channel_id").at("digitisation")), 8192.0);
    EXPECT_EQ(boost::any_cast<std::string>(groups.at("context_tags").at("experiment_type")), "genomic_dna");
    // A count of 0 is refused even at a valid start. 1 + 10 reaches one sample too far, and
    // 0xffffffff + 2 would wrap to 1 in 32 bits and look valid, so the range check must not wrap.
    for (auto [start, count] :
         {std::pair{10u, 0u}, std::pair{0u, 0u}, std::pair{1u, 10u}, std::pair{0xffffffffu, 2u}}) {
        // The names are captured again by value because a C++17 lambda cannot capture structured
        // bindings directly.
        ExpectThrowsWith([&, start = start, count = count] { file.ReadRawData(start, count); },
                         "Cannot read " + std::to_string(count) + " samples from sample " +
                             std::to_string(start) + " of " + FixturePath("python_read.brf") +
                             ": it holds 10 samples.");
    }
    ExpectThrowsWith([&] { file.WriteMetaData({}); },
                     "Cannot write meta data. Object is not open for writing.");
    ExpectThrowsWith([&] { file.WriteRawData({}); },
                     "Cannot write raw data. Object is not open for writing.");
}

TEST(RawReadFile, HeaderChecksInOrder) {
    TempDir dir;
    const std::string path = dir.File("bad.brf");
    // The consistent starting point. Each case changes a copy, so a break in one case does not
    // carry over to the next.
    const std::string good = Brf({1, 2, 3}, kMetadata);
    struct Case {
        std::string name;
        std::function<std::string()> bytes;
        std::string message;
    };
    const std::string corrupt = "File " + path + " appears to be corrupt. ";
    const std::vector<Case> cases = {
        {"23 bytes", [&] { return good.substr(0, 23); }, "File " + path + " is not a valid raw read file."},
        {"size field one too big",
         [&] {
             // The actual length is unchanged, so the field now claims one byte more than the file
             // has.
             std::string b = good;
             PutWord(b, 0, static_cast<uint32_t>(b.size() + 1));
             return b;
         },
         corrupt + "Bad file-size field."},
        {"truncated", [&] { return good.substr(0, good.size() - 1); }, corrupt + "Bad file-size field."},
        {"odd data size although sizes add up",
         [&] {
             // The metadata size is adjusted so that 24 + 3 + the rest is still the file size.
             // That leaves the odd byte count, which cannot be whole 16-bit samples, as the one
             // thing wrong.
             std::string b = good;
             PutWord(b, 16, 3);
             PutWord(b, 20, static_cast<uint32_t>(b.size() - 24 - 3));
             return b;
         },
         corrupt + "Bad data-size field."},
        {"zero data size",
         [&] {
             // The sizes no longer add up either, but the data-size message is expected, so this
             // field is judged before the sum.
             std::string b = good;
             PutWord(b, 16, 0);
             return b;
         },
         corrupt + "Bad data-size field."},
        {"zero meta size",
         [&] {
             // The same for the metadata size: zero is reported as such, ahead of the mismatch it
             // causes in the sum.
             std::string b = good;
             PutWord(b, 20, 0);
             return b;
         },
         corrupt + "Bad meta-size field."},
        {"oversized fields",
         [&] {
             // Even and not zero, so it passes the check of the field itself and is caught by the
             // sum.
             std::string b = good;
             PutWord(b, 16, 0x7ffffff0);
             return b;
         },
         corrupt + "File size does not match internal fields."},
        {"sizes that add up only modulo 2^32",
         [&] {
             // The two fields add up to 2^32 plus the right amount. In 32 bits the 2^32 is lost
             // and the sum seems to fit, so the reader has to add them in a wider type.
             std::string b = good;
             PutWord(b, 16, 0x80000000u);
             PutWord(b, 20, static_cast<uint32_t>(b.size() - 24 + 0x80000000u));
             return b;
         },
         corrupt + "File size does not match internal fields."},
        {"padded",
         [&] {
             // The file-size field is updated to count the padding and passes, but header, samples
             // and metadata together end two bytes short of the file.
             std::string b = good + "xx";
             PutWord(b, 0, static_cast<uint32_t>(b.size()));
             return b;
         },
         corrupt + "File size does not match internal fields."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses the one path, since the expected messages were built with that name.
        WriteFileBytes(path, c.bytes());
        ExpectThrowsWith([&] { RawReadFile file(path, RawReadFile::kRead); }, c.message);
    }
    // A file that cannot be found gives the same text as one shorter than the header.
    const std::string missing = dir.File("missing.brf");
    ExpectThrowsWith([&] { RawReadFile file(missing, RawReadFile::kRead); },
                     "File " + missing + " is not a valid raw read file.");
    // A folder has no file length either.
    ExpectThrowsWith([&] { RawReadFile file(dir.File(""), RawReadFile::kRead); },
                     "File " + dir.File("") + " is not a valid raw read file.");
}

TEST(RawReadFile, MetadataErrors) {
    TempDir dir;
    const std::string path = dir.File("meta.brf");
    const std::string invalid = "Invalid attribute type found in json encoded metadata.";
    struct Case {
        std::string json;
        std::string message;
    };
    // Supplies the two other required groups in good form, so that "raw_data" is what the refusal
    // is about.
    const std::string groups = R"("channel_id":{},"tracking_id":{})";
    // The offset is where parsing stops: "not" begins like null and fails at its second letter,
    // offset 1. In the third case the object fills offsets 0 to 14 and a space may follow, so the
    // stray "t" is at 16. The 200000 brackets are all read before the input ends.
    // 18446744073709551615 is refused because it fits 64 bits unsigned but not long.
    const std::vector<Case> cases = {
        // Text that is not json says so, with where it stops being json.
        {"x", "Meta data is not valid json (error at offset 0)."},
        {"not json at all", "Meta data is not valid json (error at offset 1)."},
        {R"({"raw_data":{}} trailing)", "Meta data is not valid json (error at offset 16)."},
        {R"({"raw_data":{}})", "Meta data is missing 'channel_id' field."},
        {R"({"raw_data":{},"channel_id":{}})", "Meta data is missing 'tracking_id' field."},
        {R"({"raw_data":{"a":true},)" + groups + "}", invalid},
        {R"({"raw_data":{"a":null},)" + groups + "}", invalid},
        {R"({"raw_data":{"a":[1]},)" + groups + "}", invalid},
        {R"({"raw_data":{"a":{}},)" + groups + "}", invalid},
        {R"({"raw_data":{"a":18446744073709551615},)" + groups + "}", invalid},
        // Not objects where objects belong: refused, never searched.
        {"[1,2]", "Meta data is not a json object."},
        {"5", "Meta data is not a json object."},
        {R"({"raw_data":[1],)" + groups + "}", "Meta data field 'raw_data' is not a json object."},
        {R"({"raw_data":{},"channel_id":{},"tracking_id":"x"})",
         "Meta data field 'tracking_id' is not a json object."},
        // Deep nesting is refused without exhausting the stack.
        {std::string(200000, '['), "Meta data is not valid json (error at offset 200000)."},
    };
    for (const Case& c : cases) {
        // Cut short because one of the texts is 200000 characters long.
        SCOPED_TRACE(c.json.substr(0, 60));
        WriteFileBytes(path, Brf({1}, c.json));
        // Has to succeed: the header from Brf is sound, so opening says nothing about the JSON and
        // the error belongs to ReadMetaData alone.
        RawReadFile file(path, RawReadFile::kRead);
        ExpectThrowsWith([&] { file.ReadMetaData(); }, c.message);
    }
}

TEST(RawReadFile, NumberKindsAndTrailingNulBytes) {
    TempDir dir;
    const std::string path = dir.File("kinds.brf");
    // How a number is written decides its type: 5 is a long, while 5.0 and 5e0 are doubles. An
    // integer too big for 64 bits, like the one under "huge", turns into a double instead of being
    // refused. Of two members with the same name the later one wins.
    const std::string json =
        R"({"raw_data":{"i":5,"r":5.0,"e":5e0,"big":-9223372036854775808,"huge":99999999999999999999,"dup":1,"dup":"two"},)"
        R"("channel_id":{},"tracking_id":{}})";
    // Brf counts the three NUL bytes in the metadata size, so the header stays consistent and the
    // reader has to accept them after the JSON. They are built by count because a literal would
    // end at its first NUL.
    WriteFileBytes(path, Brf({1}, json + std::string(3, '\0')));
    RawReadFile file(path, RawReadFile::kRead);
    const DataAPI::AttributeMap raw = file.ReadMetaData().at("raw_data");
    EXPECT_EQ(boost::any_cast<long>(raw.at("i")), 5);
    EXPECT_EQ(boost::any_cast<double>(raw.at("r")), 5.0);
    EXPECT_EQ(boost::any_cast<double>(raw.at("e")), 5.0);
    EXPECT_EQ(boost::any_cast<long>(raw.at("big")), INT64_MIN);
    EXPECT_EQ(boost::any_cast<double>(raw.at("huge")), 1e20);
    EXPECT_EQ(boost::any_cast<std::string>(raw.at("dup")), "two");
}

TEST(RawReadFile, WriteThenReadRoundTrip) {
    TempDir dir;
    const std::string path = dir.File("round.brf");
    // An unsigned short serves as duration as well as the int and long used elsewhere: integer
    // types are converted, not matched exactly.
    AttributeGroups groups = MetadataWithDuration(static_cast<unsigned short>(3));
    groups["raw_data"]["float"] = 0.5f;
    groups["raw_data"]["integral_double"] = 8192.0;
    groups["raw_data"]["u64"] = 18446744073709551615UL;
    // A quote, a line break and a control character, which JSON must escape and the reader must
    // turn back.
    groups["tracking_id"]["quoted"] = std::string("a \"b\"\n\x01");
    groups["context_tags"]["tag"] = std::string("t");
    // A group under an unknown name is left out without an error.
    groups["not_written"]["x"] = 1;
    {
        RawReadFile file(path, RawReadFile::kCreate);
        ExpectThrowsWith(
            [&] {
                // Three samples would be the right number, but until the metadata is written there
                // is no duration to hold them against.
                file.WriteRawData({1, 2, 3});
            },
            "Cannot write raw data. Meta data must be written first.");
        ExpectThrowsWith([&] { file.ReadMetaData(); },
                         "Cannot read meta data. Object is not open for reading.");
        ExpectThrowsWith([&] { file.ReadRawData(0, 1); },
                         "Cannot read raw data. Object is not open for reading.");
        file.WriteMetaData(groups);
        // Metadata can be written once per file object. The samples start at a fixed place and
        // have a fixed size, so they can be written again below.
        ExpectThrowsWith([&] { file.WriteMetaData(groups); },
                         "Cannot write meta data. Meta data is already written.");
        ExpectThrowsWith(
            [&] {
                // Two samples against a duration of 3. The refusal leaves the object usable, as
                // the next call shows.
                file.WriteRawData({1, 2});
            },
            "Raw data size 2 does not match size 3 specified in meta data.");
        file.WriteRawData({9, 9, 9});
        file.WriteRawData({-1, 0, 32767});  // overwrites in place
    }
    const std::string bytes = ReadFileBytes(path);
    // The metadata starts after the 24-byte header and 3 samples of 2 bytes: 24 + 6 = 30.
    const std::string json = bytes.substr(30);
    // The ".0" has to be written: a bare 8192 would be read back as long, and the any_cast to
    // double below would throw.
    EXPECT_NE(json.find(R"("integral_double":8192.0)"), std::string::npos) << json;
    EXPECT_EQ(json.find("not_written"), std::string::npos);
    // The search finds the opening quote of the text, and two further on is its space. The first
    // space of the whole JSON must be that one, so none was put in as layout before it.
    EXPECT_EQ(json.find(' '), json.find("\"a ") + 2) << "compact writer: the one space is inside the text";

    RawReadFile file(path, RawReadFile::kRead);
    EXPECT_EQ(file.ReadRawData(0, 3), (std::vector<int16_t>{-1, 0, 32767}));
    const AttributeGroups back = file.ReadMetaData();
    // raw_data, channel_id, tracking_id and context_tags; "not_written" is missing.
    EXPECT_EQ(back.size(), 4u);
    EXPECT_EQ(boost::any_cast<long>(back.at("raw_data").at("duration")), 3);
    // A float widens to double on the way through JSON; 0.5 is exact in both, so plain equality
    // holds.
    EXPECT_EQ(boost::any_cast<double>(back.at("raw_data").at("float")), 0.5);
    EXPECT_EQ(boost::any_cast<double>(back.at("raw_data").at("integral_double")), 8192.0);
    // The largest unsigned value returns as the long with the same 64 bits, -1. Callers must not
    // expect values above INT64_MAX to survive the round trip.
    EXPECT_EQ(boost::any_cast<long>(back.at("raw_data").at("u64")), -1);
    EXPECT_EQ(boost::any_cast<std::string>(back.at("tracking_id").at("quoted")), "a \"b\"\n\x01");
    EXPECT_EQ(boost::any_cast<std::string>(back.at("context_tags").at("tag")), "t");
}

TEST(RawReadFile, WriteRefusals) {
    TempDir dir;
    const std::string path = dir.File("w.brf");
    // The refusal must leave no file behind, or the kCreateNew on the next line would find one and
    // throw.
    ExpectThrowsWith([&] { RawReadFile file(path, 3); }, "Unrecognized open mode.");
    { RawReadFile created(path, RawReadFile::kCreateNew); }
    // The file created above is empty and already closed; its mere existence is enough for the
    // refusal.
    ExpectThrowsWith([&] { RawReadFile file(path, RawReadFile::kCreateNew); },
                     "File " + path + " already exists.");
    // A dangling link is an existing entry too: never followed to create its target.
    const std::string link = dir.File("link.brf");
    std::filesystem::create_symlink(dir.File("target.brf"), link);
    ExpectThrowsWith([&] { RawReadFile file(link, RawReadFile::kCreateNew); },
                     "File " + link + " already exists.");
    EXPECT_FALSE(std::filesystem::exists(dir.File("target.brf")));
    ExpectThrowsWith([&] { RawReadFile file(dir.File("no/such/dir.brf"), RawReadFile::kCreate); },
                     "Could not open file " + dir.File("no/such/dir.brf") + " for writing.");

    // kCreate accepts the existing file that kCreateNew refused. This one object then takes all
    // the refused calls below.
    RawReadFile file(path, RawReadFile::kCreate);
    ExpectThrowsWith(
        [&] {
            // "raw_data" has no duration either, but the missing group is reported first.
            file.WriteMetaData({{"raw_data", {}}, {"channel_id", {}}});
        },
        "Meta data is missing 'tracking_id' field.");
    // A string is not parsed as a number, even where its text is one.
    ExpectThrowsWith([&] { file.WriteMetaData(MetadataWithDuration(std::string("3"))); },
                     "Unsupported numeric type for generic conversion.");
    ExpectThrowsWith([&] { file.WriteMetaData(MetadataWithDuration(-1L)); },
                     "Invalid duration -1 in meta data.");
    // Above 2147483647, the largest signed 32-bit value. At two bytes each, that many samples
    // would take 6000000000 bytes, more than the header's 32-bit size words can state.
    ExpectThrowsWith([&] { file.WriteMetaData(MetadataWithDuration(3000000000L)); },
                     "Invalid duration 3000000000 in meta data.");
    // JSON has no way to write NaN, so the value is refused by name. The duration of 1 is valid,
    // which leaves the offset as the one fault.
    AttributeGroups nan = MetadataWithDuration(1);
    nan["channel_id"]["offset"] = std::numeric_limits<double>::quiet_NaN();
    ExpectThrowsWith([&] { file.WriteMetaData(nan); },
                     "Cannot write non-finite value of attribute 'offset' in json encoded metadata.");
    AttributeGroups no_duration = MetadataWithDuration(1);
    no_duration["raw_data"].erase("duration");
    // A missing duration gives std::out_of_range, the type std::map::at throws, and not a
    // runtime_error with a text of its own.
    EXPECT_THROW(file.WriteMetaData(no_duration), std::out_of_range);
    // Nothing was written by the refused calls, so a good call still works.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // Shows that the refused calls did not count as written; otherwise this would throw that the
    // metadata is already there.
    file.WriteMetaData(MetadataWithDuration(2));
}

}  // namespace
