/*
 * Drives a run over fastq files: start-up parses the options and sets up logging, then the run
 * opens the summary, lists the inputs and takes them one after another. A file's records go
 * through a threaded loop or, in asynchronous mode, are handed over on the calling thread, which
 * then waits for their completion. An ordinary exception costs one record or one input file, while
 * a RunError passes through the record and file handlers and ends the run with -1. The output
 * files are guarded by a mutex for the map and one for each entry, taken in that order.
 */
#include "apps/read_processor/ReadProcessor.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/iostreams/filter/gzip.hpp>

#include "common/Folders.h"
#include "common/FastQIterable.h"
#include "common/InputFolderWalk.h"
#include "common/ThreadedLoop.h"
#include "common/TimeUtils.h"
#include "common/Version.h"
#include "common/logger/Log.h"
#include "common/logger/LoggerGroup.h"

namespace Quarro {

namespace fs = boost::filesystem;
using Common::logging::EscapeForLog;

namespace {

constexpr std::uint64_t kSubmitAttempts = 10;

// Plain input is read as it is; anything else goes through gzip.
bool IsPlainFastq(const std::string& path) { return fs::path(path).extension() == ".fastq"; }

std::string SourceName(const std::string& path) { return "input file " + path; }

// Whether the logging core would keep a record of the verbose channel.
bool IsVerboseLogged() {
    namespace logging = Common::logging;
    // The record is only opened and then dropped at return, never pushed, so the probe itself
    // writes no log line.
    const ::boost::log::record rec = logging::detail::OpenRecord(
        logging::verbose::get(), logging::attributes::verbose, __PRETTY_FUNCTION__);
    return !!rec;
}

}  // namespace

// An existing file of that name is emptied. The name is kept because Close needs it for its error
// text.
void ReadProcessor::OutputFile::Open(const std::string& file) {
    if (stream.is_open()) {
        stream.close();
    }
    // Error bits left by the previous file must not carry over to this one.
    stream.clear();
    path = file;
    stream.open(file, std::ios::out | std::ios::trunc);
    if (!stream.is_open()) {
        throw std::runtime_error("Failed to open file '" + file + "' for writing.");
    }
}

// Does nothing on a closed file, so the close that ends an input file and the later one in
// clearOutputFiles can both run.
void ReadProcessor::OutputFile::Close() {
    if (!stream.is_open()) {
        return;
    }
    stream.flush();
    stream.close();
    // Error bits stick, so this one test after the close also catches writes that failed earlier.
    if (stream.fail()) {
        stream.clear();
        throw std::runtime_error("Failed to write file '" + path + "'.");
    }
}

ReadProcessor::ReadProcessor() = default;

// The filter chain reads from input_file by reference and therefore goes first. The output files
// are closed without the check, as a destructor must not throw.
ReadProcessor::~ReadProcessor() {
    input_stream.reset();
    input_file.reset();
    progress_display.reset();
    summary_file.close();
    clearOutputFiles();
}

void ReadProcessor::DefineOptions() {
    AddOption("quiet,z", "Quiet mode. Nothing will be output to stdout if this option is set.", &quiet, Flag);
    AddOption("worker_threads,t", "Number of worker threads (at most 1024).", &worker_threads,
              CommandLine | ConfigFile);
    AddOption("input_path,i",
              "Path to input fastq files (a record with a line longer than " +
                  std::to_string(Common::FastQIterable::kMaxLineBytes) + " bytes is skipped).",
              &input_path, CommandLine | Required);
    AddOption("save_path,s", "Path to save fastq files.", &save_path, CommandLine | Required);
    AddOption("recursive,r", "Search for input file recursively.", &recursive, Flag);
    AddOption("trace_categories_logs", "Enable trace logs - list of strings with the desired names.",
              &trace_categories_logs, CommandLine | ConfigFile);
    AddOption("verbose_logs", "Enable verbose logs.", &verbose_logs, Flag);
    DefineProgramOptions();
}

// Accepts 1 to kMaxThreads. The lower bound is tested first so that a negative count never reaches
// the unsigned cast, where -1 would turn into a huge number and be reported as too many threads.
bool ReadProcessor::ValidateParams() {
    // No worker could ever start with fewer than one thread.
    if (worker_threads < 1) {
        QLOG_ERROR << "Invalid number of threads: " << worker_threads;
        // Logging is not set up while options are checked: the text must reach
        // the user with the other option errors.
        errorText += "Invalid number of threads: " + std::to_string(worker_threads) + "\n";
        return false;
    }
    // Every worker is a thread of its own (and each of the barcoder's has a
    // scorer thread besides): beyond the bound a run only exhausts the
    // machine's threads.
    if (static_cast<std::uint64_t>(worker_threads) > kMaxThreads) {
        const std::string text =
            AboveBoundText("worker_threads", static_cast<std::uint64_t>(worker_threads), kMaxThreads);
        QLOG_ERROR << text;
        errorText += text + "\n";
        return false;
    }
    return true;
}

// Ends the process itself when start-up fails or help was asked for, so a caller that gets the
// object back can go on to Run.
ReadProcessor& ReadProcessor::Init(int argc, char** argv, const std::string& dataSubFolder,
                                   const std::string& defaultConfigFile) {
    try {
        // Nothing is logged until logging is set up below: records of the
        // option checks would otherwise reach the logging library's own
        // console sink.
        Common::logging::disableLogging();
        this->defaultConfigFile = defaultConfigFile;
        const std::uint32_t status = Parse(nullptr, "", argc, argv, dataSubFolder);
        if (status & VersionRequested) {
            std::cout << (argc > 0 && argv[0] != nullptr ? argv[0] : "")
                      << ", part of Quarro basecalling suite, (C) The Quarro Developers. Version "
                      << GetVersionString() << std::endl;
        }
        if (status & HelpRequested) {
            std::cout << GetInfoText() << std::endl;
            std::exit(0);
        }
        // Runs before the exit for bad options below, so it has to cope with values that failed
        // their checks.
        HandleParsedOptions();
        if (status != 0) {
            if (!(status & VersionRequested)) {
                std::cout << GetInfoText() << std::endl << GetErrorText() << std::endl;
            }
            // Either an error text or the status bit is enough to stop. A version request with
            // neither goes on with the start-up.
            if (!GetErrorText().empty() || (status & MissingOrInvalid)) {
                std::exit(-1);
            }
        }
        // This special value puts the outputs beside the inputs. It has to be replaced before the
        // folder is created and logging starts, as both use the path. With an empty input path the
        // save path becomes empty too, which means the working directory.
        if (save_path == "INPUT_PATH") {
            save_path = input_path;
        }
        if (!save_path.empty() && !fs::exists(save_path)) {
            Common::CreateFolders(save_path, "save path");
        }
        Common::logging::initLogging(save_path, "read_processor", "read_processor_verbose", quiet,
                                     verbose_logs, trace_categories_logs);
        // Asked once, after logging is set up, and kept, so that the work for each record need not
        // open a log record to find out.
        verbose_enabled = IsVerboseLogged();
    } catch (const std::exception& e) {
        // Nothing may run on a half-made start; logging may not exist yet.
        std::cerr << e.what() << std::endl;
        std::exit(-1);
    } catch (...) {
        std::cerr << "Unknown error during start-up." << std::endl;
        std::exit(-1);
    }
    return *this;
}

// Returns 0 when the inputs were gone through, even if some files or records were given up with a
// logged error, and -1 when an exception reached this level. The summary file is opened first, so
// a save path that cannot be written to ends the run before any input is read.
int ReadProcessor::Run() {
    try {
        summaryFilePath = (fs::path(save_path) / GetSummaryFileName()).string();
        summary_file.open(summaryFilePath, std::ios::out | std::ios::trunc);
        if (!summary_file.is_open()) {
            throw RunError("Failed to open summary file '" + summaryFilePath + "' for writing");
        }
        PrepareRun();
        // Catches a failed write of anything PrepareRun put into the summary before the first
        // input is started.
        checkSummaryFile();

        std::vector<std::string> paths;
        // The list is complete before the loop starts, so fastq files written during the loop are
        // not picked up as input, even when the save path is the input folder. Its size also gives
        // the progress display its total.
        listInputFiles(paths);
        if (!quiet) {
            std::cout << std::endl;
            QLOG_MESSAGE << "Found " << paths.size() << " fastq files.";
            progress_display.reset();
            progress_display = std::make_unique<boost::timer::progress_display>(paths.size(), std::cout);
        }

        const std::int64_t start = Common::GetSteadyTimeMs();
        for (const std::string& path : paths) {
            if (use_async) {
                ProcessFastqFileAsync(path);
            } else {
                ProcessFastqFile(path);
            }
            // Flushing after each file brings a write error to light here, so a full disk ends the
            // run now and not after the last input.
            summary_file.flush();
            checkSummaryFile();
        }
        FinishRun();
        // FinishRun comes before the close so that it can still write to the summary; the check
        // comes after it because closing writes out what is still buffered and can fail.
        summary_file.close();
        checkSummaryFile();
        const std::int64_t end = Common::GetSteadyTimeMs();
        QLOG_MESSAGE << "Done in " << (end - start) << " ms.";
        return 0;
    } catch (const std::exception& e) {
        if (!quiet) {
            std::cerr << std::endl;
        }
        QLOG_ERROR << EscapeForLog(e.what()) << ". Exiting.";
        return -1;
    }
}

// Throws a RunError, not a plain exception, since without its summary the whole run has failed.
void ReadProcessor::checkSummaryFile() {
    if (summary_file.fail()) {
        throw RunError("Failed to write summary file '" + summaryFilePath + "'");
    }
}

// With no input path the file names come from standard input, one a line, until it ends; they are
// taken as given, without the name filter used for a folder.
void ReadProcessor::listInputFiles(std::vector<std::string>& paths) {
    if (input_path.empty()) {
        std::string line;
        while (std::getline(std::cin, line)) {
            paths.push_back(line);
        }
        return;
    }
    std::string folder = input_path;
    // One trailing slash is dropped ("/data/" becomes "/data"), but the root folder "/" is left
    // alone, as it would become empty.
    if (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    Common::WalkInputFolder(folder, recursive, IsFastqInputName,
                            [&paths](const fs::path& path) { paths.push_back(path.string()); });
}

// The second test looks beneath the last extension: "reads.fastq.gz" has the stem "reads.fastq"
// and is taken, while "reads.gz" is not.
bool ReadProcessor::IsFastqInputName(const fs::path& path) {
    return path.extension() == ".fastq" || path.stem().extension() == ".fastq";
}

// The returned stream reads from the input_file member, so it is usable only until the next call
// replaces that member, and must be destroyed or left unread by then.
std::unique_ptr<boost::iostreams::filtering_istream> ReadProcessor::OpenFastqInput(const std::string& path) {
    const bool plain = IsPlainFastq(path);
    input_file.reset();
    input_file =
        std::make_unique<std::ifstream>(path, plain ? std::ios::in : std::ios::in | std::ios::binary);
    if (!input_file->is_open()) {
        throw std::runtime_error("Failed to open file '" + path + "' for reading.");
    }
    auto stream = std::make_unique<boost::iostreams::filtering_istream>();
    if (!plain) {
        // The decompressor has to be pushed before the file: the source completes the chain, and
        // nothing can follow it.
        stream->push(boost::iostreams::gzip_decompressor());
    }
    stream->push(*input_file);
    return stream;
}

// Goes on after a failure so that the remaining files are closed too; the first error text is kept
// and thrown after the loop if `check` is set. It is not a RunError, so it costs the input file
// and not the run.
void ReadProcessor::closeOutputFiles(bool check) {
    std::lock_guard<std::mutex> lock(output_files_mutex);
    std::string failure;
    for (auto& [name, file] : output_files) {
        std::lock_guard<std::mutex> entryLock(file.mutex);
        try {
            file.Close();
        } catch (const std::exception& e) {
            if (failure.empty()) {
                failure = e.what();
            }
        }
    }
    if (check && !failure.empty()) {
        throw std::runtime_error(failure);
    }
}

// The map mutex is taken only after closeOutputFiles has released it; holding it across that call
// would deadlock. Removing the entries also drops their record counts, which makes the counts
// belong to one input file.
void ReadProcessor::clearOutputFiles() {
    closeOutputFiles(false);
    std::lock_guard<std::mutex> lock(output_files_mutex);
    output_files.clear();
}

// Rethrows the exception to sort it by type. RunError must be caught first, or the general handler
// would log it and the run would go on; it leaves this function and ends up in Run.
void ReadProcessor::reportFileError(const std::string& path, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const RunError&) {
        throw;
    } catch (const std::exception& e) {
        QLOG_ERROR << "Error while processing input file " << EscapeForLog(path) << ": "
                   << EscapeForLog(e.what()) << " Will continue with next input file.";
    } catch (...) {
        QLOG_ERROR << "Error while processing input file " << EscapeForLog(path)
                   << ". Will continue with next input file.";
    }
}

void ReadProcessor::advanceProgress() {
    if (!quiet && progress_display) {
        ++*progress_display;
    }
}

// Works on closed files as well, since closing leaves the counts alone; finishInputFile relies on
// that.
std::int32_t ReadProcessor::countOutputRecords() {
    std::lock_guard<std::mutex> lock(output_files_mutex);
    std::int32_t total = 0;
    for (auto& [name, file] : output_files) {
        std::lock_guard<std::mutex> entryLock(file.mutex);
        total += file.count;
    }
    return total;
}

// A failed close throws past the success message, and the caller then reports the file as failed.
void ReadProcessor::finishInputFile(const std::string& path) {
    // What the file's records wrote must be on disk before the file counts
    // as finished.
    closeOutputFiles(true);
    QLOG_INFO << "Successfully finished input file " << EscapeForLog(path) << " (" << countOutputRecords()
              << " reads)";
}

// Must run before the file's records are processed: the position in inputFiles is the file's
// number for noteRepeat. Names stay in the list so that a later repeat can name the earlier file.
void ReadProcessor::beginInputFile(const std::string& path) {
    inputFiles.push_back(path);
    fileRepeats = 0;
}

void ReadProcessor::noteRepeat(const std::string& readId) {
    if (inputFiles.empty()) {
        return;  // a record job run outside any input file
    }
    const std::uint32_t file = static_cast<std::uint32_t>(inputFiles.size() - 1);
    const std::optional<std::uint32_t> first = readIdRepeats.Note(readId, file);
    // The counter goes up only for a repeat, and its old value decides on the warning. With three
    // repeats it reads 0, 1 and 2: the first is reported in full, the others are silent, and
    // endReading gives the total of 3.
    if (!first || fileRepeats++ > 0) {
        return;
    }
    QLOG_WARNING << "Read ID " << EscapeForLog(readId) << " of input file " << EscapeForLog(inputFiles[file])
                 << " was read before "
                 << (*first == file ? std::string("in the same file")
                                    : "from input file " + EscapeForLog(inputFiles[*first]))
                 << "; its record is written again. Further repeats of this file are counted at its end.";
}

// Both counts are logged before the stream's failure is thrown, so that a file read in part still
// has them in the log.
void ReadProcessor::endReading(const Common::FastQIterable& records, const std::string& path) {
    // Invalid records were warned about one by one as they came (the first
    // ones), repeats only at the first: the counts come once at the end.
    const std::uint64_t skipped = records.SkippedRecords();
    if (skipped > 0) {
        QLOG_WARNING << "Skipped " << skipped << " invalid fastq record" << (skipped == 1 ? "" : "s")
                     << " of input file " << EscapeForLog(path) << ".";
    }
    const std::uint64_t repeats = fileRepeats;
    // A single repeat was already reported in full by noteRepeat.
    if (repeats > 1) {
        QLOG_WARNING << "Input file " << EscapeForLog(path) << " repeated " << repeats
                     << " read IDs read before in this run; their records were written again.";
    }
    // A stream that failed ends the file: records read before it have been
    // processed, but the file was not read whole.
    if (records.Failed()) {
        throw std::runtime_error(records.ErrorText());
    }
}

void ReadProcessor::ProcessFastqFile(const std::string& path) {
    QLOG_INFO << "Starting input file " << EscapeForLog(path);
    beginInputFile(path);
    try {
        // Also removes what an earlier input file left open when it failed before its own close.
        clearOutputFiles();
        StartNewFile(path);
        std::unique_ptr<boost::iostreams::filtering_istream> stream = OpenFastqInput(path);
        Common::FastQIterable records(stream.get(), SourceName(path));
        // Cleared before the loop starts, as ProcessRecordTask drops records while the flag is
        // set.
        recordRunFailed = false;
        recordRunError = nullptr;
        const Common::ThreadedLoop<Common::FastQIterable>::Job job = [this](Common::FastQRecord& record) {
            return ProcessRecordTask(record);
        };
        Common::ThreadedLoop<Common::FastQIterable> loop(records, job, worker_threads, kSubmitAttempts);
        loop.Run(true);
        // A RunError met in a record job was stored, not thrown into the loop. Raising it here, on
        // the calling thread, lets reportFileError pass it on to Run.
        if (recordRunError) {
            std::rethrow_exception(recordRunError);
        }
        endReading(records, path);
        finishInputFile(path);
    } catch (...) {
        reportFileError(path, std::current_exception());
    }
    // Reached after a reported failure too, so the display still counts that file; a RunError
    // skips it.
    advanceProgress();
}

// The job for one record in the threaded loop. Once a run error is stored, the records still to
// come return -1 at once, so the loop drains quickly without further output.
int ReadProcessor::ProcessRecordTask(Common::FastQRecord& record) {
    if (recordRunFailed) {
        return -1;
    }
    const std::string readId = record.GetReadId();
    if (readId == Common::FastQRecord::InvalidReadId()) {
        return -1;
    }
    try {
        return processRecord(record, readId, false);
    } catch (const RunError&) {
        // Several jobs can fail at the same time; the lock and the test keep the first error and
        // ignore the rest.
        std::lock_guard<std::mutex> lock(recordRunErrorMutex);
        if (!recordRunError) {
            recordRunError = std::current_exception();
        }
        recordRunFailed = true;
    }
    return -1;
}

// Shared by both modes. An ordinary exception is logged and gives -1, so only this record is lost;
// a RunError goes to the caller, which stores it in the threaded mode and lets it through in the
// asynchronous one.
int ReadProcessor::processRecord(Common::FastQRecord& record, const std::string& readId, bool async) {
    try {
        if (verbose_enabled) {
            QLOG_VERBOSE << "Starting to process read: " << EscapeForLog(readId);
        }
        // Noted before processing, so an id counts as read even if its record then fails.
        noteRepeat(readId);
        return async ? ProcessReadAsync(record, readId) : ProcessRead(record, readId);
    } catch (const RunError&) {
        throw;
    } catch (const std::exception& e) {
        QLOG_ERROR << "Error while processing read " << EscapeForLog(readId) << ": " << EscapeForLog(e.what())
                   << " Continuing with next read.";
    } catch (...) {
        QLOG_ERROR << "Error while processing read " << EscapeForLog(readId)
                   << ". Continuing with next read.";
    }
    return -1;
}

void ReadProcessor::handOverRecords(Common::FastQIterable& records) {
    for (records.Begin(); !records.AtEnd(); records.Increment()) {
        // This refers to the iterable's current record, which Increment moves on from, so
        // ProcessReadAsync must take what it needs before it returns.
        Common::FastQRecord& record = records.current;
        const std::string readId = record.GetReadId();
        if (readId != Common::FastQRecord::InvalidReadId()) {
            processRecord(record, readId, true);
        }
    }
}

void ReadProcessor::ProcessFastqFileAsync(const std::string& path) {
    QLOG_INFO << "Starting input file " << EscapeForLog(path);
    beginInputFile(path);
    try {
        clearOutputFiles();
        StartNewFile(path);
        // The old stream still refers to the old input_file, so it has to go before OpenFastqInput
        // replaces that file.
        input_stream.reset();
        input_stream = OpenFastqInput(path);
        Common::FastQIterable records(input_stream.get(), SourceName(path));
        // An error that stops the hand-over still lets the records handed over
        // finish under this file, so that files never overlap in the
        // program's hands; only a run error leaves at once.
        std::exception_ptr handOverError;
        try {
            handOverRecords(records);
        } catch (const RunError&) {
            throw;
        } catch (...) {
            handOverError = std::current_exception();
        }
        // Records may still be in work when the hand-over ends. Closing the outputs or reading the
        // repeat count before this wait would miss what they have yet to write or note.
        WaitForCompletion();
        if (handOverError) {
            std::rethrow_exception(handOverError);
        }
        endReading(records, path);
        finishInputFile(path);
    } catch (...) {
        reportFileError(path, std::current_exception());
    }
    advanceProgress();
}

}  // namespace Quarro
