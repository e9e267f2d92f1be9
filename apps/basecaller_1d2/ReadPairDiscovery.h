#pragma once
// Read-pair discovery: the rows of an earlier run's summary whose fast5 file
// is in the input folder, grouped by run and channel and ordered by start
// time; each row is tested against the next one of its group, and two reads
// close in time and of similar length are taken as the two strands of one
// molecule. A read is never paired with itself (a row listed twice).

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "data_source/FilePair.h"

namespace DataSource {
class BasecallTelemetry;
}

namespace Quarro {

// A fast5 file's name (extension included) -> the folder that holds it.
using Fast5Listing = std::map<std::string, std::string>;

// One usable row of the index file.
struct ReadIndexEntry {
    std::string file_path;
    std::string read_id;
    std::string run_id;
    std::string channel;
    std::string group_key;  // run id "_" channel
    double start_time = 0.0;
    double end_time = 0.0;
    std::uint64_t sequence_length = 0;
};

// Pairing limits: the gap from the first read's end to the second's start,
// in seconds, and the relative length difference; both strictly below.
constexpr double kMaxPairGapSeconds = 0.5;
constexpr double kMaxPairLengthDifference = 0.2;

// Whether two consecutive reads of one group form a pair by time and
// length: close in time and of similar length.
bool IsReadPair(const ReadIndexEntry& first, const ReadIndexEntry& second);

// Reads the index file and appends the pairs it finds to `pairs`, grouped by
// group key (ascending) and by start time within a group. Every tested
// candidate is reported to `telemetry` when it is not null. Rows whose file
// is not in the listing are left out with a warning; a row that lists a read
// again gives a candidate of that read with itself, with a warning (it comes
// back uncalled). Throws std::runtime_error for a missing column; the table
// reader's errors pass through.
void FindReadPairs(const std::string& indexFile, const Fast5Listing& listing,
                   DataSource::BasecallTelemetry* telemetry, std::list<DataSource::FilePair>& pairs);

}  // namespace Quarro
