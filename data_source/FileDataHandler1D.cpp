#include "data_source/FileDataHandler1D.h"

#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "alignment/CalibrationDetector.h"
#include "common/logger/Log.h"
#include "data_api/fast5/BasecallWriter.h"
#include "data_api/fast5/ChildFileCheck.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/raw/ReadSource.h"
#include "data_source/BatchManager.h"
#include "data_source/Fast5Output.h"
#include "data_source/FastqProcessor.h"
#include "telemetry/BasecallTelemetry.h"

namespace DataSource {

namespace {

using Common::logging::EscapeForLog;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The extension is the part of the file name from its last dot.
bool IsFast5Name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    return dot != std::string::npos && name.compare(dot, std::string::npos, ".fast5") == 0;
}

// A batch must be complete on disk (summary flushed, its fastq files closed)
// before the batch manager logs it as completed: resume trusts that line.
void WireBatchCompletion(BatchManager& manager, AsyncCaller::FileProcessor& processor) {
    if (auto* fastq = dynamic_cast<FastqProcessor*>(&processor)) {
        manager.setCompletionHook([fastq](std::uint32_t batchId) { fastq->CompleteBatch(batchId); });
    }
}

}  // namespace

FileDataHandler1D::FileDataHandler1D(std::uint64_t modelStride_,
                                     std::unique_ptr<AsyncCaller::FileProcessor> processor,
                                     std::unique_ptr<FileMapper> mapper, std::uint64_t readBatchSize,
                                     std::uint32_t firstBatchId, BasecallTelemetry* telemetry_,
                                     CalibrationDetector* calibration, std::string barcodeKits_,
                                     bool trimBarcodes_)
    : FileDataHandler(modelStride_, std::move(processor), AsyncCaller::SINGLE_READ),
      fast5Mapper(std::move(mapper)),
      telemetry(telemetry_),
      calibrationDetector(calibration),
      barcodeKits(std::move(barcodeKits_)),
      trimBarcodes(trimBarcodes_) {
    batchManager = std::make_shared<BatchManager>(readBatchSize, firstBatchId, fast5Mapper != nullptr);
    fileProcessor->batch_manager = batchManager;
    WireBatchCompletion(*batchManager, *fileProcessor);
    if (fast5Mapper) {
        auto manager = batchManager;
        fast5Writer = std::make_unique<DataAPI::Fast5::BasecallWriter>(
            [manager](std::uint32_t batchId) { manager->fast5Completed(batchId); }, 100);
        fast5Writer->Start();
    }
    loadWorkers = std::make_unique<ReadLoadWorkers>(kLoadThreads);
    startWorkerThread();
}

FileDataHandler1D::~FileDataHandler1D() {
    // The loader stops first: it may still be assigning reads to the fast5
    // writer when the handler goes early (after a failure).
    JoinWorkerThread();
    try {
        FinishFast5Output();
    } catch (const std::exception& e) {
        QLOG_WARNING << "Exception thrown by BasecallWriter::Finish() during FileDataHandler1D destructor: "
                     << EscapeForLog(e.what());
    } catch (...) {
        QLOG_WARNING << "Unrecognized exception thrown by BasecallWriter::Finish() during "
                        "FileDataHandler1D destructor.";
    }
    fast5Writer.reset();
}

void FileDataHandler1D::SubmitFilenames(const std::vector<std::string>& fileNames) {
    if (noMoreData) {
        throw std::runtime_error("Attempted to submit filenames after calling NoMoreData().");
    }
    std::lock_guard<std::mutex> lock(queueMutex);
    pendingFiles.insert(pendingFiles.end(), fileNames.begin(), fileNames.end());
}

void FileDataHandler1D::SetReadIdWhitelist(const std::unordered_set<std::string>& ids) {
    std::lock_guard<std::mutex> lock(queueMutex);
    whitelist = ids;
    batchManager->setReadIdWhitelist(ids);
}

void FileDataHandler1D::NoMoreData() { noMoreData = true; }

