#pragma once
// Reads fastq records one after another from an input stream (a plain file or
// a gzip-decompressing filter over one). The iterable is its own iterator:
//
//   FastQIterable it(&stream);
//   for (it.Begin(); !it.AtEnd(); it.Increment()) { use(it.current); }

#include <cstdint>
#include <istream>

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
  // truncated record or a stream that fails ends the iteration.
  void Increment();

  bool AtEnd() const { return state == End; }

  FastQRecord current;
  std::int32_t state = NotStarted;
  std::istream* stream;

 private:
  std::string readLine(const char* label);

  std::uint64_t linesRead = 0;
};

} // namespace Common
