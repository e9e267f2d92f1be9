#pragma once
// Resume of an interrupted run: its state is rebuilt from its own outputs.
// The log files tell which batches of input files were dispatched and
// completed; the summary and the fastq files are cut back to the completed
// batches. A resumed run logs which log it resumed from, so the chain of
// resumed runs can be followed back to the first one.
//
// Nothing here changes a file before everything it depends on has been
// checked, and a failure leaves the earlier outputs whole: a second resume
// after a failed one still finds everything it needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace DataSource {

// One run's stretch of a log file: lines [firstLine, endLine) counted from 0.
// A run usually owns its files whole; two runs started within the same
// second share one file (the logger appends to it), and each owns a part.
struct LogFilePart {
    std::string path;
    std::size_t firstLine = 0;
    std::size_t endLine = static_cast<std::size_t>(-1);
};

// The log of one run, in time order; the first part begins with the run's
// start-up banner.
struct LogFileGroup {
    std::vector<LogFilePart> parts;

    // The file that holds the run's banner.
    const std::string& FirstPath() const { return parts.front().path; }
};

struct PreviousRunState {
    // Input files (as the batch manager logged them) whose batch completed.
    std::set<std::string> processedInputs;
    // Completed batches of the run, then those inherited from the runs it
    // resumed. A batch whose logged inputs do not add up is left out: its
    // rows and files are dropped and its inputs called again, so no read is
    // lost or written twice.
    std::vector<std::int32_t> completedBatches;
};

// The log groups of the earlier runs in the save path, oldest first, without
// the newest (the running program's own log).
std::vector<LogFileGroup> FindPreviousLogFiles(const std::string& savePath);

// The state of the run of the last group, following its resume chain; every
// group it consumes is removed from `groups`. Throws std::runtime_error when
// the chain does not lead to the next older run.
PreviousRunState ParsePreviousLogs(std::vector<LogFileGroup>& groups);

// Removes, below the save path, the fastq output files of batches that did
// not complete. Only files named like the fastq writer's output are looked
// at; everything else is left alone.
void ResumeFastqFiles(const std::string& savePath, const std::vector<std::int32_t>& completedBatches);

// Rewrites "sequencing_summary.txt" to its header and the rows of completed
// batches; the earlier file is kept as "sequencing_summary.txt.prev" (or the
// first free ".prev.N" when that exists). The header is checked against the
// new run's columns before anything is changed.
void ResumeSummaryFile(const std::string& savePath, const std::vector<std::int32_t>& completedBatches,
                       const std::vector<std::string>& columns);

// The batch id of a fastq output file named
// "fastq_runid_<run>_<batch>_<index>.fastq[.gz]" (read from the right, as
// run ids may hold "_"); none for any other name.
std::optional<std::uint32_t> BatchIdFromFastqName(const std::string& fileName);

}  // namespace DataSource
