/*
 * A bounded first-in first-out queue in which the producer sleeps on one condition variable while
 * the deque is full, until a take frees a place or closing ends the wait.
 */
#include "apps/read_processor/RecordInputList.h"

#include <algorithm>
#include <utility>

namespace Quarro {

// Zero is raised to one, since with no room at all only Close could end the wait in Push.
RecordInputList::RecordInputList(std::size_t capacity_) : capacity(std::max<std::size_t>(capacity_, 1)) {}

bool RecordInputList::Push(Common::FastQRecord record) {
    std::unique_lock<std::mutex> lock(mutex);
    notFull.wait(lock, [this] { return closed || records.size() < capacity; });
    if (closed) {
        return false;
    }
    records.push_back(std::move(record));
    return true;
}

std::optional<Common::FastQRecord> RecordInputList::TryTake() {
    std::optional<Common::FastQRecord> record;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (records.empty()) {
            return record;
        }
        record = std::move(records.front());
        records.pop_front();
    }
    // One removal frees one place, so waking one waiter is enough; the lock is already released,
    // so that waiter can take it at once.
    notFull.notify_one();
    return record;
}

void RecordInputList::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    notFull.notify_all();
}

std::size_t RecordInputList::Size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return records.size();
}

}  // namespace Quarro
