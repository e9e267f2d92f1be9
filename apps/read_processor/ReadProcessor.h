#pragma once
// Quarro::ReadProcessor: the frame of the fastq-driven programs. It owns
// the options they share, the start of a program (Init: options, help,
// version and error exits, save path, logging) and the run (Run: summary
// file, the program's set-up, input discovery, progress display, the input
// files one after another, the run time).
//
// A program derives from it and supplies the pure virtual operations. Each
// input file takes one of two paths:
// - synchronous (default): every record is a job on a Common::ThreadedLoop
//   of "worker_threads" slots calling ProcessRead, possibly on many threads
//   at once; all jobs of a file end before the next file starts;
// - asynchronous (`use_async` set by PrepareRun): the main thread hands
//   every record to ProcessReadAsync, then calls WaitForCompletion, while
//   the program's own workers do the work.
//
// Locks a program takes, in this order: `output_files_mutex` (only to look
// up or insert an entry), the mutex of one OutputFile, `summary_mutex`.
//
//   int main(int argc, char** argv) {
//     MyProgram program;
//     const int code = program.Init(argc, argv, "", "").Run();
//     return code;
//   }

#include <atomic>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/timer/progress_display.hpp>

#include "apps/read_processor/ReadIdRepeats.h"
#include "common/FastQRecord.h"
#include "common/Parameters.h"

namespace Common {
class FastQIterable;
}

namespace Quarro {

class ReadProcessor : public Common::Parameters {
public:
    // An error that ends the whole run, not only the input file it happened
    // in: the per-file and per-record handlers pass it on, and Run reports
    // it and returns -1 (a worker that died, a summary that cannot be
    // written, output that cannot be finished).
    class RunError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // One output file of the current input file, created and used by the
    // program under `output_files_mutex`; `count` is the number of records
    // written through it, summed for the message that ends the input file.
    struct OutputFile {
        std::mutex mutex;
        std::ofstream stream;
        std::int32_t count = 0;

        // Opens the stream on `file`, truncating it; throws "Failed to open
        // file '<file>' for writing." when that fails.
        void Open(const std::string& file);
        // Flushes and closes an open stream; throws "Failed to write file
        // '<file>'." when anything written was lost. Does nothing when closed.
        void Close();
        const std::string& Path() const { return path; }

    private:
        std::string path;
    };

    ReadProcessor();
    ReadProcessor(const ReadProcessor&) = delete;
    ReadProcessor& operator=(const ReadProcessor&) = delete;
    // Releases the record stream before the file under it, then the progress
    // display, the summary file and the output files.
    ~ReadProcessor() override;

    bool ValidateParams() override;

    // Parses the options (`dataSubFolder` joins the default data path,
    // `defaultConfigFile` is read when "config" is not given), answers help
    // and version requests, reports option errors, runs HandleParsedOptions,
    // creates the save path and sets logging up. Ends the process with 0
    // after a help request and with -1 on option errors or when any of these
    // steps throws (its text on standard error).
    ReadProcessor& Init(int argc, char** argv, const std::string& dataSubFolder,
                        const std::string& defaultConfigFile);

    // The run; 0 when it went through, -1 when an error ended it.
    int Run();

    // One input file on either path; errors of the file are logged and the
    // next file can follow (only a RunError leaves them).
    void ProcessFastqFile(const std::string& path);
    void ProcessFastqFileAsync(const std::string& path);

    // The job of the synchronous path: one record, on a worker slot.
    int ProcessRecordTask(Common::FastQRecord& record);

    // The record stream of `path`: plain for the extension ".fastq", gzip
    // otherwise. The stream is made `input_file`'s filter; throws when the
    // file cannot be opened.
    std::unique_ptr<boost::iostreams::filtering_istream> OpenFastqInput(const std::string& path);

    // A fastq input file's name: "*.fastq" or "*.fastq.<ext>".
    static bool IsFastqInputName(const boost::filesystem::path& path);

protected:
    void DefineOptions() override;

    // Registers the program's own options and usage text.
    virtual void DefineProgramOptions() = 0;
    // A log file name of the program's own (the frame's are fixed).
    virtual std::string GetLogFileName() = 0;
    // The file name of the summary file in the save path.
    virtual std::string GetSummaryFileName() = 0;
    // Work right after parsing, also after a failed parse.
    virtual void HandleParsedOptions() {}
    // Set-up of the run once the summary file is open; writes its header.
    virtual void PrepareRun() = 0;
    // Prepares the outputs of one input file.
    virtual void StartNewFile(const std::string& path) = 0;
    // One record on the synchronous path; called on many threads at once.
    virtual int ProcessRead(Common::FastQRecord& record, const std::string& readId) = 0;
    // Hands one record to the program's workers, on the main thread.
    virtual int ProcessReadAsync(Common::FastQRecord& record, const std::string& readId) = 0;
    // Returns once every record handed over so far is finished.
    virtual void WaitForCompletion() = 0;
    // Ends the run's outputs after the last input file, before "Done in";
    // an exception fails the run.
    virtual void FinishRun() {}

    // Closes the stream of every output file; with `check` a lost write
    // throws (after every stream is closed).
    void closeOutputFiles(bool check);
    // Closes every output file quietly and empties the list.
    void clearOutputFiles();

public:
    std::map<std::string, OutputFile> output_files;
    std::mutex output_files_mutex;
    std::mutex summary_mutex;
    std::ofstream summary_file;
    bool verbose_enabled = false;
    bool quiet = false;
    bool recursive = false;
    bool verbose_logs = false;
    bool use_async = false;
    std::int32_t worker_threads = 4;
    std::string input_path;
    std::string save_path;
    std::string trace_categories_logs;
    std::unique_ptr<boost::timer::progress_display> progress_display;
    std::unique_ptr<boost::iostreams::filtering_istream> input_stream;
    std::unique_ptr<std::ifstream> input_file;

private:
    std::int32_t countOutputRecords();
    void finishInputFile(const std::string& path);
    void handOverRecords(Common::FastQIterable& records);
    // One record through ProcessRead or ProcessReadAsync; a failure of the
    // record is logged and gives -1, a RunError is passed on.
    int processRecord(Common::FastQRecord& record, const std::string& readId, bool async);
    // Throws a RunError once the summary file has lost a write.
    void checkSummaryFile();
    // Starts counting the repeats and numbering the records of `path`.
    void beginInputFile(const std::string& path);
    // Warns once per file when a record's read id came before in the run.
    void noteRepeat(const std::string& readId);
    // What reading `path` skipped and repeated, once at its end; throws when
    // the stream failed before the file's end.
    void endReading(const Common::FastQIterable& records, const std::string& path);
    void listInputFiles(std::vector<std::string>& paths);
    // The per-file error message of both paths; passes a RunError on.
    void reportFileError(const std::string& path, std::exception_ptr error);
    void advanceProgress();
    // The first RunError a record job met on the synchronous path; later
    // jobs of the file are skipped and the file ends with it.
    std::atomic<bool> recordRunFailed{false};
    std::exception_ptr recordRunError;
    std::mutex recordRunErrorMutex;
    std::string summaryFilePath;
    ReadIdRepeats readIdRepeats;
    // Every input file begun in the run, by number; the current one last.
    std::vector<std::string> inputFiles;
    std::atomic<std::uint64_t> fileRepeats{0};
};

}  // namespace Quarro
