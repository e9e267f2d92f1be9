/*
 * Checks the three texts of one fastq record, writes them out as four lines, and builds and reads
 * the title line. The constructor fills the fields and runs Validate on a complete record; the
 * length and base errors quote it through Print. BuildFastqHeader writes a title that GetReadId
 * and GetRunId can take apart, so its field order and the text "runid=" must match what those two
 * look for. The fields are public, so a later change stays unchecked until Validate is called
 * again.
 */
#include "common/FastQRecord.h"

#include <stdexcept>

#include "common/logger/Log.h"

namespace Common {

namespace {

// Case matters: 'a' or 'n' gives false, so Validate refuses a lower-case sequence.
bool IsValidBase(char c) {
    switch (c) {
    case 'A':
    case 'C':
    case 'G':
    case 'T':
    case 'U':
    // Uncalled positions and fastq from other tools carry 'N'.
    case 'N':
        return true;
    default:
        return false;
    }
}

// A header is one line of a four-line record; a control character in an id
// would split it or corrupt the line.
std::string SanitiseHeaderText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Plain char may be signed: 0xC3, the first byte of a UTF-8 'é', would then be -61, below
        // 0x20, and be replaced. As unsigned it is 195 and is kept.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            c = '_';
        }
    }
    return out;
}

}  // namespace

FastQRecord::FastQRecord(std::string header_, std::string sequence_, std::string qstring_)
    : header(std::move(header_)), sequence(std::move(sequence_)), qstring(std::move(qstring_)) {
    if (!header.empty() && !sequence.empty() && !qstring.empty()) {
        Validate();
    }
}

void FastQRecord::Validate() const {
    if (sequence.size() != qstring.size()) {
        throw std::runtime_error("Sequence is not the same length as the qstring\n" + Print());
    }
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        if (!IsValidBase(sequence[i])) {
            throw std::runtime_error("Sequence contained an unexpected character '" +
                                     std::string(1, sequence[i]) + "' at position " + std::to_string(i) +
                                     "\n" + Print());
        }
    }
    for (const char c : qstring) {
        const auto u = static_cast<unsigned char>(c);
        // The range runs from '!' to '~', the printable ASCII characters without the blank, so a
        // tab or line end among the qualities is refused too.
        if (u < 33 || u > 126) {
            throw std::runtime_error("Unsupported character in the Qstring: " + std::string(1, c));
        }
    }
}

std::string FastQRecord::Print() const {
    return "Header: " + header + "\nSequence: " + sequence + "\nQstring: " + qstring + "\n";
}

std::string FastQRecord::ToFastqText() const {
    std::string text;
    // The line ends and the '+' add five characters, so the reserved six cover the text in one
    // allocation.
    text.reserve(header.size() + sequence.size() + qstring.size() + 6);
    text += header;
    text += '\n';
    text += sequence;
    text += "\n+\n";
    text += qstring;
    text += '\n';
    return text;
}

const std::string& FastQRecord::InvalidReadId() {
    static const std::string text = "[invalid read id]";
    return text;
}

const std::string& FastQRecord::InvalidRunId() {
    static const std::string text = "[invalid run id]";
    return text;
}

std::string FastQRecord::GetReadId() const {
    if (header.empty()) {
        throw std::runtime_error("Cannot get the read ID from an empty FastQ record.");
    }
    std::string readId = InvalidReadId();
    try {
        // A title line must start with '@': one that does not is no record's
        // (written back, it would make the output file malformed).
        if (header.front() != '@') {
            QLOG_WARNING << "Read title '" << logging::EscapeForLog(header)
                         << "' does not start with '@'. Skipping this record; continuing with next read.";
            return readId;
        }
        if (header.size() < 2) {
            QLOG_ERROR << "Read title '" << logging::EscapeForLog(header)
                       << "' does not have any space. Continuing with next read.";
            return readId;
        }
        const std::size_t blank = header.find(' ', 1);
        // "@r1 runid=ab" has its first blank at 3, so two characters from 1 give "r1". Without a
        // blank the rest of the title is the id.
        readId = header.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
    } catch (...) {
        QLOG_ERROR << "Could not extract read id from fastq title. Continuing with next read.";
        return InvalidReadId();
    }
    return readId;
}

std::string FastQRecord::GetRunId() const {
    if (header.empty()) {
        throw std::runtime_error("Cannot get the run ID from an empty FastQ record.");
    }
    static const std::string key = "runid=";
    std::string runId = InvalidRunId();
    try {
        const std::size_t pos = header.find(key, 1);
        if (pos == std::string::npos) {
            QLOG_ERROR << "Could not find 'runid=' in the title: " << logging::EscapeForLog(header);
            return runId;
        }
        const std::size_t start = pos + key.size();
        const std::size_t blank = header.find(' ', start);
        // "@r1 runid=ab read=7" has the key at 4, the value from 10 and the next blank at 12,
        // which gives "ab".
        runId = header.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    } catch (...) {
        QLOG_ERROR << "Could not extract run id from fastq title. Continuing with next read.";
        return InvalidRunId();
    }
    return runId;
}

// Key and value are appended as given: a blank inside the value would end it early for a reader
// that cuts at the next blank, as GetRunId does.
void FastQRecord::AddHeaderField(const std::string& key, const std::string& value) {
    header += ' ';
    header += key;
    header += '=';
    header += value;
}

std::string BuildFastqHeader(const AsyncCaller::ReadInfo& info) {
    return "@" + SanitiseHeaderText(info.read_id) + " runid=" + SanitiseHeaderText(info.run_id) +
           " sampleid=" + SanitiseHeaderText(info.sample_id) + " read=" + std::to_string(info.read_number) +
           " ch=" + std::to_string(info.channel) + " start_time=" + info.start_time_utc;
}

}  // namespace Common
