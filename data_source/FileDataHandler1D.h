#pragma once
// The basecaller's data handler. Its loader thread opens the submitted
// input files one at a time, registers each with the batch manager and
// turns its reads into single-read holders, at most 100 of which wait for
// the pipeline (loaded or being loaded). Fast5 files are read through a
// reader process (data_api/fast5/ReaderProcess.h), which works ahead on
// the reads asked for. A few worker threads load the reads of the open
// file at once; the loader hands them on in file order. Every read of a
// file is loaded, or named in a warning, or counted among the entries of a
// damaged index. Called reads come back through PassCalledRead and go to
// the file processor.

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "data_api/ReadSource.h"
#include "data_api/fast5/ReaderProcess.h"
#include "data_source/FileDataHandler.h"
#include "data_source/ReadIdRegistry.h"
#include "data_source/ReadLoadWorkers.h"

class CalibrationDetector;

namespace DataAPI {
class BasecallWriter;
}

namespace DataSource {

class BasecallTelemetry;
class BatchManager;

class FileDataHandler1D : public FileDataHandler {
public:
    // Where the fast5 copy of an input file goes, with the settings of the
    // fast5 output; built by the application.
    class FileMapper {
    public:
        // What MapPath throws for a file whose copy must not be made (its
        // name leads outside the output folder): that file alone is skipped,
        // where any other failure of MapPath ends the loading.
        class Refused : public std::runtime_error {
        public:
            using std::runtime_error::runtime_error;
        };

        virtual ~FileMapper() = default;
        virtual std::string MapPath(const std::string& inputPath) = 0;

        std::string software_name;
        std::string software_version;
        bool moves = false;
        bool trace = false;
        bool mod_base = false;
    };

    static constexpr std::size_t kMaxLoadedReads = 100;
    // How long the reader process may work on one request (a file's list of
    // reads, one read) before it is taken to hang the library on it.
    static constexpr unsigned kReaderTimeoutSeconds = 300;
    // Threads that load reads; inflating the signal is most of a read's
    // loading cost, and it runs outside the HDF5 lock.
    static constexpr std::size_t kLoadThreads = 4;

    // `telemetry` and `calibration` may be null and are not owned.
    FileDataHandler1D(std::uint64_t modelStride, std::unique_ptr<AsyncCaller::FileProcessor> processor,
                      std::unique_ptr<FileMapper> mapper, std::uint64_t readBatchSize,
                      std::uint32_t firstBatchId, BasecallTelemetry* telemetry,
                      CalibrationDetector* calibration, std::string barcodeKits, bool trimBarcodes);
    ~FileDataHandler1D() override;

    bool GetRead(std::int32_t priority, AsyncCaller::ReadHolder& read) override;
    void PassCalledRead(AsyncCaller::ReadHolder& read, int worker) override;

    void SubmitFilenames(const std::vector<std::string>& fileNames);
    // A read an earlier run of a resumed run wrote: a copy of it met in the
    // input is skipped as a second copy, as within one run.
    void RegisterEarlierRead(const std::string& readId, const std::string& fileName);
    // Turns read-id filtering on: only the listed reads are loaded, and an
    // empty list loads none.
    void SetReadIdWhitelist(const std::unordered_set<std::string>& whitelist);
    void NoMoreData() override;
    std::uint64_t NumPendingFiles() override;
    std::uint64_t NumReadsCompleted() override { return readsCompleted; }
    std::uint64_t NumBlocksCompleted() override { return blocksCompleted; }
    std::uint64_t NumSamplesCompleted() override { return samplesCompleted; }
    float GetMeanReadsPerFile();
    // Input files that could not be opened or listed, reads that could not
    // be loaded (those a damaged index hid among them), second copies of a
    // read id, and reads that came back without a call; each was reported
    // (the uncalled ones by their summary rows) and the rest went on.
    std::uint64_t NumUnreadableFiles() const { return filesUnreadable; }
    std::uint64_t NumUnreadableReads() const { return readsUnreadable; }
    std::uint64_t NumDuplicateReads() const { return duplicateReads; }
    std::uint64_t NumUncalledReads() const { return readsUncalled; }
    // Reads of the input files so far, and those of them the read-id list
    // names (0 without a list).
    std::uint64_t NumReadsFound() const { return readIdsFound; }
    std::uint64_t NumListedReadsFound() const { return listedReadsFound; }
    // Waits for the queued fast5 output and ends the fast5 writer; throws
    // when the writer failed or some reads could not be written. Reads of
    // input that has no fast5 copy (raw read files) are named by one
    // warning for the run, with their count.
    void FinishFast5Output();

