#pragma once
// Takes finished reads at the output end of the pipeline. The base keeps them
// on a list for the owner to take; derived processors write them out.

#include <cstddef>
#include <memory>
#include <mutex>

#include "pipeline/ReadHolder.h"

namespace DataSource {
class BatchManager;
}

namespace AsyncCaller {

class FileProcessor {
public:
    FileProcessor() = default;
    FileProcessor(const FileProcessor&) = delete;
    FileProcessor& operator=(const FileProcessor&) = delete;
    virtual ~FileProcessor() = default;

    // Base: moves the read into a new holder of its dimension at the end of
    // the list. `worker` numbers the parallel-caller worker passing it.
    virtual void ProcessRead(ReadHolder& read, int worker);
    std::size_t NumQueuedReads();
    // Moves the whole list to the end of out.
    void TakeReads(ReadList& out);

protected:
    std::mutex mutex;
    ReadList reads;

public:
    // The run's batch manager, stored by the data handler that owns this.
    std::shared_ptr<DataSource::BatchManager> batch_manager;
};

}  // namespace AsyncCaller
