/*
 * Fills one open batch file by file and closes it when the next file does not fit or the caller
 * asks. A closed batch stays in the map until its completion counters reach the number of reads
 * registered in it. That is checked on closing and on each completion, since either can come last.
 * The public methods take the mutex, and the private helpers rely on it being held.
 */
#include "data_source/BatchManager.h"

#include <utility>

#include "common/logger/Log.h"

namespace DataSource {

BatchManager::BatchManager(uint64_t readBatchSize, uint32_t firstBatchId, bool fast5Output)
    : readBatchSize_(readBatchSize), currentBatchId_(firstBatchId), fast5Output_(fast5Output) {
    startBatch();
}

void BatchManager::startBatch() {
    Batch batch;
    // The batch size is taken as a signed 32-bit value.
    batch.remainingCapacity = static_cast<int32_t>(readBatchSize_);
    batches_[currentBatchId_] = std::move(batch);
}

void BatchManager::setReadIdWhitelist(const std::unordered_set<std::string>& whitelist) {
    std::lock_guard<std::mutex> lock(mutex_);
    whitelist_ = whitelist;
}

uint32_t BatchManager::addFile(const std::string& fileName, const std::vector<std::string>& readIds) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t reads = 0;
    // An empty whitelist means no filter, so every read counts.
    if (whitelist_.empty()) {
        reads = static_cast<int64_t>(readIds.size());
    } else {
        for (const auto& readId : readIds) {
            reads += whitelist_.count(readId) != 0 ? 1 : 0;
        }
    }
    // With a batch size of 4000 and files of 3000 and 1500 reads, the second finds 1000 left,
    // closes the batch and starts the next one, leaving 2500 there.
    if (reads > batches_.at(currentBatchId_).remainingCapacity) {
        closeCurrentBatchInternal();
    }
    Batch& batch = batches_.at(currentBatchId_);
    batch.remainingCapacity -= reads;
    batch.inputs.push_back(fileName);
    return currentBatchId_;
}

void BatchManager::closeCurrentBatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeCurrentBatchInternal();
}

void BatchManager::closeCurrentBatchInternal() {
    const uint32_t batchId = currentBatchId_;
    Batch& batch = batches_.at(batchId);
    QLOG_INFO << "Dispatched batch " << batchId << " containing " << batch.inputs.size() << " inputs:";
    for (const auto& input : batch.inputs) {
        QLOG_INFO << "Batch input " << batchId << " : " << Common::logging::EscapeForLog(input);
    }
    batch.closed = true;
    // The reads may all be done before the batch closes, and then no later completion would
    // trigger this check. It can erase the batch, so `batch` must not be used afterwards.
    checkComplete(batchId);
    ++currentBatchId_;
    startBatch();
}

void BatchManager::readCompleted(uint32_t batchId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++batches_.at(batchId).readsDone;
    checkComplete(batchId);
}

void BatchManager::fast5Completed(uint32_t batchId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++batches_.at(batchId).fast5ReadsDone;
    checkComplete(batchId);
}

void BatchManager::setCompletionHook(std::function<void(uint32_t)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    completionHook_ = std::move(hook);
}

void BatchManager::checkComplete(uint32_t batchId) {
    const Batch& batch = batches_.at(batchId);
    // Uses the same 32-bit size as startBatch, so the difference is the reads added: 4000 - 1000 =
    // 3000, or 4000 - (-1000) = 5000 for an oversized file.
    const int64_t registered = static_cast<int32_t>(readBatchSize_) - batch.remainingCapacity;
    const bool complete = batch.closed && batch.readsDone == registered &&
                          (!fast5Output_ || batch.fast5ReadsDone == registered);
    if (complete) {
        // The mutex is held and not recursive, so a hook that calls back into this manager would
        // deadlock.
        if (completionHook_) {
            completionHook_(batchId);
        }
        // Ends the life of `batch`; a later completion for this id makes at() throw.
        batches_.erase(batchId);
        QLOG_INFO << "Completed batch " << batchId;
    }
}

}  // namespace DataSource