    const std::shared_ptr<BatchManager>& GetBatchManager() const { return batchManager; }

protected:
    bool loadRead() override;

private:
    // Opens the next pending file; false when it could not be used. Called
    // without the queue mutex.
    bool openFile(const std::string& fileName);
    // The file's read source: fast5 files through the reader process.
    std::unique_ptr<DataAPI::ReadSource> openSource(const std::string& fileName);
    // The reader process, started with the first fast5 file.
    const std::shared_ptr<DataAPI::Fast5::ReaderProcess>& fast5Reader();
    // Asks the reader for the next pending fast5 file's list of reads,
    // unless that was asked already.
    void checkNextFileAhead();
    // A read loaded by a worker: the holder (null when the read could not be
    // loaded) and what the loader still needs of it. The source outlives the
    // read, which is let go first.
    struct LoadedRead {
        std::shared_ptr<DataAPI::ReadSource> source;
        std::shared_ptr<DataAPI::ReadData> read;
        std::unique_ptr<AsyncCaller::ReadHolder1D> holder;
    };
    // Runs on a worker thread: reads only what stays fixed for the run
    // (model stride, barcode settings); never throws.
    LoadedRead loadOne(std::shared_ptr<DataAPI::ReadSource> from, const std::string& readId,
                       std::uint32_t batchId);
    // Waits for the oldest load and queues its holder for the pipeline.
    void handOnOldestLoad();
    bool filtered(const std::string& readId) const;
    void closeSourceIfDone();
    // Fast5 output of one called read; written by the fast5-output feature.
    void WriteFast5Output(AsyncCaller::ReadHolder1D& read);

    std::deque<std::string> pendingFiles;
    std::set<std::uint64_t> inFlightTags;
    std::deque<std::unique_ptr<AsyncCaller::ReadHolder1D>> loadedReads;
    // Empty optional: no filtering.
    std::optional<std::unordered_set<std::string>> whitelist;
    std::shared_ptr<DataAPI::ReadSource> source;
    // Loads started and not yet handed on, oldest first; loader thread only.
    std::deque<std::future<LoadedRead>> loading;
    // Reads fast5 input (ReaderProcess); started with the first fast5 file.
    // The next file's listing is asked for once every read of the current
    // one is. Loader thread only (the reader itself serves any thread).
    std::shared_ptr<DataAPI::Fast5::ReaderProcess> reader;
    std::optional<std::pair<std::string, DataAPI::Fast5::ReaderProcess::Ticket>> nextListing;
    // Loader thread only.
    ReadIdRegistry readIds;
    std::deque<std::string> pendingReadIds;
    std::uint32_t currentBatchId = 0;
    std::atomic<std::uint64_t> nextReadTag{0};
    std::atomic<std::uint64_t> blocksCompleted{0};
    std::atomic<std::uint64_t> samplesCompleted{0};
    std::atomic<std::uint64_t> readsCompleted{0};
    std::atomic<std::uint64_t> readIdsFound{0};
    std::atomic<std::uint64_t> filesOpened{0};
    std::atomic<std::uint64_t> filesUnreadable{0};
    std::atomic<std::uint64_t> readsUnreadable{0};
    std::atomic<std::uint64_t> duplicateReads{0};
    std::atomic<std::uint64_t> readsUncalled{0};
    // Reads, and the input files holding them, left without a fast5 copy
    // because their input is not a fast5 file.
    std::atomic<std::uint64_t> readsWithoutFast5Copy{0};
    std::atomic<std::uint64_t> filesWithoutFast5Copy{0};
    std::atomic<std::uint64_t> listedReadsFound{0};
    std::atomic<bool> noMoreData{false};
    std::mutex queueMutex;
    std::mutex inFlightMutex;
    std::unique_ptr<FileMapper> fast5Mapper;
    std::unique_ptr<DataAPI::BasecallWriter> fast5Writer;
    std::shared_ptr<BatchManager> batchManager;
    BasecallTelemetry* telemetry;
    CalibrationDetector* calibrationDetector;
    std::string barcodeKits;
    bool trimBarcodes;
    // Last member: its threads end before anything they use goes.
    std::unique_ptr<ReadLoadWorkers> loadWorkers;
};

}  // namespace DataSource
