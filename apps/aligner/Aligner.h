#pragma once
// Quarro::Aligner: the program class of quarro_aligner. On the fastq frame's
// synchronous path every record is aligned to the reference by one
// Minimap2Caller shared by all worker threads; each input file gets a SAM
// file of its own (the input's path below the input folder, its last
// extension replaced by ".sam") that starts with the reference's "@SQ"
// lines, and every aligned record a row of "alignment_summary.txt".
//
// Locks, in this order: `output_files_mutex` (only to find the SAM entry),
// the entry's mutex (the record's SAM lines and its count), `summary_mutex`
// (the record's row). The alignment itself runs with none of them held, so
// a record's SAM lines and its row are written as one unit, in the order in
// which the workers take the entry's mutex.

#include <map>
#include <memory>
#include <string>

#include "apps/read_processor/ReadProcessor.h"
#include "common/FastQRecord.h"

namespace ThirdPartyAlignment {
class Minimap2Caller;
struct AlignmentResult;
}  // namespace ThirdPartyAlignment

namespace Quarro {

class Aligner : public ReadProcessor {
public:
    // Thrown by PrepareRun once "Failed to load index ..." is logged. It is
    // no std::exception, so the frame's Run lets it through to main, which
    // ends the program with 1 after the aligner (and its log) is finished.
    struct IndexLoadFailure {};

    Aligner();
    // Releases the caller (and with it the index) before the frame goes.
    ~Aligner() override;

    // The header line of "alignment_summary.txt" (with its line end) and one
    // record's row.
    static std::string SummaryHeader();
    static std::string SummaryRow(const std::string& readId,
                                  const ThirdPartyAlignment::AlignmentResult& result);

protected:
    void DefineProgramOptions() override;
    std::string GetLogFileName() override;
    std::string GetSummaryFileName() override;
    void PrepareRun() override;
    void StartNewFile(const std::string& path) override;
    int ProcessRead(Common::FastQRecord& record, const std::string& readId) override;
    int ProcessReadAsync(Common::FastQRecord& record, const std::string& readId) override;
    void WaitForCompletion() override;

public:
    std::string reference_path;
    float min_coverage = 0.6f;
    std::unique_ptr<ThirdPartyAlignment::Minimap2Caller> caller;

private:
    // The SAM file of `path` below the save path.
    std::string samPathOf(const std::string& path) const;

    // SAM files written so far in this run (as resolved paths) and the input
    // each one belongs to: no later input may truncate one of them.
    std::map<std::string, std::string> sam_inputs;
};

}  // namespace Quarro
