#pragma once
// Complete reads waiting to be called, one queue per client, handed to the
// callers in turn: the oldest read of one client, then the oldest of the
// next client that has any, and so on round the clients. One client's
// backlog therefore delays another's read by at most one read per client
// with reads waiting, however long that backlog is. Not thread-safe: the
// request handler guards it with its input lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>

#include "pipeline/ReadHolder.h"

namespace BasecallService {

class ClientQueues {
public:
    using Holder = std::unique_ptr<AsyncCaller::ReadHolder>;
    using HolderList = std::list<Holder>;

    void Push(std::uint16_t id, Holder read);
    // The oldest read of the first client, in turn after the one served
    // last, that `eligible` lets through; none when no such client has one.
    Holder TakeNext(const std::function<bool(std::uint16_t)>& eligible);
    // The client's newest read; none when it has none.
    Holder TakeNewest(std::uint16_t id);
    // All the client's reads, oldest first.
    HolderList TakeAll(std::uint16_t id);

    std::size_t CountOf(std::uint16_t id) const;
    std::size_t Size() const { return size_; }
    // The clients with reads waiting, each with its queue (never empty).
    const std::map<std::uint16_t, HolderList>& Queues() const { return queues_; }

private:
    std::map<std::uint16_t, HolderList> queues_;
    // The client whose turn comes next (the first id at or after it).
    std::uint32_t nextTurn_ = 0;
    std::size_t size_ = 0;
};

}  // namespace BasecallService