std::uint64_t FileDataHandler1D::NumPendingFiles() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return pendingFiles.size();
}

float FileDataHandler1D::GetMeanReadsPerFile() {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (readIdsFound == 0) {
        return 1.0f;
    }
    return static_cast<float>(readIdsFound) / static_cast<float>(filesOpened);
}

void FileDataHandler1D::FinishFast5Output() {
    if (!fast5Writer) {
        return;
    }
    auto writer = std::move(fast5Writer);
    writer->Finish(true);
    writer->CheckWorkerError();
    // A run whose fast5 copies lack reads has not succeeded, even though
    // every fastq record is on disk; their batches stay incomplete, so a
    // resumed run calls them again.
    const std::list<std::string> failedReads = writer->TakeFailedReads();
    if (!failedReads.empty()) {
        for (const std::string& readId : failedReads) {
            QLOG_ERROR << "Read '" << EscapeForLog(readId) << "' could not be written to fast5 output.";
        }
        throw std::runtime_error(std::to_string(failedReads.size()) +
                                 " reads could not be written to fast5 output.");
    }
}

bool FileDataHandler1D::filtered(const std::string& readId) const {
    return whitelist && whitelist->count(readId) == 0;
}

void FileDataHandler1D::closeSourceIfDone() {
    if (pendingReadIds.empty()) {
        source.reset();
    }
}

bool FileDataHandler1D::openFile(const std::string& fileName) {
    std::unique_ptr<DataAPI::ReadSource> opened;
    std::vector<std::string> ids;
    // A file that cannot be opened or listed is bad input: it is reported and
    // the run goes on with the next file.
    try {
        if (IsFast5Name(fileName)) {
            // What could crash the HDF5 library crashes a child process instead.
            std::optional<std::string> fault;
            if (nextFileCheck && nextFileCheck->fileName == fileName) {
                FileCheck check = std::move(*nextFileCheck);
                nextFileCheck.reset();
                fault = check.fault.get();
            } else {
                fault = DataAPI::Fast5::CheckFileInChildProcess(fileName, kFileCheckSeconds, &running);
            }
            if (fault && !running) {
                return false;  // stopped: the file was not judged
            }
            if (fault) {
                ++filesUnreadable;
                QLOG_WARNING << "Skipping input file " << EscapeForLog(Quoted(fileName)) << ": "
                             << EscapeForLog(*fault) << ".";
                return false;
            }
            opened = std::make_unique<DataAPI::Fast5::ReadSource>(fileName, 1, false);
        } else {
            opened = std::make_unique<DataAPI::SimpleRaw::ReadSource>(fileName, 4);
        }
        ids = opened->GetReadIds();
    } catch (const std::exception& e) {
        ++filesUnreadable;
        QLOG_WARNING << "Error attempting to open file " << EscapeForLog(Quoted(fileName)) << ": "
                     << EscapeForLog(e.what());
        return false;
    } catch (...) {
        ++filesUnreadable;
        QLOG_WARNING << "Unknown error attempting to open file " << EscapeForLog(Quoted(fileName)) << ".";
        return false;
    }

    std::lock_guard<std::mutex> lock(queueMutex);
    ++filesOpened;
    readIdsFound += ids.size();
    std::vector<std::string> wanted;
    for (const auto& id : ids) {
        if (!filtered(id)) {
            wanted.push_back(id);
        }
    }
    // Only the reads that will be loaded count for the batch, so that a batch
    // can complete whatever the filter.
    currentBatchId = batchManager->addFile(fileName, wanted);
    if (fast5Writer) {
        Fast5Output::AssignFile(*fast5Writer, *fast5Mapper, fileName, ids);
    }
    pendingReadIds.assign(ids.begin(), ids.end());
    source = std::move(opened);
    // A file without reads is done at once.
    closeSourceIfDone();
    return true;
}

