#pragma once
// What the set-up of a resumed run needs: the earlier run's state, read
// once from its logs, and the cut of its outputs back to the completed
// batches once the new run's summary columns are known.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "data_source/Resume.h"

namespace DataSource {

class ResumeState {
public:
    // Finds the earlier run's log, logs "Resuming basecall from previous
    // logfile: " with its first file, and follows its resume chain. Nothing on
    // disk is changed. Without an earlier log the text "Resume of previous
    // basecall was requested but no previous logfile could be found in
    // <save path>.\n" is logged on the error channel and thrown as
    // std::runtime_error; a broken chain throws as ParsePreviousLogs does.
    static ResumeState Load(const std::string& savePath);

    // The first batch of the new run: one more than the largest completed
    // batch, or 0 when none completed.
    std::uint32_t FirstBatchId() const;

    const PreviousRunState& State() const { return state; }

    // The canonical forms of the completed input files, for an input scan
    // that compares CanonicalInputName of each file it finds: a file named
    // another way (another spelling of the input path, names from standard
    // input) is still recognised and never called twice.
    const std::set<std::string>& ProcessedCanonical() const { return canonicalInputs; }

    // The form in which input files are compared: absolute, links resolved as
    // far as the path exists, the rest normalised.
    static std::string CanonicalInputName(const std::string& inputFile);

    // Cuts the summary back to the completed batches (its header is checked
    // against `columns` first) and then removes the fastq files of the other
    // batches. Called once the summary columns are known and before the fastq
    // processor is built.
    void CutOutputs(const std::vector<std::string>& columns) const;

    // Calls `kept` with the read id and the input file name of every row of
    // the cut summary (the reads of the completed batches), in file order,
    // so that the new run treats them as read. Called after CutOutputs.
    void ForEachKeptRead(
        const std::function<void(const std::string& readId, const std::string& fileName)>& kept) const;

private:
    ResumeState() = default;

    std::string savePath;
    PreviousRunState state;
    std::set<std::string> canonicalInputs;
};

}  // namespace DataSource
