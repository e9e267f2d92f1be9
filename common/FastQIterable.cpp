/*
 * Groups the lines of a stream into four-line records and finds the next valid one after a broken
 * one. Begin and Increment drive readRecord, which draws its lines through nextLine; that serves
 * lines waiting in pending before readLine takes new ones from the stream. takeRecord checks the
 * four lines and swaps their text into current. Problems with a record travel as strings, empty
 * meaning none, while stream errors are exceptions that Increment turns into the failed state.
 */
#include "common/FastQIterable.h"

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/logger/Log.h"

namespace Common {

namespace {

constexpr int kRecordLines = 4;
// Invalid records of one input warned about one by one; later ones are
// counted only, so that a file of garbage cannot flood the log.
constexpr std::uint64_t kReportedRecords = 10;
// Lines are read in pieces of this size, so that a line beyond the limit is
// never held whole.
constexpr std::streamsize kPieceBytes = 16384;

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

FastQIterable::FastQIterable(std::istream* stream_, std::string source_)
    : stream(stream_), source(source_.empty() ? "the input" : std::move(source_)) {}

FastQIterable& FastQIterable::Begin() {
    if (state != NotStarted) {
        throw std::runtime_error("Cannot start FastQ iteration twice");
    }
    Increment();
    return *this;
}

bool FastQIterable::readLine(Line& line) {
    // Increment catches this, so a null stream shows as Failed() after Begin, not as an exception
    // from it.
    if (stream == nullptr) {
        throw std::runtime_error("No input stream to read fastq records from.");
    }
    line.text.clear();
    line.tooLong = false;
    if (stream->eof()) {
        return false;
    }
    char piece[kPieceBytes];
    std::uint64_t length = 0;
    bool extracted = false;
    for (;;) {
        stream->getline(piece, kPieceBytes);
        const std::streamsize got = stream->gcount();
        const bool atEnd = stream->eof();
        // getline sets failbit when the piece fills before a line end. A line of 20000 characters
        // comes as 16383 with failbit set, then as a count of 3618, which is 3617 characters and
        // the line end.
        const bool pieceFull = !atEnd && stream->fail() && got == kPieceBytes - 1;
        // A stream that reports a read or decompression error without
        // reaching its end would otherwise hand out empty records forever.
        if (stream->bad() || (!atEnd && stream->fail() && !pieceFull)) {
            throw std::runtime_error("Reading " + source + " failed after line " + std::to_string(linesRead) +
                                     " before its end; the rest of it is not read.");
        }
        extracted = extracted || got > 0;
        // Without an error or the end, getline counted the line end it took.
        const std::streamsize chars = (atEnd || pieceFull) ? got : got - 1;
        length += static_cast<std::uint64_t>(chars);
        if (length > kMaxLineBytes) {
            if (!line.tooLong) {
                line.tooLong = true;
                // Swapping with an empty string gives the memory back, which clear() need not do.
                std::string().swap(line.text);
            }
        } else {
            line.text.append(piece, static_cast<std::size_t>(chars));
        }
        if (!pieceFull) {
            break;
        }
        // With failbit still set, the next getline would extract nothing.
        stream->clear();
        if (line.tooLong) {
            stream->ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            if (stream->bad()) {
                throw std::runtime_error("Reading " + source + " failed in line " +
                                         std::to_string(linesRead + 1) +
                                         " before its end; the rest of it is not read.");
            }
            break;
        }
    }
    // An empty line still counts its line end as extracted, so only a read that got nothing at the
    // end of the stream is no line.
    if (!extracted && stream->eof()) {
        return false;
    }
    line.number = ++linesRead;
    if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
    }
    return true;
}

bool FastQIterable::nextLine(Line& line) {
    if (pending.empty()) {
        return readLine(line);
    }
    line = std::move(pending.front());
    pending.pop_front();
    return true;
}

int FastQIterable::readLines(int first) {
    for (int i = first; i < kRecordLines; ++i) {
        if (!nextLine(lines[i])) {
            // The result is the index reached, not the lines read by this call: with first = 1, a
            // result of 1 means nothing followed the title.
            return i;
        }
    }
    return kRecordLines;
}

void FastQIterable::putBack(int from, int to) {
    // Pushed last to first, so that lines[from] is the next one nextLine hands out, ahead of lines
    // already waiting.
    for (int i = to - 1; i >= from; --i) {
        pending.push_front(std::move(lines[i]));
    }
}

std::string FastQIterable::recordProblem() const {
    // This check comes first because a line that is too long has an empty text, which the checks
    // below would blame on a missing '@' or '+'.
    for (const Line& line : lines) {
        if (line.tooLong) {
            return "line " + std::to_string(line.number) + " is longer than " +
                   std::to_string(kMaxLineBytes) + " bytes";
        }
    }
    if (lines[0].text.empty() || lines[0].text.front() != '@') {
        return "the title line does not start with '@'";
    }
    if (lines[2].text.empty() || lines[2].text.front() != '+') {
        return "line " + std::to_string(lines[2].number) + " does not start with '+'";
    }
    return "";
}

std::string FastQIterable::takeRecord() {
    std::string problem = recordProblem();
    if (!problem.empty()) {
        return problem;
    }
    current.header.swap(lines[0].text);
    current.sequence.swap(lines[1].text);
    current.qstring.swap(lines[3].text);
    try {
        current.Validate();
        return "";
    } catch (const std::exception& e) {
        // readRecord puts these lines back to search them for a title, so they must hold their
        // text again.
        current.header.swap(lines[0].text);
        current.sequence.swap(lines[1].text);
        current.qstring.swap(lines[3].text);
        return FirstLine(e.what());
    }
}

bool FastQIterable::readRecord() {
    // Blank lines between records carry nothing.
    do {
        // A line that is too long has an empty text too, but it must count as an invalid record,
        // not as a blank line.
        if (!nextLine(lines[0])) {
            return false;
        }
    } while (!lines[0].tooLong && lines[0].text.empty());
    const int got = readLines(1);
    const std::string problem = got == 1  ? "the record ends after its title line"
                                : got < 4 ? "the record is cut short by the end of the input"
                                          : takeRecord();
    if (problem.empty()) {
        return true;
    }
    ++skippedRecords;
    const std::uint64_t firstLine = lines[0].number;
    putBack(1, got);
    // The next record starts at a title line after which three lines make a
    // valid record; anything before it is skipped with the invalid record.
    for (;;) {
        if (!nextLine(lines[0])) {
            reportSkipped(firstLine, problem, 0);
            return false;
        }
        if (lines[0].tooLong || lines[0].text.empty() || lines[0].text.front() != '@') {
            continue;
        }
        const int more = readLines(1);
        // A quality line may also start with '@', so a title counts only when the whole record
        // passes.
        if (more == kRecordLines && takeRecord().empty()) {
            reportSkipped(firstLine, problem, lines[0].number);
            return true;
        }
        putBack(1, more);
    }
}

void FastQIterable::reportSkipped(std::uint64_t firstLine, const std::string& problem,
                                  std::uint64_t resumeLine) {
    if (skippedRecords > kReportedRecords) {
        return;
    }
    std::ostringstream text;
    text << "Invalid fastq record at line " << firstLine << " of " << source << ": " << problem << ". ";
    // Line numbers start at 1, which leaves 0 free to mean that no valid record followed.
    if (resumeLine != 0) {
        text << "Skipped lines " << firstLine << " to " << resumeLine - 1 << "; reading goes on at line "
             << resumeLine << ".";
    } else {
        text << "Skipped lines " << firstLine << " to " << linesRead << ", the end of the input.";
    }
    if (skippedRecords == kReportedRecords) {
        text << " Further invalid records of " << source << " are skipped without a message each.";
    }
    QLOG_WARNING << logging::EscapeForLog(text.str());
}

void FastQIterable::Increment() {
    try {
        state = readRecord() ? Reading : End;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("Unknown error while reading fastq records from " + source + ".");
    }
}

void FastQIterable::fail(const std::string& text) {
    state = End;
    failed = true;
    errorText = text;
}

}  // namespace Common
