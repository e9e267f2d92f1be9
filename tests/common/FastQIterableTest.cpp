/*
 * Drives the FASTQ reader over plain text, gzip streams and deliberately broken stream buffers.
 * Begin() reads the first record, Increment() the next, and `current` is valid until AtEnd() turns
 * true. The tests keep two outcomes apart: an invalid record is skipped, counted and logged while
 * reading goes on, whereas a stream that breaks ends the iteration with Failed() and an error
 * text. Log output is checked through a capture that must exist before the reading starts.
 */
#include "common/FastQIterable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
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
using ::testing::Not;

namespace {

// Reads every record; a bounded loop so that a reader that never ends fails
// the test instead of hanging it.
// `failed` tells whether the iteration ended on an error.
std::vector<std::string> ReadAll(std::istream& stream, bool* failed = nullptr) {
    // The three fields are joined with '|', so one string comparison covers a whole record.
    std::vector<std::string> headers;
    FastQIterable it(&stream);
    int steps = 0;
    for (it.Begin(); !it.AtEnd() && steps < 10000; it.Increment(), ++steps) {
        headers.push_back(it.current.header + "|" + it.current.sequence + "|" + it.current.qstring);
    }
    // If the loop stopped at the step limit instead, the state is not End and the test fails here.
    EXPECT_EQ(it.state, FastQIterable::End) << "iteration did not end";
    // The flag and the text must agree: an error text exists exactly when the iteration failed.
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
    // Declared before the filtering stream, so it is destroyed after it; the chain refers to this
    // source. The decompressor has to be pushed first, because pushing the source completes the
    // chain.
    std::istringstream raw(compressed);
    boost::iostreams::filtering_istream stream;
    stream.push(boost::iostreams::gzip_decompressor());
    stream.push(raw);
    return ReadAll(stream, failed);
}

// The second record has uncalled bases, a '+' line that repeats the name, and no newline at the
// end.
const std::string kTwoRecords = "@r1 runid=a\nACGT\n+\n!!!!\n@r2\nNNA\n+r2\n#$%";

TEST(FastQIterable, PlainAndGzipInputWithoutFinalNewline) {
    const std::vector<std::string> expected = {"@r1 runid=a|ACGT|!!!!", "@r2|NNA|#$%"};
    // Starts as true so that the checks below prove the reader reported success, not that the
    // variable was left alone.
    bool failed = true;
    EXPECT_EQ(ReadText(kTwoRecords, &failed), expected);
    EXPECT_FALSE(failed);
    EXPECT_EQ(ReadText(kTwoRecords + "\n\n", &failed), expected);
    EXPECT_FALSE(failed) << "a blank line at the end is no record";
    EXPECT_EQ(ReadGzip(Gzip(kTwoRecords)), expected);
    EXPECT_EQ(ReadGzip(Gzip(kTwoRecords + "\n")), expected);
}

TEST(FastQIterable, CarriageReturnsAreDropped) {
    // The carriage return has to go from all four lines: left on the sequence it would be an
    // unexpected character, and left on the title it would become part of the header.
    EXPECT_EQ(ReadText("@r1\r\nACGT\r\n+\r\n!!!!\r\n"), std::vector<std::string>{"@r1|ACGT|!!!!"});
}

TEST(FastQIterable, EmptyInputYieldsNoRecord) {
    std::istringstream stream("");
    FastQIterable it(&stream);
    it.Begin();
    EXPECT_EQ(it.state, FastQIterable::End);
}

TEST(FastQIterable, BeginTwiceThrows) {
    // A second Begin() is refused even though the stream still holds an unread record.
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

// Every case: the text after two good records, the records read from it,
// the skipped count and the warning (empty: none).
TEST(FastQIterable, InvalidRecordsAreSkippedWithTheirLinesAndReadingGoesOn) {
    struct Case {
        std::string tail;
        std::vector<std::string> after;
        std::uint64_t skipped;
        std::string warning;
    };
    const std::string good = "@r1\nACGT\n+\n!!!!\n@r2\nAC\n+\n@@\n";
    const std::vector<Case> cases = {
        {"@r3\nACXT\n+\n!!!!\n@r4\nA\n+\n!\n",
         {"@r4|A|!"},
         1,
         "Invalid fastq record at line 9 of input file x.fastq: Sequence contained an unexpected "
         "character 'X' at position 2. Skipped lines 9 to 12; reading goes on at line 13."},
        // A quality line that lost a character, and one starting with '@'
        // before the next title: the title of r4 is found all the same.
        {"@r3\nACGT\n+\n@@@\n@r4\nA\n+\n!\n",
         {"@r4|A|!"},
         1,
         "Invalid fastq record at line 9 of input file x.fastq: Sequence is not the same length as "
         "the qstring. Skipped lines 9 to 12; reading goes on at line 13."},
        // A record without its quality line: the next title follows at once.
        {"@r3\nACGT\n+\n@r4\nA\n+\n!\n",
         {"@r4|A|!"},
         1,
         "Skipped lines 9 to 11; reading goes on at line 12."},
        {"r3\nACGT\n+\n!!!!\n@r4\nA\n+\n!\n", {"@r4|A|!"}, 1, "the title line does not start with '@'"},
        {"@r3\nACGT\n-\n!!!!\n@r4\nA\n+\n!\n", {"@r4|A|!"}, 1, "line 11 does not start with '+'"},
        {"\n\n@r3\nAC\n+\n!!\n", {"@r3|AC|!!"}, 0, ""},  // blank lines between records
        {"\n\n", {}, 0, ""},
        {"@r3\nACGT\n",
         {},
         1,
         "Invalid fastq record at line 9 of input file x.fastq: the record is cut short by the end of the "
         "input. Skipped lines 9 to 10, the end of the input."},
        {"@r3\nACGT\n+", {}, 1, "the record is cut short by the end of the input"},
        {"@r3", {}, 1, "the record ends after its title line. Skipped lines 9 to 9, the end of the input."},
        {"@r3\n", {}, 1, "the record ends after its title line"},
        {"@r3\nACGT\n+\n!!!!\n", {"@r3|ACGT|!!!!"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        // A new capture for each case, so a warning from an earlier case cannot satisfy this one.
        quarro_test::CapturedLog log;
        std::istringstream stream(good + c.tail);
        FastQIterable it(&stream, "input file x.fastq");
        std::vector<std::string> records;
        // The limit on the record count stops a reader that keeps delivering records without end.
        for (it.Begin(); !it.AtEnd() && records.size() < 100; it.Increment()) {
            records.push_back(it.current.header + "|" + it.current.sequence + "|" + it.current.qstring);
        }
        std::vector<std::string> expected = {"@r1|ACGT|!!!!", "@r2|AC|@@"};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(records, expected);
        // Skipped records do not count as a failure, not even one cut short by the end of the
        // input; they show in SkippedRecords() and the log only.
        EXPECT_FALSE(it.Failed()) << it.ErrorText();
        EXPECT_EQ(it.SkippedRecords(), c.skipped);
        const std::string text = log.Text();
        if (c.warning.empty()) {
            EXPECT_THAT(text, Not(HasSubstr("warning:")));
        } else {
            EXPECT_THAT(text, HasSubstr("warning: "));
            EXPECT_THAT(text, HasSubstr(c.warning));
        }
        EXPECT_THAT(text, Not(HasSubstr("END flag")));
    }
}

TEST(FastQIterable, OnlyTheFirstTenInvalidRecordsAreWarnedOneByOne) {
    std::string text;
    for (int i = 0; i < 30; ++i) {
        text += "@bad" + std::to_string(i) + "\nAC\n+\n!\n@good" + std::to_string(i) + "\nA\n+\n!\n";
    }
    quarro_test::CapturedLog log;
    EXPECT_EQ(ReadText(text).size(), 30u);
    const std::string logged = log.Text();
    EXPECT_THAT(logged, HasSubstr("Invalid fastq record at line 73 of the input: "));
    EXPECT_THAT(logged,
                HasSubstr("Further invalid records of the input are skipped without a message each."));
    EXPECT_THAT(logged, Not(HasSubstr("at line 81 ")));
}

// A line beyond the limit is skipped without being held: the record it
// belongs to is refused, the records around it are read, and the lines
// just at the limit are kept.
TEST(FastQIterable, LinesBeyondTheLimitFailOnlyTheirRecord) {
    const std::size_t limit = FastQIterable::kMaxLineBytes;
    const std::string atLimit(limit, 'A');
    const std::string quality(limit, '!');
    const std::string longer(limit + 1, 'C');
    const std::string text = "@r1\nAC\n+\n!!\n@long\n" + longer + "\n+\n" + longer + "\n@r2\n" + atLimit +
                             "\n+\n" + quality + "\n@r3\n" + longer + "\n+\n!\n";
    quarro_test::CapturedLog log;
    std::istringstream stream(text);
    FastQIterable it(&stream);
    std::vector<std::size_t> lengths;
    for (it.Begin(); !it.AtEnd() && lengths.size() < 10; it.Increment()) {
        lengths.push_back(it.current.sequence.size());
    }
    // Only r1 with 2 bases and r2 with exactly the limit come through; one byte more costs the
    // record.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{2, limit}));
    EXPECT_EQ(it.SkippedRecords(), 2u);
    EXPECT_FALSE(it.Failed());
    EXPECT_THAT(log.Text(), HasSubstr("Invalid fastq record at line 5 of the input: line 6 is longer than " +
                                      std::to_string(limit) +
                                      " bytes. Skipped lines 5 to 8; reading goes on at line 9."));
    EXPECT_THAT(log.Text(), HasSubstr("line 14 is longer than "));
}

// A stream buffer that hands out some text and then fails like a broken
// disk or decompressor: the stream sets badbit but never reaches its end.
class FailingBuffer : public std::streambuf {
public:
    explicit FailingBuffer(std::string text) : text_(std::move(text)) {
        // The read area is set on the member after the move, not on the parameter, since moving a
        // short string can place its characters at a new address.
        setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

protected:
    // Called once the given text is used up. The istream catches the exception and records it in
    // its own state, so the reader sees a failed stream and no exception.
    int_type underflow() override { throw std::runtime_error("read error"); }

private:
    std::string text_;
};

TEST(FastQIterable, FailingStreamEndsInsteadOfSpinning) {
    quarro_test::CapturedLog log;
    // The text breaks off inside the sequence of r2. That record must not be delivered, and the
    // break must count as a failure, not as an invalid record at the end of the input.
    FailingBuffer buffer("@r1\nACGT\n+\n!!!!\n@r2\nAC");
    std::istream stream(&buffer);
    bool failed = false;
    EXPECT_EQ(ReadAll(stream, &failed), std::vector<std::string>{"@r1|ACGT|!!!!"});
    EXPECT_TRUE(failed);
    FailingBuffer again("@r1\nACGT\n+\n!!!!\n@r2\nAC");
    std::istream againStream(&again);
    FastQIterable it(&againStream, "input file y.fastq");
    for (it.Begin(); !it.AtEnd();) {
        it.Increment();
    }
    EXPECT_EQ(it.ErrorText(),
              "Reading input file y.fastq failed after line 5 before its end; the rest of it is not read.");

    // A file that could not be opened is reported as an error, unlike an empty input, which simply
    // ends.
    std::ifstream missing("/nonexistent-dir/none.fastq");
    EXPECT_TRUE(ReadAll(missing, &failed).empty());
    EXPECT_TRUE(failed);

    // Without a stream Begin() goes straight to the end state.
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
    // Proves that the undamaged data gives all 200 records, so a lower count below comes from the
    // damage.
    ASSERT_EQ(ReadGzip(good).size(), 200u);

    std::string corrupt = good;
    for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i) {
        // XOR with a nonzero value changes each of the 16 bytes for certain, whatever it held.
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    }
    bool failed = false;
    // How many records come out before the damage is noticed depends on buffering in the
    // decompressor, so only "fewer than 200" is asked, along with the failure flag.
    EXPECT_LT(ReadGzip(corrupt, &failed).size(), 200u);
    EXPECT_TRUE(failed);
    EXPECT_LT(ReadGzip(good.substr(0, good.size() / 2), &failed).size(), 200u);
    EXPECT_TRUE(failed) << "a cut gzip stream";
    EXPECT_TRUE(ReadGzip("not gzip at all\n", &failed).empty());
    EXPECT_TRUE(failed);
}

}  // namespace
