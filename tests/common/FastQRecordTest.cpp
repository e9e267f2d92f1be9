/*
 * Checks one FASTQ record: which sequences and qualities it accepts, how it turns into text, and
 * how the read and run ids are taken from its title. The constructor validates only when title and
 * quality are both filled in, so the title tests leave the other fields empty. Problems surface in
 * two ways: invalid data or an empty title throws, while a malformed title gives a placeholder id
 * and a log message. The last tests cover building a title from read information.
 */
#include "common/FastQRecord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/common/CapturedLog.h"

using Common::FastQRecord;
using ::testing::HasSubstr;

namespace {

std::string ValidationError(const std::string& seq, const std::string& qual) {
    try {
        // The title is not empty, so the constructor validates whenever a quality is given. An
        // empty return value means the record was accepted.
        FastQRecord("@r", seq, qual);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(FastQRecord, ValidationAcceptsAndRefuses) {
    struct Case {
        std::string seq;
        std::string qual;
        std::string error;  // start of the error text; empty when valid
    };
    // The quality cases sit on the edges of the printable range: '!' (33) and '~' (126) are
    // accepted, while space (32) and 0x7f (127) are refused. 0x80 is negative where char is signed
    // and must be refused there as well.
    const Case cases[] = {
        {"ACGT", "!!!!", ""},
        {"ACGU", "!!!~", ""},
        {"ACGN", "!!!!", ""},  // uncalled positions are valid
        {"acgt", "!!!!", "Sequence contained an unexpected character 'a' at position 0\n"},
        {"ACGX", "!!!!", "Sequence contained an unexpected character 'X' at position 3\n"},
        {"ACG", "!!!!", "Sequence is not the same length as the qstring\n"},
        {"AC", "! ", "Unsupported character in the Qstring:  "},
        {"AC", "!\x7f", "Unsupported character in the Qstring: \x7f"},
        {"AC", "!\x80", "Unsupported character in the Qstring: \x80"},
    };
    for (const Case& c : cases) {
        const std::string error = ValidationError(c.seq, c.qual);
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.seq;
        } else {
            // Only the start is compared, because the sequence errors go on with the whole record;
            // the next test checks the full texts.
            EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.seq;
        }
    }
}

TEST(FastQRecord, ErrorTextsCarryTheRecord) {
    EXPECT_EQ(ValidationError("acgt", "!!!!"),
              "Sequence contained an unexpected character 'a' at position 0\n"
              "Header: @r\nSequence: acgt\nQstring: !!!!\n");
    EXPECT_EQ(ValidationError("ACG", "!!!!"),
              "Sequence is not the same length as the qstring\n"
              "Header: @r\nSequence: ACG\nQstring: !!!!\n");
    // The text ends in two spaces: one belongs to the message, the other is the refused character.
    // Unlike the sequence errors, this one does not append the record.
    EXPECT_EQ(ValidationError("AC", "! "), "Unsupported character in the Qstring:  ");
}

TEST(FastQRecord, PartialRecordsAreNotValidated) {
    EXPECT_NO_THROW(FastQRecord("", "acgt", "!"));
    EXPECT_NO_THROW(FastQRecord("@r", "acgt", ""));
    EXPECT_NO_THROW(FastQRecord("", "", ""));
    // Leaving out the title only skips the check in the constructor; calling Validate() directly
    // still refuses the same data.
    EXPECT_THROW(FastQRecord("", "acgt", "!").Validate(), std::runtime_error);
}

TEST(FastQRecord, FastqTextAndHeaderField) {
    FastQRecord record("@r1 runid=x", "ACGT", "!!!#");
    // The third line is a bare '+', and the text ends with a newline so that records can be
    // written one after another.
    EXPECT_EQ(record.ToFastqText(), "@r1 runid=x\nACGT\n+\n!!!#\n");
    record.AddHeaderField("barcode", "barcode05");
    EXPECT_EQ(record.header, "@r1 runid=x barcode=barcode05");
}

TEST(FastQRecord, ReadIdAndRunIdFromHeader) {
    struct Case {
        std::string header;
        std::string readId;
        std::string runId;
        std::string logged;
    };
    // The read id runs from after '@' to the first space, and the run id is searched for anywhere
    // in the title: "@abc def runid=xyz" gives "abc" and "xyz". A "runid=" with nothing behind it
    // gives an empty run id, not the placeholder.
    const Case cases[] = {
        {"@abc def runid=xyz", "abc", "xyz", ""},
        {"@abc runid=xyz ch=3", "abc", "xyz", ""},
        // No '@': no record's title, whatever follows.
        {">abc runid=xyz", "[invalid read id]", "xyz",
         "warning: Read title '>abc runid=xyz' does not start with '@'. Skipping this record"},
        {">abc", "[invalid read id]", "[invalid run id]",
         "error: Could not find 'runid=' in the title: >abc"},
        {"@abc runid=", "abc", "", ""},
        {"@", "[invalid read id]", "[invalid run id]",
         "error: Read title '@' does not have any space. Continuing with next read."},
    };
    for (const Case& c : cases) {
        quarro_test::CapturedLog log;
        const FastQRecord record(c.header, "", "");
        EXPECT_EQ(record.GetReadId(), c.readId) << c.header;
        EXPECT_EQ(record.GetRunId(), c.runId) << c.header;
        // An empty expectation leaves the log unchecked; it does not demand silence.
        if (!c.logged.empty()) {
            EXPECT_THAT(log.Text(), HasSubstr(c.logged)) << c.header;
        }
    }
}

TEST(FastQRecord, EmptyHeaderThrows) {
    const FastQRecord record;
    // The inner catch compares the message and throws again, so that EXPECT_THROW still sees the
    // exception and its type.
    EXPECT_THROW(
        {
            try {
                record.GetReadId();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Cannot get the read ID from an empty FastQ record.");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(
        {
            try {
                record.GetRunId();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Cannot get the run ID from an empty FastQ record.");
                throw;
            }
        },
        std::runtime_error);
}

TEST(FastQRecord, HeaderLoggingEscapesControlCharacters) {
    quarro_test::CapturedLog log;
    // Written out raw, the newline would start a line in the log that looks like an error record
    // of its own. The expected text has a backslash and an 'n' in its place.
    const FastQRecord record("@abc\nerror: forged", "", "");
    EXPECT_EQ(record.GetRunId(), "[invalid run id]");
    EXPECT_THAT(log.Text(), HasSubstr("in the title: @abc\\nerror: forged"));
}

TEST(BuildFastqHeader, ExactHeader) {
    AsyncCaller::ReadInfo info;
    info.read_id = "0a1b2c";
    info.run_id = "run9";
    info.sample_id = "sample_x";
    info.read_number = 77;
    info.channel = 412;
    info.start_time_utc = "2018-03-07T14:05:09Z";
    // Set to show that the file name does not get into the header.
    info.filename = "ignored.fast5";
    EXPECT_EQ(Common::BuildFastqHeader(info),
              "@0a1b2c runid=run9 sampleid=sample_x read=77 ch=412 start_time=2018-03-07T14:05:09Z");
}

TEST(BuildFastqHeader, ControlCharactersInIdsBecomeUnderscores) {
    AsyncCaller::ReadInfo info;
    info.read_id = "r\n@fake";
    info.run_id = "a\tb";
    info.sample_id = std::string("s\r\x7f", 3);
    const std::string header = Common::BuildFastqHeader(info);
    // Only control characters are replaced, so the '@' inside the id stays. The delete character
    // counts as one too: 's', carriage return and 0x7f become "s__".
    EXPECT_EQ(header, "@r_@fake runid=a_b sampleid=s__ read=0 ch=0 start_time=");
    // The cleaned id holds no space or line break, so it is read back from the header in full.
    EXPECT_EQ(FastQRecord(header, "", "").GetReadId(), "r_@fake");
}

}  // namespace
