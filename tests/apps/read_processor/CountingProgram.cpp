// A small fastq program on the frame, for the frame's tests: it counts the
// records of every input file, writes their ids into "<input name>.ids" in
// the save path and one summary row per record into "count_summary.txt".
//
//   --async           take the asynchronous path (one worker thread)
//   --fail_read <id>  processing of that read throws
//   --fail_start      HandleParsedOptions throws

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem/path.hpp>

#include "apps/read_processor/ReadProcessor.h"
#include "apps/read_processor/RecordInputList.h"

namespace {

// Counts fastq records for the frame's tests, either directly or through one worker thread.
// PrepareRun writes the summary header and, with --async, starts that thread. ProcessRead writes a
// record at once, while ProcessReadAsync queues it in input, from where work takes it and hands it
// to the same write. The counters submitted and processed tie the two sides together:
// WaitForCompletion returns when they are equal.
class CountingProgram : public Quarro::ReadProcessor {
public:
    // Setting stop ends the loop in work, and the join has to come before the members are
    // destroyed, because the worker uses them until it returns. Without --async no thread was
    // started, so there is nothing to join.
    ~CountingProgram() override {
        stop = true;
        input.Close();
        if (worker.joinable()) {
            worker.join();
        }
    }

protected:
    void DefineProgramOptions() override {
        AddOption("async", "Take the asynchronous path.", &async, Flag);
        AddOption("fail_read", "A read whose processing throws.", &failRead, CommandLine);
        AddOption("fail_start", "Fail right after parsing.", &failStart, Flag);
        usageText = "\nUsage:\n\n  counting_program -i <input fastq path> -s <save path>\n\n";
    }
    std::string GetLogFileName() override { return "counting_program.log"; }
    std::string GetSummaryFileName() override { return "count_summary.txt"; }
    void HandleParsedOptions() override {
        if (failStart) {
            throw std::runtime_error("Refused by the program.");
        }
    }
    void PrepareRun() override {
        summary_file << "read_id\tlength\n";
        use_async = async;
        // The thread starts after the header is written, so no row from the worker can come before
        // it.
        if (async) {
            worker = std::thread([this] { work(); });
        }
    }
    void StartNewFile(const std::string& path) override {
        std::lock_guard<std::mutex> lock(output_files_mutex);
        const std::string name = boost::filesystem::path(path).filename().string() + ".ids";
        output_files[""].Open((boost::filesystem::path(save_path) / name).string());
    }
    int ProcessRead(Common::FastQRecord& record, const std::string& readId) override {
        if (readId == failRead) {
            throw std::runtime_error("Refused read.");
        }
        write(record, readId);
        return 1;
    }
    int ProcessReadAsync(Common::FastQRecord& record, const std::string&) override {
        if (!input.Push(record)) {
            throw RunError("The worker has stopped.");
        }
        // Counted only after the list has taken the record, since WaitForCompletion would wait
        // forever for one that never reaches the worker.
        ++submitted;
        return 1;
    }
    void WaitForCompletion() override {
        while (processed != submitted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    void write(const Common::FastQRecord& record, const std::string& readId) {
        OutputFile* file;
        {
            std::lock_guard<std::mutex> lock(output_files_mutex);
            file = &output_files[""];
        }
        std::lock_guard<std::mutex> fileLock(file->mutex);
        ++file->count;
        file->stream << readId << "\n";
        // Taken while the file's lock is still held. Code that needs both locks must take them in
        // this order, or two threads could block each other.
        std::lock_guard<std::mutex> summaryLock(summary_mutex);
        summary_file << readId << "\t" << record.sequence.size() << "\n";
    }

    void work() {
        while (!stop) {
            auto record = input.TryTake();
            if (!record) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::string readId = record->GetReadId();
            // A refused read counts as finished, so that the wait ends.
            if (readId != failRead) {
                write(*record, readId);
            }
            // Raised after write has returned, so equal counters mean that no submitted record is
            // still being written.
            ++processed;
        }
    }

    bool async = false;
    bool failStart = false;
    std::string failRead;
    Quarro::RecordInputList input{8};
    std::atomic<bool> stop{false};
    std::uint64_t submitted = 0;
    std::atomic<std::uint64_t> processed{0};
    std::thread worker;
};

}  // namespace

int main(int argc, char** argv) {
    CountingProgram program;
    return program.Init(argc, argv, "", "").Run();
}
