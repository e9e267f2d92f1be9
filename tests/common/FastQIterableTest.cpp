#include "common/FastQIterable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "tests/GzipText.h"
#include "tests/common/CapturedLog.h"

using Common::FastQIterable;
using ::testing::HasSubstr;

namespace {

// Reads every record; a bounded loop so that a reader that never ends fails
// the test instead of hanging it.
// `failed` tells whether the iteration ended on an error.
std::vector<std::string> ReadAll(std::istream& stream, bool* failed = nullptr) {
    std::vector<std::string> headers;
    FastQIterable it(&stream);
    int steps = 0;
    for (it.Begin(); !it.AtEnd() && steps < 10000; it.Increment(), ++steps) {
        headers.push_back(it.current.header + "|" + it.current.sequence + "|" + it.current.qstring);
    }
    EXPECT_EQ(it.state, FastQIterable::End) << "iteration did not end";
    EXPECT_EQ(it.Failed(), !it.ErrorText().empty());
    if (failed != nullptr) {
        *failed = it.Failed();
    }
    return headers;
}

std::vector<std::string> ReadText(const std::string& text, bool* failed = nullptr) {
    std::istringstream stream(text);
    return ReadAll(stream, failed);
}

using quarro_test::Gzip;

std::vector<std::string> ReadGzip(const std::string& compressed, bool* failed = nullptr) {
    std::istringstream raw(compressed);
    boost::iostreams::filtering_istream stream;
    stream.push(boost::iostreams::gzip_decompressor());
    stream.push(raw);
    return ReadAll(stream, failed);
}

const std::string kTwoRecords = "@r1 runid=a\nACGT\n+\n!!!!\n@r2\nNNA\n+r2\n#$%";

TEST(FastQIterable, PlainAndGzipInputWithoutFinalNewline) {
    const std::vector<std::string> expected = {"@r1 runid=a|ACGT|!!!!", "@r2|NNA|#$%"};
    bool failed = true;
    EXPECT_EQ(ReadText(kTwoRecords, &failed), expected);
    EXPECT_FALSE(failed);
    EXPECT_EQ(ReadText(kTwoRecords + "\n\n", &failed), expected);
    EXPECT_FALSE(failed) << "a blank line at the end is no record";
    EXPECT_EQ(ReadGzip(Gzip(kTwoRecords)), expected);
    EXPECT_EQ(ReadGzip(Gzip(kTwoRecords + "\n")), expected);
}

TEST(FastQIterable, CarriageReturnsAreDropped) {
    EXPECT_EQ(ReadText("@r1\r\nACGT\r\n+\r\n!!!!\r\n"), std::vector<std::string>{"@r1|ACGT|!!!!"});
}

TEST(FastQIterable, EmptyInputYieldsNoRecord) {
    std::istringstream stream("");
    FastQIterable it(&stream);
    it.Begin();
    EXPECT_EQ(it.state, FastQIterable::End);
}

TEST(FastQIterable, BeginTwiceThrows) {
    std::istringstream stream(kTwoRecords);
    FastQIterable it(&stream);
    it.Begin();
    try {
        it.Begin();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot start FastQ iteration twice");
    }
}

TEST(FastQIterable, InvalidRecordEndsIterationWithWarningAndPosition) {
    quarro_test::CapturedLog log;
    EXPECT_EQ(ReadText("@r1\nACGT\n+\n!!!!\n@r2\nACXT\n+\n!!!!\n@r3\nA\n+\n!\n"),
              std::vector<std::string>{"@r1|ACGT|!!!!"});
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("warning: Caught exception, so setting END flag. Sequence contained "
                                "an unexpected character 'X' at position 2"));
    EXPECT_THAT(text, HasSubstr("error: Invalid fastq record starting at line 5: "));
}

TEST(FastQIterable, IncompleteOrShiftedRecordsAreNotHandedOutAndFail) {
    const std::vector<std::string> first = {"@r1|ACGT|!!!!"};
    for (const std::string tail : {"@r2\nACGT\n",         // ends mid-record
                                   "@r2\nACGT\n+",        // no quality line
                                   "\n@r2\nAC\n+\n!!\n",  // blank line shifts
                                   "@r2", "@r2\n"}) {     // title line alone
        SCOPED_TRACE(tail);
        bool failed = false;
        EXPECT_EQ(ReadText("@r1\nACGT\n+\n!!!!\n" + tail, &failed), first);
        EXPECT_TRUE(failed);
    }
}

// A stream buffer that hands out some text and then fails like a broken
// disk or decompressor: the stream sets badbit but never reaches its end.
class FailingBuffer : public std::streambuf {
public:
    explicit FailingBuffer(std::string text) : text_(std::move(text)) {
        setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

protected:
    int_type underflow() override { throw std::runtime_error("read error"); }

private:
    std::string text_;
};

TEST(FastQIterable, FailingStreamEndsInsteadOfSpinning) {
    quarro_test::CapturedLog log;
    FailingBuffer buffer("@r1\nACGT\n+\n!!!!\n@r2\nAC");
    std::istream stream(&buffer);
    bool failed = false;
    EXPECT_EQ(ReadAll(stream, &failed), std::vector<std::string>{"@r1|ACGT|!!!!"});
    EXPECT_TRUE(failed);
    EXPECT_THAT(log.Text(), HasSubstr("warning: Caught exception, so setting END flag."));

    std::ifstream missing("/nonexistent-dir/none.fastq");
    EXPECT_TRUE(ReadAll(missing, &failed).empty());
    EXPECT_TRUE(failed);

    FastQIterable noStream(nullptr);
    noStream.Begin();
    EXPECT_EQ(noStream.state, FastQIterable::End);
}

TEST(FastQIterable, CorruptGzipEnds) {
    std::string records;
    for (int i = 0; i < 200; ++i) {
        records += "@read" + std::to_string(i) + "\nACGTACGTAC\n+\n!!!!!!!!!!\n";
    }
    const std::string good = Gzip(records);
    ASSERT_EQ(ReadGzip(good).size(), 200u);

    std::string corrupt = good;
    for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i) {
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    }
    bool failed = false;
    EXPECT_LT(ReadGzip(corrupt, &failed).size(), 200u);
    EXPECT_TRUE(failed);
    EXPECT_LT(ReadGzip(good.substr(0, good.size() / 2), &failed).size(), 200u);
    EXPECT_TRUE(failed) << "a cut gzip stream";
    EXPECT_TRUE(ReadGzip("not gzip at all\n", &failed).empty());
    EXPECT_TRUE(failed);
}

}  // namespace
