#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace DataSource {

// Groups the input files of a run into numbered batches of about
// "read_batch_size" reads, logs each batch with its inputs when it is
// dispatched, counts the reads written from it, and logs it as completed
// once all of them are written to fastq and summary (and to fast5 when
// fast5 output is on). Resume reads these log lines back, so their wording
// is part of the run's record.
class BatchManager {
public:
    BatchManager(uint64_t readBatchSize, uint32_t firstBatchId, bool fast5Output);

    BatchManager(const BatchManager&) = delete;
    BatchManager& operator=(const BatchManager&) = delete;

    void setReadIdWhitelist(const std::unordered_set<std::string>& whitelist);
    // Places the whole file in a batch and returns the batch id.
    uint32_t addFile(const std::string& fileName, const std::vector<std::string>& readIds);
    // Dispatches the current batch (at the end of loading).
    void closeCurrentBatch();
    // One read of the batch written to fastq and summary; throws
    // std::out_of_range for a batch it does not hold.
    void readCompleted(uint32_t batchId);
    // One read of the batch written to fast5; as readCompleted.
    void fast5Completed(uint32_t batchId);
    // Runs when a batch is complete, before "Completed batch" is logged: the
    // owner flushes and closes the batch's output there, because a resumed
    // run trusts that line to mean the batch is entirely on disk. It runs
    // under the manager's lock; an exception from it leaves the batch open
    // and unlogged, and reaches the caller that completed the last read.
    void setCompletionHook(std::function<void(uint32_t)> hook);

private:
    struct Batch {
        int64_t remainingCapacity = 0;  // negative when one file outgrew the batch
        int64_t fast5ReadsDone = 0;
        int64_t readsDone = 0;
        std::vector<std::string> inputs;
        bool closed = false;
    };

    // Both expect `mutex_` to be held.
    void closeCurrentBatchInternal();
    void checkComplete(uint32_t batchId);
    void startBatch();

    std::map<uint32_t, Batch> batches_;
    uint64_t readBatchSize_;
    uint32_t currentBatchId_;
    std::unordered_set<std::string> whitelist_;
    std::function<void(uint32_t)> completionHook_;
    bool fast5Output_;
    std::mutex mutex_;
};

}  // namespace DataSource
