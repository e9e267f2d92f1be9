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
#include "data_api/fast5/IsolatedReadSource.h"
#include "data_api/hdf5/H5Group.h"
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

void FileDataHandler1D::RegisterEarlierRead(const std::string& readId, const std::string& fileName) {
    std::lock_guard<std::mutex> lock(queueMutex);
    readIds.Register(readId, fileName);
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
    // One warning for the run rather than one per file: raw read files hold
    // a read each, and a run over them would repeat it for every read.
    if (const std::uint64_t reads = readsWithoutFast5Copy; reads != 0) {
        const std::uint64_t files = filesWithoutFast5Copy;
        QLOG_WARNING << reads << (reads == 1 ? " read" : " reads") << " of " << files
                     << (files == 1 ? " input file" : " input files")
                     << " that are not fast5 files (raw read files) " << (reads == 1 ? "has" : "have")
                     << " no fast5 copy: only fast5 input is copied with its calls.";
    }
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

std::unique_ptr<DataAPI::ReadSource> FileDataHandler1D::openSource(const std::string& fileName) {
    if (!IsFast5Name(fileName)) {
        return std::make_unique<DataAPI::SimpleRaw::ReadSource>(fileName, 4);
    }
    // No HDF5 code runs over an input file in this process: a damaged file
    // can crash the library, or corrupt its memory without crashing at once.
    std::optional<DataAPI::Fast5::ReaderProcess::Ticket> listing;
    if (nextListing && nextListing->first == fileName) {
        listing = nextListing->second;
    }
    nextListing.reset();
    return std::make_unique<DataAPI::Fast5::IsolatedReadSource>(fast5Reader(), fileName, listing);
}

const std::shared_ptr<DataAPI::Fast5::ReaderProcess>& FileDataHandler1D::fast5Reader() {
    if (!reader) {
        reader = std::make_shared<DataAPI::Fast5::ReaderProcess>(kReaderTimeoutSeconds, &running);
    }
    return reader;
}

bool FileDataHandler1D::openFile(const std::string& fileName) {
    std::unique_ptr<DataAPI::ReadSource> opened;
    std::vector<std::string> ids;
    std::uint64_t unlisted = 0;
    std::vector<std::string> others;
    // A file that cannot be opened or listed is bad input: it is reported and
    // the run goes on with the next file.
    try {
        opened = openSource(fileName);
        ids = opened->GetReadIds();
        if (const auto* fast5 = dynamic_cast<const DataAPI::Fast5::IsolatedReadSource*>(opened.get())) {
            unlisted = fast5->UnlistedEntries();
            others = fast5->OtherGroups();
        }
    } catch (const DataAPI::Fast5::ReaderFault& fault) {
        if (!running) {
            return false;  // stopped: the file was not judged
        }
        ++filesUnreadable;
        QLOG_WARNING << "Skipping input file " << EscapeForLog(Quoted(fileName)) << ": "
                     << EscapeForLog(fault.what()) << ".";
        return false;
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
    if (unlisted == DataAPI::H5Wrapper::H5Group::kUnknownCount) {
        if (ids.empty()) {
            ++filesUnreadable;
        }
        QLOG_WARNING << "The index of reads of input file " << EscapeForLog(Quoted(fileName))
                     << " cannot be read: the reads it holds beyond the " << ids.size()
                     << " listed are skipped, and their number is not known.";
    } else if (unlisted != 0 && ids.empty()) {
        // Not one entry names a read, so not even the layout is known: a
        // single-read file holds one read whatever its number of entries.
        // The file is what could not be read.
        ++filesUnreadable;
        QLOG_WARNING << "The index of reads of input file " << EscapeForLog(Quoted(fileName))
                     << " is damaged: " << unlisted << " of its " << (unlisted + others.size())
                     << " entries cannot be read and no readable entry names a read, so the file is "
                        "skipped as unreadable (how many reads it holds is not known).";
    } else if (unlisted != 0) {
        // Their ids are in the damaged part: they can be counted, not named.
        readsUnreadable += unlisted;
        QLOG_WARNING << "The index of reads of input file " << EscapeForLog(Quoted(fileName))
                     << " is damaged: " << unlisted << " of its " << (unlisted + ids.size())
                     << " entries cannot be read, and the reads among them are skipped.";
    }
    if (!others.empty()) {
        // Not reads by their names, which may be damaged ones: said, not lost.
        std::string names;
        for (std::size_t i = 0; i < others.size() && i < 5; ++i) {
            names += (i == 0 ? "" : ", ") + Quoted(others[i]);
        }
        QLOG_WARNING << "Input file " << EscapeForLog(Quoted(fileName)) << " holds " << others.size()
                     << " group" << (others.size() == 1 ? "" : "s") << " not named as reads ("
                     << EscapeForLog(names) << (others.size() > 5 ? ", ..." : "") << "); they are skipped.";
    }
    // The fast5 copy is made before the file counts for its batch: a name
    // whose copy would land outside the output costs that file alone.
    std::optional<std::string> fast5Copy;
    if (fast5Writer) {
        try {
            fast5Copy = Fast5Output::MapFile(*fast5Mapper, fileName);
        } catch (const FileMapper::Refused& refused) {
            ++filesUnreadable;
            QLOG_WARNING << "Skipping input file " << EscapeForLog(Quoted(fileName)) << ": "
                         << EscapeForLog(refused.what());
            return false;
        }
    }
    if (ids.empty() && unlisted == 0 && others.empty()) {
        // Not an error (a file may be empty), but nothing of it is called.
        QLOG_WARNING << "Input file " << EscapeForLog(Quoted(fileName)) << " holds no reads.";
    }

    std::lock_guard<std::mutex> lock(queueMutex);
    ++filesOpened;
    readIdsFound += ids.size();
    // A read id met before (in an earlier file) is that read again, or
    // another read under its name: either way its second copy would be a
    // second record of one name. It is skipped, both files named.
    std::vector<std::string> kept;
    kept.reserve(ids.size());
    for (const auto& id : ids) {
        if (filtered(id)) {
            kept.push_back(id);
            continue;
        }
        if (whitelist) {
            ++listedReadsFound;
        }
        if (const std::string* first = readIds.Register(id, fileName)) {
            ++duplicateReads;
            QLOG_WARNING << "Skipping read " << EscapeForLog(Quoted(id)) << " of file "
                         << EscapeForLog(Quoted(fileName)) << ": a read of this id was read from file "
                         << EscapeForLog(Quoted(*first)) << " already.";
            continue;
        }
        kept.push_back(id);
    }
    std::vector<std::string> wanted;
    for (const auto& id : kept) {
        if (!filtered(id)) {
            wanted.push_back(id);
        }
    }
    // Only the reads that will be loaded count for the batch, so that a batch
    // can complete whatever the filter.
    currentBatchId = batchManager->addFile(fileName, wanted);
    if (fast5Copy) {
        fast5Writer->AssignReads(*fast5Copy, kept);
    } else if (fast5Writer) {
        ++filesWithoutFast5Copy;
        readsWithoutFast5Copy += wanted.size();
    }
    pendingReadIds.assign(kept.begin(), kept.end());
    source = std::move(opened);
    // A file without reads is done at once.
    closeSourceIfDone();
    return true;
}

void FileDataHandler1D::checkNextFileAhead() {
    if (nextListing) {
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
    // The reader lists it while the reads asked for before are used.
    nextListing.emplace(next, fast5Reader()->RequestListing(next));
}

FileDataHandler1D::LoadedRead FileDataHandler1D::loadOne(std::shared_ptr<DataAPI::ReadSource> from,
                                                         const std::string& readId, std::uint32_t batchId) {
    LoadedRead loaded;
    loaded.source = std::move(from);
    const DataAPI::ReadSource& file = *loaded.source;
    auto holder = std::make_unique<AsyncCaller::ReadHolder1D>();
    try {
        loaded.read = loaded.source->GetRead(readId);
        if (const auto* fast5 = dynamic_cast<const DataAPI::Fast5::IsolatedReadData*>(loaded.read.get());
            fast5 != nullptr && fast5->duration == 0 && fast5->UnreadSamples() != 0) {
            QLOG_WARNING << "Read " << EscapeForLog(Quoted(readId)) << " of file "
                         << EscapeForLog(Quoted(file.file_name))
                         << " declares a duration of 0 but its file stores " << fast5->UnreadSamples()
                         << " samples for it: none is read, and the read is not called.";
        }
        FillReadInfo(loaded.read, *holder);
        holder->info.filename = file.file_name;
        holder->info.barcode_kits = barcodeKits;
        holder->info.trim_barcodes = trimBarcodes;
        holder->info.batch_id = static_cast<std::int32_t>(batchId);
    } catch (const DataAPI::Fast5::ReaderFault& e) {
        loaded.read.reset();
        if (!running) {
            return loaded;  // stopped: the read was not judged
        }
        ++readsUnreadable;
        QLOG_WARNING << "Error loading read " << EscapeForLog(Quoted(readId)) << " from file "
                     << EscapeForLog(Quoted(file.file_name)) << ": " << EscapeForLog(e.what()) << ".";
        return loaded;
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
        openFile(fileName);
        lock.lock();
        if (!source) {
            // Nothing of this file to load: the next one is listed meanwhile.
            // A file that could not be used was still work done, so the next
            // one is opened at once: many unreadable files must not cost a
            // wait each.
            lock.unlock();
            checkNextFileAhead();
            return true;
        }
    }

    const std::string readId = pendingReadIds.front();
    pendingReadIds.pop_front();
    const bool lastOfFile = pendingReadIds.empty();
    const bool wanted = !filtered(readId);
    const std::shared_ptr<DataAPI::ReadSource> from = source;
    const std::uint32_t batchId = currentBatchId;
    closeSourceIfDone();
    lock.unlock();
    if (wanted) {
        // Asked for now, so the reader works on it while earlier reads load.
        if (auto* fast5 = dynamic_cast<DataAPI::Fast5::IsolatedReadSource*>(from.get())) {
            fast5->Prefetch(readId);
        }
        auto job = std::make_shared<std::packaged_task<LoadedRead()>>(
            [this, from, readId, batchId] { return loadOne(from, readId, batchId); });
        loading.push_back(job->get_future());
        loadWorkers->Submit([job] { (*job)(); });
    }
    if (lastOfFile) {
        // Every read of this file is asked for: the next file can be listed.
        checkNextFileAhead();
    }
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
    if (holder.sequence.empty()) {
        ++readsUncalled;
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
