/*
 * Hands basecall records from producer threads to one worker thread that writes them to read
 * files. A read id is mapped to its output file with AssignReads before the worker reaches the
 * record queued by AddBasecallData; workerLoop then takes records through processNextRead, and
 * writeRecord does the file work. The atomic status_ carries control: public calls request a
 * state, the worker moves on to Idle or Stopped, and waiting is done by polling. mutex_ guards the
 * queue, the assignments and the failed reads.
 */
#include "data_api/BasecallWriter.h"

#include <chrono>
#include <stdexcept>

#include "common/logger/Log.h"

namespace DataAPI {

namespace {

void SleepMs(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// The destructor must never throw, not even when logging fails.
void WarnFromDestructor(const char* prefix, const char* text) noexcept {
    try {
        QLOG_WARNING << prefix << text;
    } catch (...) {
    }
}

}  // namespace

BasecallWriter::BasecallWriter(CompletionHook onReadWritten, uint64_t maxQueued)
    : maxQueued_(maxQueued), onReadWritten_(std::move(onReadWritten)) {}

BasecallWriter::~BasecallWriter() { shutdown(); }

// Gate that public calls pass first. After a worker failure one caller gets the exception out of
// CheckWorkerError; later callers get true and return early, or just read the counters.
bool BasecallWriter::failed() {
    if (!failure_.Failed()) {
        return false;
    }
    CheckWorkerError();
    return true;
}

void BasecallWriter::Start() {
    if (failed()) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    switch (status_.load()) {
    case Status::Run:
        return;
    case Status::Pause:
    case Status::Finish:
        // The worker needs mutex_ to carry out Pause or Finish, so waiting with the lock held
        // would never end.
        lock.unlock();
        while (status_ == Status::Pause || status_ == Status::Finish) {
            SleepMs(1);
        }
        if (status_ != Status::Idle) {
            throw std::runtime_error("Cannot start processing reads. Invalid state.");
        }
        status_ = Status::Run;
        return;
    case Status::Idle:
        // A new thread blocks on mutex_ until this call returns, so the first status it sees is
        // Run.
        if (!worker_.joinable()) {
            worker_ = std::thread(&BasecallWriter::workerLoop, this);
        }
        status_ = Status::Run;
        return;
    default:
        throw std::runtime_error("Cannot restart after termination.");
    }
}

void BasecallWriter::AssignReads(const std::string& outputFile, const std::vector<std::string>& readIds) {
    if (failed()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& readId : readIds) {
        outputFiles_[readId] = outputFile;
    }
}

void BasecallWriter::AddBasecallData(std::unique_ptr<BasecallData>&& data) {
    if (failed()) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // With maxQueued 2 and two records waiting, a third caller sleeps in steps of 10 ms until the
    // worker has removed one. The worker needs the lock for that, so it is dropped during the
    // sleep.
    while (queue_.size() >= maxQueued_) {
        lock.unlock();
        SleepMs(10);
        // A dead worker would never make room: give its failure to the caller.
        if (failed()) {
            return;
        }
        lock.lock();
    }
    queue_.push_back(std::move(data));
}

void BasecallWriter::Finish(bool wait) {
    if (failed()) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const Status status = status_;
    if (status == Status::Stopped) {
        // The worker may have failed between the check above and the lock: its
        // failure must reach this caller, not the next one.
        lock.unlock();
        CheckWorkerError();
        return;
    }
    if (status == Status::Idle && queue_.empty()) {
        return;
    }
    if (status == Status::Kill) {
        throw std::runtime_error("Cannot finish queue after termination.");
    }
    // Start locks mutex_ itself, and a std::mutex must not be locked twice by one thread.
    if (!worker_.joinable()) {
        lock.unlock();
        Start();
        lock.lock();
    }
    status_ = Status::Finish;
    lock.unlock();
    if (!wait) {
        return;
    }
    // The worker leaves Finish for Idle only when the queue is empty and the last record has been
    // dealt with. Stopped means that it ended instead.
    while (true) {
        const Status now = status_;
        if (now == Status::Idle) {
            return;
        }
        if (now == Status::Stopped) {
            CheckWorkerError();
            return;
        }
        SleepMs(10);
    }
}

void BasecallWriter::Pause() {
    if (failed()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == Status::Run) {
        status_ = Status::Pause;
    }
}

bool BasecallWriter::IsBusy() {
    if (failed()) {
        return false;
    }
    const Status status = status_;
    return status != Status::Idle && status != Status::Stopped;
}

uint64_t BasecallWriter::NumReadsWritten() {
    failed();
    return readsWritten_;
}

std::size_t BasecallWriter::NumReadsQueued() {
    failed();
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::size_t BasecallWriter::NumReadsFailed() {
    failed();
    std::lock_guard<std::mutex> lock(mutex_);
    return failedReads_.size();
}

std::list<std::string> BasecallWriter::TakeFailedReads() {
    failed();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(failedReads_, {});
}

void BasecallWriter::CheckWorkerError() {
    // Only a failed worker is joined here: it has ended or is about to. A
    // healthy one would never end, and joining it would hang the caller.
    if (!failure_.Failed()) {
        return;
    }
    // Joined before mutex_ is taken: the worker's last step locks mutex_ to set Stopped, so a
    // joiner holding it would deadlock.
    joinWorker();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = Status::Stopped;
    }
    failure_.RethrowOnce();
}

void BasecallWriter::joinWorker() {
    std::lock_guard<std::mutex> lock(joinMutex_);
    // A second caller finds the thread no longer joinable. The id test keeps the worker from
    // joining itself, which std::thread reports as an error.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
        worker_.join();
    }
}

void BasecallWriter::shutdown() noexcept {
    try {
        if (failure_.Failed()) {
            CheckWorkerError();
        } else {
            std::unique_lock<std::mutex> lock(mutex_);
            const Status status = status_;
            // An idle worker polls the status and leaves once it reads Stopped; records still
            // queued are dropped below, not written.
            if (status == Status::Idle || status == Status::Stopped) {
                status_ = Status::Stopped;
            } else {
                // The worker answers Kill under the lock, so it is released first. With records
                // left the worker throws, and the check below rethrows that failure so that it is
                // logged.
                status_ = Status::Kill;
                lock.unlock();
                while (status_ == Status::Kill) {
                    SleepMs(1);
                }
                CheckWorkerError();
            }
        }
    } catch (const std::exception& e) {
        WarnFromDestructor("Exception thrown by BasecallWriter destructor: ", e.what());
    } catch (...) {
        WarnFromDestructor("Unknown exception thrown by BasecallWriter destructor.", "");
    }
    try {
        // Needed after either branch, because destroying a std::thread that is still joinable
        // terminates the program.
        joinWorker();
    } catch (const std::exception& e) {
        WarnFromDestructor("Exception thrown by BasecallWriter destructor: ", e.what());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
}

void BasecallWriter::workerLoop() noexcept {
    try {
        bool running = true;
        while (running) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Sleep after the round, in ms: 10 when the queue was empty, 1 after a record was
            // handled.
            int pause = 1;
            switch (status_.load()) {
            case Status::Run:
                pause = processNextRead(lock) ? 1 : 10;
                break;
            case Status::Pause:
                status_ = Status::Idle;
                break;
            case Status::Kill:
                if (!queue_.empty()) {
                    throw std::runtime_error("BasecallWriter worker killed while work left to do!\n");
                }
                status_ = Status::Stopped;
                running = false;
                break;
            case Status::Finish:
                if (!queue_.empty()) {
                    pause = processNextRead(lock) ? 1 : 10;
                } else {
                    status_ = Status::Idle;
                    pause = 10;
                }
                break;
            case Status::Idle:
                lock.unlock();
                while (status_ == Status::Idle) {
                    SleepMs(10);
                }
                break;
            case Status::Stopped:
                running = false;
                break;
            default:
                throw std::runtime_error("Invalid status found in BasecallWriter worker loop.");
            }
            // Some cases have already released the lock, and unlocking a unique_lock that owns
            // nothing throws.
            if (lock.owns_lock()) {
                lock.unlock();
            }
            SleepMs(pause);
        }
    } catch (...) {
        // Stored before Stopped is set: Finish and shutdown look for a failure as soon as they see
        // Stopped and would miss a later one.
        failure_.StoreCurrent("Exception thrown in BasecallWriter worker thread: ",
                              "Unknown exception thrown in BasecallWriter worker thread.");
    }
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = Status::Stopped;
    } catch (...) {
        // The status must change even if locking fails, or a waiting Finish or shutdown would poll
        // forever.
        status_ = Status::Stopped;
    }
}

