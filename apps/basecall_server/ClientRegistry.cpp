/*
 * Keeps the clients in a map ordered by id, beside a running count of those marked as sending. Add
 * stamps the session and the time, Touch renews the time, and Remove or TakeIdle erases the entry.
 * MarkSending raises the count and both ways of erasing lower it, so reading it needs no scan.
 */
#include "apps/basecall_server/ClientRegistry.h"

#include <utility>

namespace BasecallService {

ClientRegistry::ClientRegistry(std::int64_t idleTimeoutMs) : idleTimeoutMs_(idleTimeoutMs) {}

std::optional<std::uint16_t> ClientRegistry::Add(Client client, std::int64_t nowMs) {
    // Without this test a full table would keep the loop below going for ever, since the 16-bit
    // counter wraps from 65535 to 0.
    if (clients_.size() >= kIdCount) {
        return std::nullopt;
    }
    // Some id is free, so this ends within one turn of the counter.
    std::uint16_t id = nextId_++;
    while (clients_.count(id) != 0) {
        id = nextId_++;
    }
    client.session = ++nextSession_;
    client.lastHeardMs = nowMs;
    clients_[id] = std::move(client);
    return id;
}

bool ClientRegistry::Remove(std::uint16_t id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return false;
    }
    sending_ -= found->second.sending ? 1 : 0;
    clients_.erase(found);
    return true;
}

bool ClientRegistry::MarkSending(std::uint16_t id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return false;
    }
    if (!found->second.sending) {
        found->second.sending = true;
        ++sending_;
    }
    return true;
}

bool ClientRegistry::FirstRefusal(std::uint16_t id) {
    const auto found = clients_.find(id);
    if (found == clients_.end() || found->second.refusalLogged) {
        return false;
    }
    found->second.refusalLogged = true;
    return true;
}

const ClientRegistry::Client* ClientRegistry::Find(std::uint16_t id) const {
    const auto found = clients_.find(id);
    // Points into the map, so it holds until this client is erased, whatever other ids come and
    // go.
    return found == clients_.end() ? nullptr : &found->second;
}

bool ClientRegistry::Touch(std::uint16_t id, std::int64_t nowMs) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return false;
    }
    found->second.lastHeardMs = nowMs;
    return true;
}

std::vector<std::uint16_t> ClientRegistry::TakeIdle(std::int64_t nowMs) {
    std::vector<std::uint16_t> idle;
    for (auto it = clients_.begin(); it != clients_.end();) {
        // With a time-out of 1000 and a last request at 5000, a client stays at 6000 and goes at
        // 6001.
        if (nowMs - it->second.lastHeardMs > idleTimeoutMs_) {
            idle.push_back(it->first);
            sending_ -= it->second.sending ? 1 : 0;
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
    return idle;
}

}  // namespace BasecallService
