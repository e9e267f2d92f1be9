/*
 * Turns each called read into output in a fixed order: the fastq record goes to the writer, under
 * a key and folder chosen from the read's quality, calibration and barcode, then come the summary
 * row, the count for the batch and the telemetry. The summary's mutex and the writer's per-slot
 * locks keep output whole when reads are processed concurrently. CompleteBatch pushes out one
 * batch while the run goes on; Finish closes everything and commits the staged names. A write
 * failure is thrown to the caller, except in the destructor, which logs it.
 */
#include "data_source/FastqProcessor.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/FastQRecord.h"
#include "common/logger/Log.h"
#include "common/ValueFormatter.h"
#include "data_source/BatchManager.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"
#include "pipeline/SummaryFields.h"

#include "telemetry/BasecallTelemetry.h"

namespace DataSource {

namespace {

// A summary field is one cell of a tab-separated line: input-supplied text
// (file names, run ids) must not add cells or lines.
std::string SafeCell(std::string text) {
    // The length is kept, one underscore for each replaced character: "run", a tab and "7" go out
    // as run_7 and still fill one cell.
    for (char& c : text) {
        if (c == '\t' || c == '\r' || c == '\n') {
            c = '_';
        }
    }
    return text;
}

// A template, so that AddCalledRead receives the concrete read type, single or pair, and not the
// base class. A null telemetry means there is none to report to.
template <typename Read>
void ReportToTelemetry(BasecallTelemetry* telemetry, Read& read, const std::string& readId) {
    if (telemetry == nullptr) {
        return;
    }
    // The read is written already; a telemetry that cannot place it (for
    // example because its registration failed at loading) loses only its
    // statistics, never the run.
    try {
        telemetry->AddCalledRead(read);
    } catch (const std::exception& e) {
        QLOG_WARNING << "Telemetry skipped for read '" << Common::logging::EscapeForLog(readId)
                     << "': " << Common::logging::EscapeForLog(e.what());
    }
}

// The system's reason for the failure just seen ("No space left on
// device"), as the end of an error text; a full stop when none is known.
std::string SystemReason() { return errno != 0 ? std::string(": ") + std::strerror(errno) + "." : "."; }

}  // namespace

// Opens the file at once, so a bad path fails at construction and not at the first read. Only a
// file started afresh gets the header; with `append`, rows follow whatever the file holds. With no
// columns the file is still opened, but WriteRow puts nothing in it.
FastqProcessor::SummaryFile::SummaryFile(std::string path_, std::vector<std::string> columns_, bool append,
                                         Common::StagedOutputs* staging)
    : columns(std::move(columns_)), path(std::move(path_)) {
    // SystemReason reads errno, so it is cleared first; otherwise an unrelated earlier failure
    // could be given as the cause.
    errno = 0;
    file.open(staging != nullptr ? staging->Stage(path) : path,
              append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        throw std::runtime_error("Could not open summary file '" + path + "' for writing" + SystemReason());
    }
    if (!append && !columns.empty()) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            file << columns[i] << (i + 1 < columns.size() ? '\t' : '\n');
        }
        // The stream buffers, so without this flush a full disk would show only at some later row.
        file.flush();
        checkWritten();
    }
}

// Expects errno to have been cleared before the operation it judges. A failed stream stays failed,
// so later checks throw as well.
void FastqProcessor::SummaryFile::checkWritten() {
    if (!file.good()) {
        throw std::runtime_error("Failed to write to summary file '" + path + "'" + SystemReason());
    }
}

void FastqProcessor::SummaryFile::WriteRow(const AsyncCaller::ReadHolder& read) {
    if (columns.empty()) {
        return;
    }
    // The row is built first, so a failure cannot leave half a line.
    std::string row;
    const Common::ValueFormatter formatter = Common::ValueFormatter::Summary();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        row += SafeCell(read.GetSummaryFields(columns[i], formatter));
        row += i + 1 < columns.size() ? '\t' : '\n';
    }
    // Formatting is finished before the lock is taken, so threads hold each other up only for the
    // write. Reading `columns` without the lock works because it does not change after
    // construction.
    std::lock_guard<std::mutex> lock(mutex);
    if (!file.is_open()) {
        throw std::runtime_error("Attempted to write to summary file '" + path + "' after closing it.");
    }
    if (ordered) {
        // The tag is the sort key and must be unique. The map would silently keep just the first
        // of two equal tags, so a lost row is turned into an exception.
        if (!heldRows.emplace(read.GetReadTag(), std::move(row)).second) {
            throw std::runtime_error("Two rows of one read tag for summary file '" + path + "'.");
        }
        return;
    }
    writeText(row);
}

