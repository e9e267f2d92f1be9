#pragma once
// Reads fastq records one after another from an input stream (a plain file or
// a gzip-decompressing filter over one). The iterable is its own iterator:
//
//   FastQIterable it(&stream, "input file 'reads.fastq'");
//   for (it.Begin(); !it.AtEnd(); it.Increment()) { use(it.current); }
//
// An invalid record (a line longer than kMaxLineBytes among them) is skipped
// with a warning that names the input and its line, and reading goes on at
// the next line that starts a valid record; only a stream that fails ends
// the iteration early.

#include <array>
#include <cstdint>
#include <deque>
#include <istream>
#include <string>

#include "common/FastQRecord.h"

namespace Common {

class FastQIterable {
public:
    enum State : std::int32_t { NotStarted = 0, Reading = 1, End = 2 };

    // The longest line a record may have (16 MiB, bases or quality
    // characters): several times the longest reads sequencers yield, and a
    // bound on what one record can cost in memory. A longer line is not kept.
    static constexpr std::uint64_t kMaxLineBytes = std::uint64_t{1} << 24;

    // The stream is not owned and must outlive the iterable; `source` names
    // the input in warnings ("the input" when empty).
    explicit FastQIterable(std::istream* stream, std::string source = "");

    // Reads the first record; throws "Cannot start FastQ iteration twice" when
    // the iteration has already begun.
    FastQIterable& Begin();

    // Reads the next valid record into `current`. Never throws: a stream that
    // fails ends the iteration, and `Failed()` then tells the reader that the
    // input was not read whole.
    void Increment();

    bool AtEnd() const { return state == End; }
    bool Failed() const { return failed; }
    // Why the iteration ended early; empty after a clean end.
    const std::string& ErrorText() const { return errorText; }
    // Invalid records skipped so far.
    std::uint64_t SkippedRecords() const { return skippedRecords; }

    FastQRecord current;
    std::int32_t state = NotStarted;
    std::istream* stream;

private:
    struct Line {
        std::string text;
        std::uint64_t number = 0;
        bool tooLong = false;
    };

    // The next line, from the lines put back first; false at the end.
    bool nextLine(Line& line);
    bool readLine(Line& line);
    // Lines into `lines` from `first` on, up to a record's; the number read.
    int readLines(int first);
    void putBack(int from, int to);
    // Why the record's lines are no record; empty when they are one.
    std::string recordProblem() const;
    // Swaps the record's lines with `current`, then checks it; the problem
    // (the lines swapped back) or empty.
    std::string takeRecord();
    void reportSkipped(std::uint64_t firstLine, const std::string& problem, std::uint64_t resumeLine);
    bool readRecord();
    void fail(const std::string& text);

    std::string source;
    // The lines of the record being read, kept so that their buffers serve
    // the next record; lines read ahead while looking for a record.
    std::array<Line, 4> lines;
    std::deque<Line> pending;
    std::uint64_t linesRead = 0;
    std::uint64_t skippedRecords = 0;
    bool failed = false;
    std::string errorText;
};

}  // namespace Common
