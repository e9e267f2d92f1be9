/*
 * Turns the rows of a summary table into candidate read pairs in two passes. The first drops rows
 * whose fast5 file is not listed and gathers the rest by run and channel; the second sorts each
 * group by start time and tests neighbours only. A missing column stops the search before any row
 * is looked at, while rows without a file merely add to one warning between the passes.
 */
#include "apps/basecaller_1d2/ReadPairDiscovery.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/TsvTable.h"
#include "common/logger/Log.h"
#include "telemetry/BasecallTelemetry.h"

namespace Quarro {

namespace {

using Common::logging::EscapeForLog;

// Files named in the warning about rows whose file is not in the input
// folder; the rest are counted.
constexpr std::size_t kMissingFilesNamed = 5;

// The map is ordered, so the files named are the first ones by name. With seven missing files the
// text names five and ends with "and 2 more files", while the read total in front covers all
// seven.
void WarnAboutMissingFiles(const std::map<std::string, std::uint64_t>& missing) {
    if (missing.empty()) {
        return;
    }
    std::uint64_t rows = 0;
    for (const auto& [name, count] : missing) {
        rows += count;
    }
    std::ostringstream text;
    text << "Left out " << rows << " reads of the index file whose fast5 file is not in the input folder: ";
    std::size_t named = 0;
    for (const auto& [name, count] : missing) {
        if (named == kMissingFilesNamed) {
            text << ", and " << missing.size() - named << " more files";
            break;
        }
        text << (named == 0 ? "'" : ", '") << EscapeForLog(name) << "' (" << count
             << (count == 1 ? " read)" : " reads)");
        ++named;
    }
    text << ".";
    QLOG_WARNING << text.str();
}

// A negative index means the column is absent; throwing here lets the caller use the returned
// index without a test of its own.
int RequireColumn(const Common::TsvTable& table, const std::string& name, const std::string& indexFile) {
    const int index = table.GetColumnIndex(name);
    if (index < 0) {
        throw std::runtime_error("Required column \"" + name +
                                 "\" not found in 1d2 index file: " + indexFile);
    }
    return index;
}

}  // namespace

// The length difference is relative to the longer read: 1000 and 850 give 150 / 1000 = 0.15 and
// pass, 1000 and 800 give 0.2 and fail. The gap has no lower limit, so a second read that starts
// before the first one ends passes that half of the test.
bool IsReadPair(const ReadIndexEntry& first, const ReadIndexEntry& second) {
    const double gap = second.start_time - first.end_time;
    // Ordering the lengths first keeps the unsigned subtraction below from wrapping.
    const std::uint64_t longer = std::max(first.sequence_length, second.sequence_length);
    const std::uint64_t shorter = std::min(first.sequence_length, second.sequence_length);
    // Two empty reads give 0 / 0, which is not below the limit.
    const double difference = static_cast<double>(longer - shorter) / static_cast<double>(longer);
    return gap < kMaxPairGapSeconds && difference < kMaxPairLengthDifference;
}

void FindReadPairs(const std::string& indexFile, const Fast5Listing& listing,
                   DataSource::BasecallTelemetry* telemetry, std::list<DataSource::FilePair>& pairs) {
    const Common::TsvTable table(indexFile);
    const int readIdColumn = RequireColumn(table, "read_id", indexFile);
    const int runIdColumn = RequireColumn(table, "run_id", indexFile);
    const int channelColumn = RequireColumn(table, "channel", indexFile);
    const int startColumn = RequireColumn(table, "start_time", indexFile);
    const int durationColumn = RequireColumn(table, "duration", indexFile);
    const int lengthColumn = RequireColumn(table, "sequence_length_template", indexFile);
    int fileColumn = table.GetColumnIndex("filename");
    if (fileColumn < 0) {
        fileColumn = table.GetColumnIndex("filename_fast5");
    }
    if (fileColumn < 0) {
        throw std::runtime_error(
            "Required column \"filename\" or \"filename_fast5\" not found in 1d2 index file: " + indexFile);
    }

    std::vector<std::string> files, readIds, runIds, channels;
    std::vector<double> starts, durations;
    std::vector<std::uint64_t> lengths;
    const std::string none;
    table.GetColumn(fileColumn, files, none);
    table.GetColumn(readIdColumn, readIds, none);
    table.GetColumn(runIdColumn, runIds, none);
    table.GetColumn(channelColumn, channels, none);
    table.GetColumn(startColumn, starts, 0.0);
    table.GetColumn(durationColumn, durations, 0.0);
    table.GetColumn(lengthColumn, lengths, std::uint64_t{0});

    std::map<std::string, std::vector<ReadIndexEntry>> groups;
    std::map<std::string, std::uint64_t> missing;
    for (std::size_t row = 0; row < files.size(); ++row) {
        const auto found = listing.find(files[row]);
        if (found == listing.end()) {
            // A row left out leaves no hole in its group: if the middle one of three consecutive
            // reads has no file, the outer two become neighbours and are tested against each
            // other.
            ++missing[files[row]];
            continue;
        }
        ReadIndexEntry entry;
        entry.file_path = (boost::filesystem::path(found->second) / files[row]).string();
        entry.read_id = readIds[row];
        entry.run_id = runIds[row];
        entry.channel = channels[row];
        entry.group_key = entry.run_id + "_" + entry.channel;
        entry.start_time = starts[row];
        entry.end_time = starts[row] + durations[row];
        entry.sequence_length = lengths[row];
        groups[entry.group_key].push_back(std::move(entry));
    }
    WarnAboutMissingFiles(missing);

    for (auto& [key, entries] : groups) {
        // Only neighbours are compared below, so without this order reads close in time could miss
        // each other. Rows with equal start times come in no fixed order.
        std::sort(entries.begin(), entries.end(), [](const ReadIndexEntry& a, const ReadIndexEntry& b) {
            return a.start_time < b.start_time;
        });
        // A group of one gives no candidate. The step stays one after a match, so a read can be in
        // two pairs: with A, B and C close together, both (A, B) and (B, C) are taken.
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
            const ReadIndexEntry& a = entries[i];
            const ReadIndexEntry& b = entries[i + 1];
            if (telemetry != nullptr) {
                // First length over second, so it can exceed 1 (1000 and 800 give 1.25), unlike
                // the relative difference in IsReadPair.
                const float ratio =
                    static_cast<float>(a.sequence_length) / static_cast<float>(b.sequence_length);
                telemetry->AddPairingStats(a.run_id, static_cast<float>(a.end_time), ratio,
                                           static_cast<float>(b.start_time - a.end_time));
            }
            if (!IsReadPair(a, b)) {
                continue;
            }
            // A row listed twice looks like a pair by time and length. It
            // stays a candidate, so that it is accounted for, but the
            // pre-alignment never calls a read with itself.
            if (a.read_id == b.read_id) {
                QLOG_WARNING << "The index file lists read '" << EscapeForLog(a.read_id)
                             << "' more than once; a read is not paired with itself: that candidate comes "
                                "back uncalled.";
            }
            pairs.push_back({a.file_path, b.file_path, a.read_id, b.read_id});
        }
    }
}

}  // namespace Quarro