// The caller holds the mutex. Success means the stream took the text, perhaps only into its
// buffer; a disk error may come out at a later row, Flush or Close.
void FastqProcessor::SummaryFile::writeText(const std::string& text) {
    errno = 0;
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    checkWritten();
}

// Belongs before the first WriteRow: rows already written stay at the front of the file, outside
// the tag order.
void FastqProcessor::SummaryFile::KeepRowsInReadTagOrder() {
    std::lock_guard<std::mutex> lock(mutex);
    ordered = true;
}

// Does nothing after Close. Held rows are not written here; they go on waiting in memory.
void FastqProcessor::SummaryFile::Flush() {
    std::lock_guard<std::mutex> lock(mutex);
    if (file.is_open()) {
        errno = 0;
        file.flush();
        checkWritten();
    }
}

// A second call returns at once, which lets the destructor follow Finish. Held rows reach the file
// here in ascending tag order, as the map is sorted: tags 7, 2 and 5 are written as 2, 5, 7.
void FastqProcessor::SummaryFile::Close() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!file.is_open()) {
        return;
    }
    // Held rows are given up on a failure: the file is not complete anyway.
    std::map<std::uint64_t, std::string> rows = std::move(heldRows);
    // A moved-from map is valid but its content is unspecified, so it is emptied explicitly.
    heldRows.clear();
    try {
        for (const auto& entry : rows) {
            writeText(entry.second);
        }
    } catch (...) {
        // Closed before rethrowing, so a later Close from the destructor finds nothing to do.
        file.close();
        throw;
    }
    errno = 0;
    file.close();
    // Closing writes out the last buffer and sets the fail bit if that fails, so the check must
    // come after it.
    checkWritten();
}

FastqProcessor::FastqProcessor(const std::string& savePath, std::uint64_t recordsPerFile, bool compress,
                               std::uint64_t numSlots, const std::string& summaryPath, float minQscore_,
                               std::vector<std::string> columns, bool append, bool splitPassFail,
                               BasecallTelemetry* telemetry_, bool replaceOnFinish)
    : staging(replaceOnFinish ? std::make_unique<Common::StagedOutputs>() : nullptr),
      fastqWriter(std::make_unique<Common::BasecallFastqWriter>(savePath, recordsPerFile, compress, numSlots,
                                                                splitPassFail)),
      summary(std::make_unique<SummaryFile>(summaryPath, std::move(columns), append, staging.get())),
      minQscore(minQscore_),
      telemetry(telemetry_) {
    // Must precede the first Write, since the writer picks the staged or the final name at each
    // open.
    fastqWriter->StageFiles(staging.get());
}

// A destructor must not throw, so a close failure is only logged. Summary and writer go before
// `staging`, which is declared first and therefore destroyed last.
FastqProcessor::~FastqProcessor() {
    try {
        summary->Close();
    } catch (const std::exception& e) {
        QLOG_ERROR << Common::logging::EscapeForLog(e.what());
    }
    summary.reset();
    fastqWriter.reset();
}

