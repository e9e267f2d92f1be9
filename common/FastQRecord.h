#pragma once
// One fastq record (title line, bases, qualities) and the header builder of
// the basecallers' fastq output.

#include <string>

#include "common/ReadInfo.h"

namespace Common {

class FastQRecord {
public:
    FastQRecord() = default;
    // Validates at once when all three texts are non-empty; partial records
    // (any text empty) are kept unvalidated.
    FastQRecord(std::string header, std::string sequence, std::string qstring);

    // Throws std::runtime_error on the first violation: lengths differ, a base
    // outside "ACGTUN", a quality character outside 33..126.
    void Validate() const;

    std::string Print() const;
    std::string ToFastqText() const;

    // Both throw only for an empty header; any other failure logs on the error
    // channel and gives InvalidReadId() / InvalidRunId(). A title that does
    // not start with '@' has no read id (a warning): its record is skipped.
    std::string GetReadId() const;
    std::string GetRunId() const;

    void AddHeaderField(const std::string& key, const std::string& value);

    static const std::string& InvalidReadId();  // "[invalid read id]"
    static const std::string& InvalidRunId();   // "[invalid run id]"

    std::string header;  // the title line as written, leading "@" included
    std::string sequence;
    std::string qstring;
};

// "@<read id> runid=<run id> sampleid=<sample id> read=<n> ch=<n>
// start_time=<time>" (one line, no line end). Control characters of the
// three ids are replaced by '_' so that an id cannot break the record.
std::string BuildFastqHeader(const AsyncCaller::ReadInfo& info);

}  // namespace Common
