/*
 * Sorts fastq records by detected barcode, using a pool of worker threads fed through a bounded
 * list. HandleParsedOptions loads the arrangements, and PrepareRun then builds one scorer per
 * worker before starting the threads. ProcessReadAsync queues records, and WriteResults turns a
 * record's detections into a summary row and a fastq entry. WaitForCompletion compares the
 * submitted and processed counts to learn when the queue is done. A failure is stored by failRun
 * and thrown again by throwIfFailed in the methods that feed, wait for and finish the run.
 */
#include "apps/barcoder/Barcoder.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "barcoding/BarcodeScorer.h"
#include "barcoding/BarcodeTrimmer.h"
#include "common/Version.h"
#include "common/logger/Log.h"
#include "data_source/FastqWriter.h"
#include "pipeline/SummaryFields.h"

namespace Quarro {

namespace fs = boost::filesystem;
using Common::logging::EscapeForLog;

namespace {

// How many records the main thread lets wait for a worker before it waits
// itself: enough to keep every scorer busy, far from a whole file.
constexpr std::size_t kInputListCapacity = 4096;

// A named object rather than a literal because WriteResults keeps a pointer to it as the
// arrangement of a record without detections.
const std::string kUnclassified = "unclassified";

// Fills the same six columns as WriteEnd, an id and five zeros, so that later columns stay in
// place when an end has no barcode.
void WriteAbsentEnd(std::ostream& row) {
    row << '\t' << Barcoding::NO_BARCODE_ID;
    for (int i = 0; i < 5; ++i) {
        row << "\t0";
    }
}

// `lastColumn` is the match's start index for the front end and the distance computed from the
// rear window for the rear end.
void WriteEnd(std::ostream& row, const Barcoding::BarcodeEndResult& end, std::int64_t lastColumn) {
    row << '\t' << end.id << '\t' << end.score << '\t' << end.refseq << '\t' << end.foundseq << '\t'
        << end.foundseq.size() << '\t' << lastColumn;
}

void SleepFor(std::chrono::milliseconds time) {
    // sleep_for resumes after a signal by itself.
    std::this_thread::sleep_for(time);
}

}  // namespace

Barcoder::Barcoder() = default;

// The workers must have ended before anything they use is released. The scorers hold a plain
// pointer to the manager, so `workers` is cleared before `manager` is reset.
Barcoder::~Barcoder() {
    stopWorkers();
    writer.reset();
    selected_arrangements.clear();
    held_records.clear();
    input_list.reset();
    workers.clear();
    manager.reset();
}

// The flag and the closed list come before WaitAll; the other way round, the wait could last
// forever on workers still expecting records. `input_list` is null if PrepareRun did not get as
// far as making it.
void Barcoder::stopWorkers() {
    stop_flag = true;
    if (input_list) {
        input_list->Close();
    }
    worker_pool.WaitAll();
}

void Barcoder::DefineProgramOptions() {
    AddOption("records_per_fastq,q",
              "Maximum number of records per fastq file, 0 means use a single file (per run id).",
              &records_per_fastq, CommandLine);
    AddOption("compress_fastq", "Compress fastq output files with gzip.", &compress_fastq, Flag);
    AddOption("print_kits", "Output all available barcoding kits.", &print_kits, Flag);
    AddOption("device,x",
              "Specify GPU device to accelerate barcode detection: 'auto', or 'cuda:<device_id>'.", &device,
              CommandLine);
    barcoding_options.AddOptions(*this, true);
    usageText =
        "\nUsage:\n\n  quarro_barcoder -i <input fastq path> -s <save path>\nWith kit name:\n"
        "  quarro_barcoder -i <input fastq path> -s <save path> --barcode_kits <kit name>\n"
        "List supported barcoding kits:\n  quarro_barcoder --print_kits\n\n";
}

std::string Barcoder::GetLogFileName() { return "quarro_barcoder.log"; }

std::string Barcoder::GetSummaryFileName() { return "barcoding_summary.txt"; }

void Barcoder::HandleParsedOptions() {
    manager.reset();
    manager = std::make_shared<Barcoding::BarcodeManager>("ACGT");
    if (barcoding_options.arrangements_files.empty()) {
        throw std::runtime_error("No arrangements files specified!");
    }
    // Loaded before print_kits is looked at, because the printed kits come from these
    // arrangements.
    manager->LoadArrangements(barcoding_options.arrangements_files, GetDataPath().string());
    if (print_kits) {
        std::cout << "Available barcoding kits are:\n";
        for (const std::string& kit : manager->GetCompatibleKits()) {
            std::cout << kit << "\n";
        }
        std::cout.flush();
        // exit ends the process without unwinding the stack, so a Barcoder held in a local
        // variable is not destroyed on this way out.
        std::exit(0);
    }
    if (!device.empty()) {
        throw std::runtime_error("This build does not support GPU barcoding acceleration.");
    }
}

// The columns must match what WriteResults streams: 6 for the read and its arrangement, 6 for each
// end, and 2 more when trimming is on, so 18 or 20 in all.
std::string Barcoder::SummaryHeader(bool trimBarcodes) {
    std::string header = "read_id";
    for (const std::string& column : DataSource::BarcodeSummaryColumns(trimBarcodes)) {
        header += "\t" + column;
    }
    return header + "\n";
}

void Barcoder::PrepareRun() {
    Barcoding::BarcodingOptions& opts = barcoding_options;
    score_matrix = Barcoding::LoadScoreMatrix((GetDataPath() / opts.score_matrix_filename).string());
    gap_penalties = {opts.start_gap1, opts.end_gap1, opts.open_gap1, opts.extend_gap1,
                     opts.start_gap2, opts.end_gap2, opts.open_gap2, opts.extend_gap2};
    opts.Validate();
    min_score_rear = opts.min_score_rear_override;

    if (!opts.barcode_kits.empty()) {
        selected_arrangements = manager->SelectArrangementsForKits(opts.barcode_kits);
        // The set names each source file once, however many selected arrangements come from it.
        // The option text is then rewritten to these files, so the log below shows the ones in
        // use; the manager has loaded its arrangements already and is not affected.
        std::set<std::string> files;
        for (const auto& arrangement : selected_arrangements) {
            files.insert(arrangement.source_file);
        }
        opts.arrangements_files.clear();
        for (const std::string& file : files) {
            opts.arrangements_files += file + " ";
        }
    } else {
        selected_arrangements = manager->GetArrangements();
    }

    // An arrangement counts as single when either of its barcodes is empty. If 10 of 10 are
    // single, or none is selected, no read could pass and the run is refused; with 4 of 10 it goes
    // on and logs a notice.
    if (opts.require_barcodes_both_ends) {
        std::size_t single = 0;
        for (const auto& arrangement : selected_arrangements) {
            if (arrangement.barcode1.empty() || arrangement.barcode2.empty()) {
                ++single;
            }
        }
        if (selected_arrangements.empty() || single == selected_arrangements.size()) {
            throw std::runtime_error(
                "All configurations only have one barcode, so 'require_barcodes_both_ends' cannot be "
                "specified");
        }
        if (single > 0) {
            QLOG_INFO << "Specifying 'require_barcodes_both_ends' whilst having barcode kits with only "
                         "one barcode in the configuration means these kits will have 'unclassified' "
                         "as the result.";
        }
    }

    {
        std::lock_guard<std::mutex> lock(summary_mutex);
        summary_file << SummaryHeader(opts.trim_barcodes);
    }

    QLOG_MESSAGE << "OVK Quarro barcoding software version " << GetVersionString() << "\n"
                 << "input path:         " << EscapeForLog(input_path) << "\n"
                 << "save path:          " << EscapeForLog(save_path) << "\n"
                 << "arrangement files:  " << EscapeForLog(opts.arrangements_files) << "\n"
                 << "min. score front:   " << opts.min_score << "\n"
                 << "min. score rear:    " << min_score_rear;

    // The old writer is destroyed before the new one is made, so the two never have output files
    // open at the same time.
    writer.reset();
    writer =
        std::make_unique<Common::BarcodeFastqWriter>(save_path, records_per_fastq, compress_fastq, 1, false);
    use_async = true;

    // stopWorkers and failRun close the list, so each run starts with a new one.
    input_list = std::make_unique<RecordInputList>(kInputListCapacity);
    worker_pool.Resize(static_cast<std::uint64_t>(worker_threads));
    workers.clear();
    // Sized once, before any thread starts: the pool is given pointers to these elements, and a
    // later resize would leave them dangling.
    workers.resize(static_cast<std::size_t>(worker_threads));
    stop_flag = false;
    // Both counts restart together, since WaitForCompletion ends when they are equal.
    submitted = 0;
    processed = 0;
    for (std::int32_t i = 0; i < worker_threads; ++i) {
        Worker& worker = workers[static_cast<std::size_t>(i)];
        worker.owner = this;
        worker.index = i;
        // The scorer gets a plain pointer from the shared manager, so `manager` must not be
        // replaced while workers exist.
        worker.scorer = std::make_shared<Barcoding::BarcodeScorer>(
            opts.front_window_size, opts.rear_window_size, manager.get(), score_matrix.View(), gap_penalties,
            opts.min_score, min_score_rear, opts.require_barcodes_both_ends);
    }
    // Workers start only once every scorer is built: a failing scorer leaves
    // no worker polling a half-made list.
    for (std::int32_t i = 0; i < worker_threads; ++i) {
        // A negative result means the job was not taken. Workers started before it keep running
        // until the destructor's stopWorkers ends them.
        if (worker_pool.AssignJob(&workers[static_cast<std::size_t>(i)], &Worker::Run, i) < 0) {
            throw std::runtime_error("Could not start worker thread " + std::to_string(i));
        }
    }
}

// Output is split by barcode and not by input file, so the path is ignored and only the save
// folder is ensured. An error while checking counts as missing; create_directories then makes the
// folder or throws.
void Barcoder::StartNewFile(const std::string&) {
    boost::system::error_code ec;
    if (!fs::exists(save_path, ec) || ec) {
        // A path streams quoted, with '"' and '&' escaped by '&'.
        QLOG_INFO << "Creating output folder " << fs::path(save_path);
        fs::create_directories(save_path);
    }
}

// PrepareRun sets use_async, which stands for the ProcessReadAsync path; this one is refused.
int Barcoder::ProcessRead(Common::FastQRecord&, const std::string&) {
    throw std::runtime_error("Non-async barcoding no longer supported!");
}

// Waits while the list is full, which keeps the reading thread from running far ahead of the
// workers.
int Barcoder::ProcessReadAsync(Common::FastQRecord& record, const std::string&) {
    throwIfFailed();
    if (!input_list->Push(record)) {
        // Checked again because a worker may have failed while Push was waiting. failRun sets
        // `failed` before it closes the list, so a refusal caused by a failure reports that
        // failure's text; the general message remains for a list closed by stopWorkers.
        throwIfFailed();
        throw RunError("The barcoding workers have stopped.");
    }
    // Counted once the list has accepted the record; counting a refused one would leave
    // WaitForCompletion short forever.
    ++submitted;
    return 1;
}

void Barcoder::WaitForCompletion() {
    while (processed.load() != submitted) {
        // A record whose writing throws is not counted as processed, so the counts may never meet
        // after a failure. Without this check the loop would not end.
        throwIfFailed();
        SleepFor(std::chrono::milliseconds(10));
    }
    // A failure may be stored between the last check in the loop and the counts becoming equal.
    throwIfFailed();
}

void Barcoder::FinishRun() {
    // The fastq files must be complete on disk (gzip trailers included)
    // before the run reports success.
    throwIfFailed();
    if (writer) {
        writer->CloseFiles(0);
    }
}

// The first text is kept, as later failures are often consequences of it. The order matters: text,
// then flag, then closed list, so whoever sees the flag finds the text, and whoever is refused by
// the list finds the flag.
void Barcoder::failRun(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (failure_text.empty()) {
            failure_text = text;
        }
    }
    failed = true;
    if (input_list) {
        input_list->Close();
    }
}