void FileDataHandler1D::checkNextFileAhead() {
    if (nextFileCheck) {
        return;
    }
    std::string next;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (pendingFiles.empty()) {
            return;
        }
        next = pendingFiles.front();
    }
    if (!IsFast5Name(next)) {
        return;
    }
    try {
        // A handler that stops (a failed run) kills the check rather than
        // waiting for a file that hangs HDF5 to reach the time-out.
        nextFileCheck =
            FileCheck{next, std::async(std::launch::async, [next, wanted = &running] {
                          return DataAPI::Fast5::CheckFileInChildProcess(next, kFileCheckSeconds, wanted);
                      })};
    } catch (const std::exception&) {
        // No thread for it: the file is checked when it is opened.
        nextFileCheck.reset();
    }
}

FileDataHandler1D::LoadedRead FileDataHandler1D::loadOne(std::shared_ptr<DataAPI::ReadSource> from,
                                                         const std::string& readId, std::uint32_t batchId) {
    LoadedRead loaded;
    loaded.source = std::move(from);
    const DataAPI::ReadSource& file = *loaded.source;
    auto holder = std::make_unique<AsyncCaller::ReadHolder1D>();
    try {
        loaded.read = loaded.source->GetRead(readId);
        FillReadInfo(loaded.read, *holder);
        holder->info.filename = file.file_name;
        holder->info.barcode_kits = barcodeKits;
        holder->info.trim_barcodes = trimBarcodes;
        holder->info.batch_id = static_cast<std::int32_t>(batchId);
    } catch (const std::exception& e) {
        ++readsUnreadable;
        QLOG_WARNING << "Error loading read " << EscapeForLog(Quoted(readId)) << " from file "
                     << EscapeForLog(Quoted(file.file_name)) << ": " << EscapeForLog(e.what());
        loaded.read.reset();
        return loaded;
    } catch (...) {
        ++readsUnreadable;
        QLOG_WARNING << "Unknown error loading read " << EscapeForLog(Quoted(readId)) << " from file "
                     << EscapeForLog(Quoted(file.file_name)) << ".";
        loaded.read.reset();
        return loaded;
    }
    loaded.holder = std::move(holder);
    return loaded;
}

void FileDataHandler1D::handOnOldestLoad() {
    std::future<LoadedRead> oldest = std::move(loading.front());
    loading.pop_front();
    LoadedRead loaded = oldest.get();
    if (loaded.holder && telemetry != nullptr) {
        // Telemetry is kept by this thread alone, in read order as before.
        const DataAPI::ReadData& read = *loaded.read;
        try {
            telemetry->RegisterRead(read.metadata, static_cast<std::int32_t>(read.duration), read.start_time,
                                    static_cast<float>(read.sampling_rate));
        } catch (const std::exception& e) {
            // The read is still called and written; only its telemetry is lost.
            QLOG_INFO << "Error loading read " << EscapeForLog(Quoted(loaded.holder->info.read_id))
                      << " from file " << EscapeForLog(Quoted(loaded.source->file_name)) << ": "
                      << EscapeForLog(e.what());
        }
    }
    loaded.read.reset();
    if (loaded.holder) {
        std::lock_guard<std::mutex> lock(queueMutex);
        loadedReads.push_back(std::move(loaded.holder));
    }
}

