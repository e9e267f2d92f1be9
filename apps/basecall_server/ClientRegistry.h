#pragma once
// The basecall server's table of connected clients: what each registered
// with, when it was last heard from, and which of the 16-bit ids are free.
// A client that sends and fetches nothing for the idle time-out (killed,
// crashed, or a script that stopped) is taken out by TakeIdle, so that its
// id and whatever the server holds for it can be given up. Not thread-safe:
// the request handler guards it with its client lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace BasecallService {

class ClientRegistry {
public:
    struct Client {
        std::uint64_t configId = 0;
        std::string barcodeKits;  // the known kits asked for, blank-separated
        bool trimBarcodes = false;
        // Tells a client apart from an earlier holder of the same id.
        std::uint64_t session = 0;
        std::int64_t lastHeardMs = 0;
        // Set by its first read: only clients that send take a share of the
        // server's room.
        bool sending = false;
        // Whether one of its requests was refused as malformed already.
        bool refusalLogged = false;
    };

    static constexpr std::uint32_t kIdCount = 0x10000;

    // `idleTimeoutMs`: how long a client may stay silent before TakeIdle
    // takes it out.
    explicit ClientRegistry(std::int64_t idleTimeoutMs);

    // Registers a client heard from at `nowMs` under the next id in turn
    // that no connected client holds (so a freed id is given out again only
    // after every other id had its turn); none when all ids are in use.
    std::optional<std::uint16_t> Add(Client client, std::int64_t nowMs);
    bool Remove(std::uint16_t id);
    const Client* Find(std::uint16_t id) const;
    // Notes a request of client `id`; false when no such client is connected.
    bool Touch(std::uint16_t id, std::int64_t nowMs);
    // Marks client `id` as one that sends reads; false when no such client
    // is connected.
    bool MarkSending(std::uint16_t id);
    // True the first time it is asked for a connected client, so that a
    // client's malformed requests are logged once.
    bool FirstRefusal(std::uint16_t id);
    // Removes the clients not heard from for longer than the idle time-out
    // and returns their ids, in ascending order.
    std::vector<std::uint16_t> TakeIdle(std::int64_t nowMs);

    std::size_t Size() const { return clients_.size(); }
    // Connected clients that have sent a read (at least 1, for dividing).
    std::size_t SendingCount() const { return sending_ == 0 ? 1 : sending_; }
    const std::map<std::uint16_t, Client>& Clients() const { return clients_; }
    std::int64_t IdleTimeoutMs() const { return idleTimeoutMs_; }

private:
    std::map<std::uint16_t, Client> clients_;
    std::uint16_t nextId_ = 0;
    std::uint64_t nextSession_ = 0;
    std::size_t sending_ = 0;
    std::int64_t idleTimeoutMs_;
};

}  // namespace BasecallService
