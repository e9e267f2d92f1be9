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
    std::string where;
    try {
        current.header = readLine("title:  ");
        current.sequence = readLine("seq:    ");
        readLine("plus:   ");
        current.qstring = readLine("qstring:");
        try {
            current.Validate();
            // A title line alone at the end of the input is a record cut short,
            // not the end of the records.
            if (state == End && !current.header.empty()) {
                throw std::runtime_error("The record ends after its title line.");
            }
        } catch (const std::exception& e) {
            QLOG_ERROR << "Invalid fastq record starting at line " << firstLine << ": "
                       << logging::EscapeForLog(e.what());
            where = "Invalid fastq record starting at line " + std::to_string(firstLine) + ": ";
            throw;
        }
    } catch (const std::exception& e) {
        QLOG_WARNING << "Caught exception, so setting END flag. " << logging::EscapeForLog(e.what());
        fail(where + e.what());
    } catch (...) {
        QLOG_WARNING << "Caught unknown exception, so setting END flag.";
        fail("Unknown error while reading fastq records.");
    }
}

void FastQIterable::fail(const std::string& text) {
    state = End;
    failed = true;
    errorText = text;
}

}  // namespace Common
