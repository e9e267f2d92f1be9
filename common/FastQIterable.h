#pragma once
// Reads fastq records one after another from an input stream (a plain file or
// a gzip-decompressing filter over one). The iterable is its own iterator:
//
//   FastQIterable it(&stream);
//   for (it.Begin(); !it.AtEnd(); it.Increment()) { use(it.current); }

#include <cstdint>
#include <istream>
#include <string>

#include "common/FastQRecord.h"

namespace Common {

class FastQIterable {
public:
    enum State : std::int32_t { NotStarted = 0, Reading = 1, End = 2 };

    // The stream is not owned and must outlive the iterable.
    explicit FastQIterable(std::istream* stream);

    // Reads the first record; throws "Cannot start FastQ iteration twice" when
    // the iteration has already begun.
    FastQIterable& Begin();

    // Reads the next record into `current`. Never throws: an invalid record, a
    // truncated record or a stream that fails ends the iteration, and
    // `Failed()` then tells the reader that the input was not read whole.
    void Increment();

    bool AtEnd() const { return state == End; }
    bool Failed() const { return failed; }
    // Why the iteration ended early; empty after a clean end.
    const std::string& ErrorText() const { return errorText; }

    FastQRecord current;
    std::int32_t state = NotStarted;
    std::istream* stream;

private:
    std::string readLine(const char* label);
    void fail(const std::string& text);

    std::uint64_t linesRead = 0;
    bool failed = false;
    std::string errorText;
};

}  // namespace Common