// The flag is read without the lock, which keeps the check cheap for every submitted record. It is
// not cleared here, so later calls throw the same text again.
void Barcoder::throwIfFailed() {
    if (!failed) {
        return;
    }
    std::lock_guard<std::mutex> lock(failure_mutex);
    throw RunError(failure_text);
}

// An empty result list makes WriteResults file the record as unclassified. It is counted after the
// write, so WaitForCompletion cannot return while the record is still being written.
void Barcoder::writeUnbarcoded(Common::FastQRecord& record) {
    WriteResults({}, record);
    ++processed;
}

// Expects the best detection first, as only results.front() decides the row, the trimming and the
// output folder. The record is changed in place: trimmed, then given a "barcode" header field.
void Barcoder::WriteResults(const std::vector<Barcoding::ArrangementDetectResult>& results,
                            Common::FastQRecord& record) {
    OutputFile* counter = nullptr;
    {
        std::lock_guard<std::mutex> lock(output_files_mutex);
        // One entry with the empty key counts the records of all inputs; its locks are released
        // before the summary lock is taken.
        counter = &output_files[""];
    }
    {
        std::lock_guard<std::mutex> lock(counter->mutex);
        ++counter->count;
    }

    const Barcoding::BarcodingOptions& opts = barcoding_options;
    const std::string readId = record.GetReadId();
    const std::string runId = record.GetRunId();
    // Held to the end of the method, so rows and fastq records come out in the same order and the
    // writer is used here by one thread at a time.
    std::lock_guard<std::mutex> lock(summary_mutex);
    if (verbose_enabled) {
        QLOG_VERBOSE << "first 10 results of front & rear barcode detection: ";
    }
    std::ostringstream row;
    std::int32_t frontTrimmed = 0;
    std::int32_t rearTrimmed = 0;
    const std::string* arrangement = &kUnclassified;
    if (results.empty()) {
        // Nothing to describe: a full row all the same, so that every record
        // in the fastq output has its row.
        row << readId << '\t' << kUnclassified << '\t' << kUnclassified << '\t' << Barcoding::NO_BARCODE_ID
            << '\t' << Barcoding::NO_BARCODE_ID << '\t' << 0;
        WriteAbsentEnd(row);
        WriteAbsentEnd(row);
        if (verbose_enabled) {
            QLOG_VERBOSE << "all arrangements below min_score";
        }
    } else {
        const Barcoding::ArrangementDetectResult& best = results.front();
        arrangement = &best.normalised_id;
        row << readId << '\t' << best.normalised_id << '\t' << best.id << '\t' << best.kit << '\t'
            << best.variant << '\t' << best.score;
        if (!best.front.id.empty()) {
            // A front match below min_score still gets its columns in the row, but the read is
            // left uncut there.
            if (opts.trim_barcodes && best.front.score >= opts.min_score) {
                frontTrimmed = Common::BarcodeTrimmer::TrimFrontBarcode(
                    best.front.index, static_cast<int>(best.front.foundseq.size()), opts.num_extra_bases_trim,
                    record.sequence, record.qstring);
            }
            WriteEnd(row, best.front, best.front.index);
        } else {
            WriteAbsentEnd(row);
        }
        if (!best.rear.id.empty()) {
            // The window cannot exceed the sequence: with a rear window of 150, a sequence of 1000
            // bases gives 150 and one of 90 gives 90. The max with 0 keeps a negative option from
            // turning into a huge unsigned size.
            const std::int32_t window = static_cast<std::int32_t>(std::min<std::size_t>(
                static_cast<std::size_t>(std::max(opts.rear_window_size, 0)), record.sequence.size()));
            // Turns an index counted from the window's start into the distance from the match's
            // end to the window's end: window 150, index 100 and 24 matched bases give 150 - 24 -
            // 100 = 26.
            const std::int64_t endIndex = static_cast<std::int64_t>(window) -
                                          static_cast<std::int64_t>(best.rear.foundseq.size()) -
                                          best.rear.index;
            if (opts.trim_barcodes && best.rear.score >= min_score_rear) {
                rearTrimmed = Common::BarcodeTrimmer::TrimRearBarcode(
                    window, best.rear.index, opts.num_extra_bases_trim, record.sequence, record.qstring);
            }
            WriteEnd(row, best.rear, endIndex);
        } else {
            WriteAbsentEnd(row);
        }
    }
    // Present under the same option as the two extra header columns; an end that was not cut shows
    // 0.
    if (opts.trim_barcodes) {
        row << '\t' << frontTrimmed << '\t' << rearTrimmed;
    }
    row << '\n';
    summary_file << row.str();
    if (verbose_enabled) {
        for (std::size_t i = 0; i < results.size() && i < 10; ++i) {
            QLOG_VERBOSE << EscapeForLog(results[i].ToString());
        }
    }
    record.AddHeaderField("barcode", *arrangement);
    // The folder and the header field both use the normalised id, or "unclassified"; the raw id
    // appears in the summary row alone.
    const fs::path folder = writer->GetOutputFolder(*arrangement);
    writer->Write(0, record, runId, *arrangement, folder, 0);
}

}  // namespace Quarro