// Entered with the lock held and left with it released, so file work does not block producers.
// False means the queue was empty; a read that could not be written still gives true. If this
// throws, unwinding frees the lock before workerLoop takes it again.
bool BasecallWriter::processNextRead(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) {
        lock.unlock();
        return false;
    }
    // The most recently queued record goes first.
    std::unique_ptr<BasecallData> record = std::move(queue_.back());
    queue_.pop_back();
    const auto file = outputFiles_.find(record->readId);
    if (file == outputFiles_.end()) {
        throw std::runtime_error("Basecall data read-id does not match any assigned to this object.");
    }
    // Copied because erasing the entry destroys the string. Another record for the same read needs
    // a new AssignReads call.
    const std::string fileName = file->second;
    outputFiles_.erase(file);
    lock.unlock();

    // A false result costs one read, while an exception from the write or the hook ends the
    // worker.
    if (writeRecord(*record, fileName)) {
        ++readsWritten_;
        if (onReadWritten_) {
            onReadWritten_(record->batchId);
        }
    } else {
        std::lock_guard<std::mutex> relock(mutex_);
        failedReads_.push_back(record->readId);
    }
    return true;
}

bool BasecallWriter::writeRecord(BasecallData& record, const std::string& fileName) {
    // Declared in this order so they are released basecall first, source
    // last; the file is closed again before the next record.
    std::unique_ptr<ReadSource> source = openOutputFile(fileName);
    if (!source) {
        return false;
    }
    std::shared_ptr<ReadData> read = source->GetRead(record.readId);
    if (!read) {
        return false;
    }
    std::shared_ptr<AnalysisData> segmentation =
        read->AddAnalysisData("Segmentation", record.segmentationAttributes);
    if (!segmentation) {
        return false;
    }
    segmentation->SetSummaryData(record.segmentationSummary);
    // The basecall refers to the segmentation by name, so the segmentation has to be added first.
    record.basecallAttributes["segmentation"] = std::string(segmentation->name);
    std::shared_ptr<AnalysisData> basecall = read->AddAnalysisData("Basecall_1D", record.basecallAttributes);
    if (!basecall) {
        return false;
    }
    for (const auto& [storage, view] : record.dataSets) {
        AttributeMap attributes;
        // A null view leaves the map empty, so it is skipped at the name test and not
        // dereferenced.
        if (view) {
            attributes = view->attributes;
        }
        const auto name = attributes.find("_name_");
        if (name == attributes.end()) {
            QLOG_WARNING << "Dataset metadata is missing _name_ field. Skipping dataset serialization.";
            continue;
        }
        // Throws if the value is not a std::string. The entry moves into the path, "Moves" giving
        // "BaseCalled_template/Moves", and is not stored as an attribute.
        const std::string dataSetName = boost::any_cast<std::string>(name->second);
        attributes.erase(name);
        basecall->AddDataSet("BaseCalled_template/" + dataSetName, *view, attributes);
    }
    basecall->SetSummaryData(record.basecallSummary);
    return true;
}

}  // namespace DataAPI