void FastqProcessor::ProcessRead(AsyncCaller::ReadHolder& read, int slot) {
    AsyncCaller::ReadHolder1D* single = nullptr;
    AsyncCaller::ReadHolderMD* pair = nullptr;
    const AsyncCaller::ReadInfo* info = nullptr;
    bool calibrationStrand = false;
    std::string subfolder;
    std::uint32_t batchId = 0;
    if (read.dimension == AsyncCaller::SINGLE_READ) {
        single = &dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
        calibrationStrand = single->is_calibration_strand;
        subfolder = single->barcode.normalised_id;
        info = &single->info;
        batchId = static_cast<std::uint32_t>(single->info.batch_id);
    } else if (read.dimension == AsyncCaller::READ_PAIR) {
        // A pair is written under the identity of its first read. It keeps batch 0, no subfolder
        // and no calibration flag, and is not counted for a batch below.
        pair = &dynamic_cast<AsyncCaller::ReadHolderMD&>(read);
        info = &pair->info1;
    } else {
        throw std::runtime_error("Unrecognized dimensionality of read object.");
    }

    const Common::FastQRecord record(Common::BuildFastqHeader(*info), read.sequence, read.qstring);
    // The record checks itself only when both texts are present; a call
    // with bases but no qualities (or the reverse) must not be written.
    if (read.sequence.empty() != read.qstring.empty()) {
        record.Validate();
    }
    // The threshold itself passes: with a minimum of 7, a mean of 7.0 passes and 6.9 fails, as
    // does NaN, which compares false. The flag is set before WriteRow asks the read for its
    // fields.
    const bool passes = Passes(read.mean_qscore);
    read.passes_filtering = passes;

    if (!read.sequence.empty()) {
        const std::string key = fastqWriter->MakeFileKey(passes, calibrationStrand, subfolder, batchId);
        // This call also creates the folder, so it has to come before the write.
        const auto folder = fastqWriter->GetOutputFolder(passes, calibrationStrand, subfolder);
        fastqWriter->Write(slot, record, info->run_id, key, folder, batchId);
    }

    // The row goes out before the read counts for its batch: a completed
    // batch must have every row. Reads without a call complete it too.
    summary->WriteRow(read);
    if (single != nullptr && batch_manager) {
        batch_manager->readCompleted(batchId);
    }

    if (single != nullptr) {
        ReportToTelemetry(telemetry, *single, info->read_id);
    } else {
        ReportToTelemetry(telemetry, *pair, info->read_id);
    }
}

// WriteRow fills cells by position in this list, so its order is the file's order. Calibration
// detection alone gives 18 + 12 = 30 columns; adding barcoding without trimming gives 47.
std::vector<std::string> BasecallerSummaryColumns(bool calibrationDetection, bool barcoding,
                                                  bool trimBarcodes) {
    std::vector<std::string> columns = {"filename",
                                        "read_id",
                                        "run_id",
                                        "batch_id",
                                        "channel",
                                        "mux",
                                        "start_time",
                                        "duration",
                                        "num_events",
                                        "passes_filtering",
                                        "template_start",
                                        "num_events_template",
                                        "template_duration",
                                        "sequence_length_template",
                                        "mean_qscore_template",
                                        "strand_score_template",
                                        "median_template",
                                        "mad_template"};
    if (calibrationDetection) {
        columns.insert(columns.end(), {"calibration_strand_genome", "calibration_strand_genome_start",
                                       "calibration_strand_genome_end", "calibration_strand_strand_start",
                                       "calibration_strand_strand_end", "calibration_strand_num_insertions",
                                       "calibration_strand_num_deletions", "calibration_strand_num_aligned",
                                       "calibration_strand_num_correct", "calibration_strand_identity",
                                       "calibration_strand_accuracy", "calibration_strand_score"});
    }
    if (barcoding) {
        const std::vector<std::string> barcode = BarcodeSummaryColumns(trimBarcodes);
        columns.insert(columns.end(), barcode.begin(), barcode.end());
    }
    return columns;
}

// If the summary flush throws, the batch's fastq files are left open.
void FastqProcessor::CompleteBatch(std::uint32_t batchId) {
    summary->Flush();
    fastqWriter->CloseBatch(batchId);
}

void FastqProcessor::Finish() {
    // Everything is closed even after a failure; the first failure is thrown.
    std::exception_ptr failure;
    try {
        summary->Close();
    } catch (...) {
        failure = std::current_exception();
    }
    // Every slot is tried even when an earlier one fails. Closing also makes the slot refuse
    // further writes.
    for (std::uint64_t slot = 0; slot < fastqWriter->NumSlots(); ++slot) {
        try {
            fastqWriter->CloseFiles(static_cast<int>(slot));
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Reached only when every close succeeded, so after a failed close the existing files of the
    // same names are not replaced.
    if (staging) {
        staging->Commit();
    }
}

}  // namespace DataSource