bool FileDataHandler1D::loadRead() {
    // A finished load at the front is handed on at once, so that the
    // pipeline never waits behind loads that are merely queued.
    if (!loading.empty() && loading.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        handOnOldestLoad();
        return true;
    }
    std::unique_lock<std::mutex> lock(queueMutex);
    if (noMoreData && loadedReads.empty() && loading.empty() && pendingFiles.empty() &&
        pendingReadIds.empty()) {
        // The last batch is dispatched before the handler reports itself idle:
        // whoever sees it idle may end the run at once.
        batchManager->closeCurrentBatch();
        active = false;
        running = false;
        return false;
    }
    const bool full =
        loadedReads.size() + loading.size() >= kMaxLoadedReads || loading.size() >= 2 * loadWorkers->Size();
    // A new file is opened only once every read of the previous one is
    // handed on, so batches and fast5 output see files in the order as before.
    const bool nothingToStart = !source && (pendingFiles.empty() || !loading.empty());
    if (full || nothingToStart) {
        lock.unlock();
        if (loading.empty()) {
            return false;
        }
        // Handing on keeps loaded plus loading reads at the bound.
        handOnOldestLoad();
        return true;
    }
    if (!source) {
        const std::string fileName = pendingFiles.front();
        pendingFiles.pop_front();
        lock.unlock();
        const bool opened = openFile(fileName);
        checkNextFileAhead();
        if (!opened) {
            return false;
        }
        lock.lock();
        if (!source) {
            return true;
        }
    }

    const std::string readId = pendingReadIds.front();
    pendingReadIds.pop_front();
    if (!filtered(readId)) {
        auto job = std::make_shared<std::packaged_task<LoadedRead()>>(
            [this, from = source, readId, batchId = currentBatchId] {
                return loadOne(from, readId, batchId);
            });
        loading.push_back(job->get_future());
        loadWorkers->Submit([job] { (*job)(); });
    }
    closeSourceIfDone();
    return true;
}

bool FileDataHandler1D::GetRead(std::int32_t priority, AsyncCaller::ReadHolder& read) {
    if (const std::string pending = takeErrorText(); !pending.empty()) {
        QLOG_INFO << EscapeForLog(pending);
    }
    if (priority != AsyncCaller::PRIORITY_NORMAL) {
        return false;
    }
    // Checked before a read is taken, so that a wrong holder loses no read.
    auto& holder = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
    std::unique_ptr<AsyncCaller::ReadHolder1D> taken;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (loadedReads.empty()) {
            return false;
        }
        taken = std::move(loadedReads.front());
        loadedReads.pop_front();
    }
    holder = std::move(*taken);
    holder.info.read_tag = nextReadTag++;
    QLOG_INFO << "Read '" << EscapeForLog(holder.info.read_id) << "' from file "
              << EscapeForLog(FileDataHandler::QuotedFileName(holder.info.filename)) << " has been loaded.";
    std::lock_guard<std::mutex> lock(inFlightMutex);
    inFlightTags.insert(holder.info.read_tag);
    return true;
}

void FileDataHandler1D::PassCalledRead(AsyncCaller::ReadHolder& read, int worker) {
    auto& holder = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
    if (holder.info.priority != AsyncCaller::PRIORITY_NORMAL) {
        throw std::runtime_error("FileDataHandler class does not support high priority reads.");
    }
    {
        std::lock_guard<std::mutex> lock(inFlightMutex);
        auto found = inFlightTags.find(holder.info.read_tag);
        if (found == inFlightTags.end()) {
            throw std::runtime_error("Passed back called read from another data handler.");
        }
        inFlightTags.erase(found);
    }
    holder.model_stride = modelStride;
    if (holder.sequence.empty()) {
        holder.Aggregate();
    }
    holder.is_calibration_strand = false;
    if (calibrationDetector != nullptr) {
        holder.is_calibration_strand = calibrationDetector->Detect(holder.sequence, holder.calibration);
    }
    if (fast5Mapper) {
        WriteFast5Output(holder);
    }
    QLOG_INFO << "Read '" << EscapeForLog(holder.info.read_id) << "' from file "
              << EscapeForLog(FileDataHandler::QuotedFileName(holder.info.filename)) << " completed.";
    samplesCompleted += holder.info.template_length;
    if (modelStride != 0) {
        blocksCompleted += holder.info.template_length / modelStride;
    }
    fileProcessor->ProcessRead(holder, worker);
    ++readsCompleted;
}

void FileDataHandler1D::WriteFast5Output(AsyncCaller::ReadHolder1D& read) {
    Fast5Output::Write(read, *fast5Mapper, *fast5Writer, *batchManager);
}

}  // namespace DataSource
