#include "common/FastQIterable.h"

#include <stdexcept>
#include <string>

#include "common/logger/Log.h"

namespace Common {

FastQIterable::FastQIterable(std::istream* stream_) : stream(stream_) {}

FastQIterable& FastQIterable::Begin() {
  if (state != NotStarted) {
    throw std::runtime_error("Cannot start FastQ iteration twice");
  }
  Increment();
  return *this;
}

std::string FastQIterable::readLine(const char* label) {
  if (stream == nullptr) {
    throw std::runtime_error("No input stream to read fastq records from.");
  }
  std::string line;
  if (stream->eof()) {
    state = End;
  } else {
    std::getline(*stream, line);
    // A stream that reports a read or decompression error without reaching
    // its end would otherwise hand out empty records forever.
    if (stream->fail() && !stream->eof()) {
      throw std::runtime_error("Input stream failed after line " + std::to_string(linesRead) +
                               " before reaching its end.");
    }
    ++linesRead;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    state = Reading;
  }
  QLOG_VERBOSE << label << logging::EscapeForLog(line);
  return line;
}

void FastQIterable::Increment() {
  QLOG_VERBOSE << "FastQIterable::Increment()";
  const std::uint64_t firstLine = linesRead + 1;
  try {
    current.header = readLine("title:  ");
    current.sequence = readLine("seq:    ");
    readLine("plus:   ");
    current.qstring = readLine("qstring:");
    try {
      current.Validate();
    } catch (const std::exception& e) {
      QLOG_ERROR << "Invalid fastq record starting at line " << firstLine << ": "
                 << logging::EscapeForLog(e.what());
      throw;
    }
  } catch (const std::exception& e) {
    QLOG_WARNING << "Caught exception, so setting END flag. " << logging::EscapeForLog(e.what());
    state = End;
  } catch (...) {
    QLOG_WARNING << "Caught unknown exception, so setting END flag.";
    state = End;
  }
}

} // namespace Common
