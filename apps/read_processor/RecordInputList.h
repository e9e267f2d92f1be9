#pragma once
// Records handed from the main thread of the asynchronous path to a
// program's workers, oldest first. The list is bounded: Push waits while it
// is full, so that a large input file is never held in memory whole, and a
// list whose consumers are gone refuses instead of waiting for ever.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "common/FastQRecord.h"

namespace Quarro {

class RecordInputList {
public:
    static constexpr std::size_t kDefaultCapacity = 4000;

    explicit RecordInputList(std::size_t capacity = kDefaultCapacity);
    RecordInputList(const RecordInputList&) = delete;
    RecordInputList& operator=(const RecordInputList&) = delete;

    // Appends the record, waiting while `capacity` records wait. False,
    // appending nothing, once the list is closed.
    bool Push(Common::FastQRecord record);

    // The oldest record, or none when the list is empty. Never waits.
    std::optional<Common::FastQRecord> TryTake();

    // Refuses every further Push and wakes a waiting one (the consumers have
    // stopped). Records still held stay takeable.
    void Close();

    std::size_t Size() const;

private:
    const std::size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable notFull;
    std::deque<Common::FastQRecord> records;
    bool closed = false;
};

}  // namespace Quarro
