/*
 * Keeps a map from client id to a list of waiting reads and serves the ids in rising order,
 * wrapping at the end. A queue is erased as soon as it empties, so front and back need no check,
 * and size_ changes with each push and take to match the lists.
 */
#include "apps/basecall_server/ClientQueues.h"

#include <utility>

namespace BasecallService {

void ClientQueues::Push(std::uint16_t id, Holder read) {
    queues_[id].push_back(std::move(read));
    ++size_;
}

ClientQueues::Holder ClientQueues::TakeNext(const std::function<bool(std::uint16_t)>& eligible) {
    if (queues_.empty()) {
        return nullptr;
    }
    // From the client whose turn it is round all the ids back to it.
    auto start =
        nextTurn_ > 0xffff ? queues_.begin() : queues_.lower_bound(static_cast<std::uint16_t>(nextTurn_));
    // With ids 3 and 9 waiting and 9 served last, the turn is 10, nothing lies at or after it, and
    // the search wraps to 3.
    if (start == queues_.end()) {
        start = queues_.begin();
    }
    auto it = start;
    while (!eligible(it->first)) {
        if (++it == queues_.end()) {
            it = queues_.begin();
        }
        if (it == start) {
            return nullptr;
        }
    }
    Holder read = std::move(it->second.front());
    it->second.pop_front();
    --size_;
    // Widened to 32 bits so that id 65535 leads to 65536, which restarts at the lowest id.
    nextTurn_ = std::uint32_t{it->first} + 1;
    if (it->second.empty()) {
        queues_.erase(it);
    }
    return read;
}

ClientQueues::Holder ClientQueues::TakeNewest(std::uint16_t id) {
    const auto found = queues_.find(id);
    if (found == queues_.end()) {
        return nullptr;
    }
    Holder read = std::move(found->second.back());
    found->second.pop_back();
    --size_;
    if (found->second.empty()) {
        queues_.erase(found);
    }
    return read;
}

ClientQueues::HolderList ClientQueues::TakeAll(std::uint16_t id) {
    const auto found = queues_.find(id);
    if (found == queues_.end()) {
        return {};
    }
    HolderList reads = std::move(found->second);
    queues_.erase(found);
    size_ -= reads.size();
    return reads;
}

std::size_t ClientQueues::CountOf(std::uint16_t id) const {
    const auto found = queues_.find(id);
    return found == queues_.end() ? 0 : found->second.size();
}

}  // namespace BasecallService
