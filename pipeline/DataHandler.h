#pragma once
// The source of reads and the sink of called reads. Called by every
// parallel-caller worker at once, so implementations lock internally.

#include <cstdint>

#include "pipeline/ReadHolder.h"

namespace AsyncCaller {

class DataHandler {
public:
    explicit DataHandler(std::int32_t dim) : dimension(dim) {}
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;
    virtual ~DataHandler() = default;

    // True while the handler can still produce reads.
    virtual bool IsActive() = 0;
    // Fills the given empty holder with a waiting read of that priority;
    // false when there is none.
    virtual bool GetRead(std::int32_t priority, ReadHolder& read) = 0;
    // Receives a called read from parallel-caller worker `worker`; the handler
    // may move the content out of the holder.
    virtual void PassCalledRead(ReadHolder& read, int worker) = 0;

    const std::int32_t dimension;
};

}  // namespace AsyncCaller
