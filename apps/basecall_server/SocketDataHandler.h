#pragma once
// The centre of quarro_basecall_server: the request handler of its ZeroMQ
// service (HandleRequest, on the request worker threads) and the data
// handler of its parallel caller (IsActive, GetRead, PassCalledRead). It
// keeps the client registry, the input queues of complete reads, one output
// queue of called reads per client, and the loaded configurations, and
// loads further configurations on a thread of its own. SocketDataHandler.cpp
// serves clients, configurations and the service; SocketDataHandlerReads.cpp
// the read exchange.
//
// Locks, when several are held, are taken together (std::scoped_lock) or
// in the order client, input, output, read tag, configuration; the
// loading-name and future mutexes are never held with another.
//
// A read is filed under its read key: the 16-bit client id in bits 48 to
// 63, OR-ed with the client's read tag (below 2^48).
//
// Clients that vanish, stall or never fetch cost bounded memory: the raw
// signal held (blocks received of partial reads, complete reads waiting to
// be called and reads being called) stays under the input bound; called
// reads waiting to be fetched are bounded per client by an equal share of
// the output bound, past which the client's new reads are answered
// "not_ready" and its queued reads wait until it fetches, unless another
// client needs their room: then they are dropped, newest first, and the
// client learns that the server lost them. Shares are divided among the
// clients that have sent a read, so that clients that only connected
// dilute nobody's. Queued reads are called in turn across clients. A
// partial read whose next block does not come within its time-out is
// dropped, and a client silent for the client time-out is dropped with all
// it left.

#include <atomic>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "apps/basecall_server/ClientQueues.h"
#include "apps/basecall_server/ClientRegistry.h"
#include "apps/basecall_server/ServerBase.h"
#include "ipc/Message.h"
#include "nn/loader/BasecallConfigManager.h"
#include "pipeline/DataHandler.h"
#include "pipeline/ParallelCaller.h"
#include "pipeline/ReadHolder.h"
#include "pipeline/ReadHolder1D.h"

namespace Quarro {
class ServerParams;
}

namespace BasecallService {

class SocketDataHandler : public AsyncCaller::DataHandler, public IpcTools::ServerBase {
public:
    // Binds the port (ServerBase). `params` are the server's parameters:
    // their data path holds the configurations "load_config" names, and a
    // load applies its file to a copy of them; their time-outs and memory
    // bounds are taken here. `params`, `argv` and the manager must outlive
    // the handler.
    SocketDataHandler(std::shared_ptr<BasecallCore::BasecallConfigManager> configManager,
                      std::uint64_t maxQueuedReads, std::uint64_t maxBlockSize, const std::string& port,
                      std::uint64_t numThreads, std::uint32_t timeout, int argc, const char* const* argv,
                      const std::set<std::string>& barcodeKits, const Quarro::ServerParams& params);
    // Ends the service and waits for it and for a running configuration
    // load before anything the request workers use goes away.
    ~SocketDataHandler() override;

    // Stores the parallel caller the first time; false afterwards.
    bool SetParallelCaller(std::shared_ptr<BasecallPipeline::ParallelCaller> caller);

    bool IsActive() override;
    bool GetRead(std::int32_t priority, AsyncCaller::ReadHolder& read) override;
    void PassCalledRead(AsyncCaller::ReadHolder& read, int worker) override;

    // False only after "terminate".
    bool HandleRequest(const IpcTools::Message& request, IpcTools::Message& reply) override;
    // Expires idle clients and stalled partial reads, at most twice a second.
    void Housekeeping() override;

    // Longest configuration name the configuration list can carry.
    static constexpr std::size_t kMaxConfigNameLength = 63;
    // Read tags must leave the top 16 bits of the read key to the client id.
    static constexpr std::uint64_t kReadTagLimit = std::uint64_t{1} << 48;
    // Reads the server holds for all clients together (collecting, queued,
    // being called, waiting to be fetched); each connected client may hold
    // an equal share of them.
    static constexpr std::uint64_t kMaxReadsOnServer = 20000;

private:
    using ClientInfo = ClientRegistry::Client;
    using HolderList = std::list<std::unique_ptr<AsyncCaller::ReadHolder>>;

    // The blocks of a read still arriving. Only blocks received take room:
    // an announced count or total reserves nothing.
    struct PartialRead {
        std::map<std::uint16_t, IpcTools::Message> blocks;
        std::uint64_t numReceived = 0;
        std::uint64_t numBlocks = 0;
        std::uint64_t samplesReceived = 0;
        std::uint64_t bytesHeld = 0;  // of the messages received
        // The head of the first block; every further block must repeat it.
        std::string readId;
        std::int32_t priority = 0;
        std::uint32_t totalSamples = 0;
        std::int16_t signalOffset = 0;
        float signalScale = 0.0f;
        std::int64_t lastBlockMs = 0;
    };

    // The "called_1d_read" blocks of one called read; block 0 has been sent.
    struct CalledBlocks {
        std::vector<IpcTools::Message> blocks;
        std::uint64_t nextBlock = 1;
    };

    // Bytes held for each client and in all.
    struct Ledger {
        std::map<std::uint16_t, std::uint64_t> perClient;
        std::uint64_t total = 0;

        void Add(std::uint16_t id, std::uint64_t bytes) {
            perClient[id] += bytes;
            total += bytes;
        }
        void Release(std::uint16_t id, std::uint64_t bytes);
        std::uint64_t Of(std::uint16_t id) const {
            const auto found = perClient.find(id);
            return found == perClient.end() ? 0 : found->second;
        }
        void Forget(std::uint16_t id) { Release(id, Of(id)); }
    };

    // What a purge took from one client, for its log line.
    struct Purged {
        std::uint64_t partial = 0;
        std::uint64_t queued = 0;
        std::uint64_t calling = 0;
        std::uint64_t waiting = 0;  // called, in the output queue or in blocks
        std::uint64_t bytes = 0;
    };

    void getStatistics(IpcTools::Message& reply);
    void getConfigs(IpcTools::Message& reply);
    void handleLoadConfigMsg(const IpcTools::Message& request, IpcTools::Message& reply);
    void connect(const IpcTools::Message& request, IpcTools::Message& reply);
    void disconnect(const IpcTools::Message& request, IpcTools::Message& reply);
    bool terminate(const IpcTools::Message& request, IpcTools::Message& reply);
    bool loadConfigFile(const std::string& path);
    void passRead(const IpcTools::Message& request, IpcTools::Message& reply);
    void getCalledRead(const IpcTools::Message& request, IpcTools::Message& reply);
    void getCalledBlock(const IpcTools::Message& request, IpcTools::Message& reply);
    // Removes everything the server holds for the clients `ids` (ascending)
    // once they are out of the registry; the four handler locks are held.
    // Holders removed go to `dropped`, to be released after the locks; the
    // keys of reads being called are kept, so that their calls are dropped
    // when they come back.
    std::map<std::uint16_t, Purged> purgeClientsLocked(const std::vector<std::uint16_t>& ids,
                                                       HolderList& dropped);
    void expireIdleClients(std::int64_t nowMs);
    void expireStalledPartialReads(std::int64_t nowMs);
    // Removes a partial read and what it was charged; input and read-tag
    // locks held.
    void dropPartialLocked(std::map<std::uint64_t, PartialRead>::iterator partial);
    // Whether client `id` may start one more read of `bytes` signal bytes;
    // the four handler locks are held.
    bool mayStartReadLocked(std::uint16_t id, std::uint64_t bytes) const;
    // Drops queued reads of clients over their output share, newest first,
    // until `bytes` more fit under the input bound (or none is left); the
    // four handler locks are held. The number dropped.
    std::uint64_t shedForLocked(std::uint16_t id, std::uint64_t bytes);
    // Logs a malformed request of client `id` once per client (and once
    // for requests of unregistered clients); takes the client lock unless
    // `locked`.
    void noteRefusal(std::uint16_t id, const std::string& why, bool locked);
    // A client's equal share of the room for calls waiting to be fetched;
    // client lock held.
    std::uint64_t outputShareLocked() const;
    // The called read cut into blocks of at most maxBlockSize events and of
    // at most one message each; empty when it cannot be sent.
    std::vector<IpcTools::Message> cutCalledRead(const AsyncCaller::ReadHolder1D& read,
                                                 std::uint16_t clientId, std::uint64_t readTag,
                                                 bool eventsWanted, bool posteriorsWanted) const;
    void startLoad(const std::string& path);

    ClientQueues inputQueue;
    ClientQueues priorityInputQueue;
    std::map<std::uint16_t, std::list<std::unique_ptr<AsyncCaller::ReadHolder>>> outputQueueMap;
    std::map<std::uint16_t, std::uint64_t> inFlightCount;
    ClientRegistry clients;
    std::map<std::uint64_t, PartialRead> partialReadMap;
    std::map<std::uint64_t, CalledBlocks> calledBlockMap;
    // Read key -> the client's read tag, for every read from its completion
    // until its last block has been handed out.
    std::map<std::uint64_t, std::uint64_t> readTagMap;
    // Keys of reads of purged clients that were being called; their calls
    // are dropped when they come back, and a new read under such a key
    // waits until then. Under readTagMutex.
    std::set<std::uint64_t> orphanedCalls;
    // Signal bytes charged for each read being called, by read key, until
    // its call comes back, and their sum; under inputMutex.
    std::map<std::uint64_t, std::uint64_t> callingBytes;
    std::uint64_t callingTotal = 0;
    // Partial reads per client (under inputMutex), for the shares.
    std::map<std::uint16_t, std::uint64_t> partialCount;
    // Bytes of the blocks received of partial reads and the signal of
    // queued reads, under inputMutex.
    Ledger inputBytes;
    // Bytes of called reads waiting to be fetched (in the output queues and
    // in blocks), under outputMutex.
    Ledger outputBytes;
    std::uint64_t maxQueuedReads;
    std::uint64_t maxBlockSize;
    std::uint64_t maxInputBytes;
    std::uint64_t maxOutputBytes;
    std::int64_t partialTimeoutMs;
    // Signal bytes the callers are given at most at once (always one read):
    // enough to fill their batches, and few enough that a read queued
    // behind a backlog is not held up by a backlog inside the callers.
    std::uint64_t maxCallingBytes;
    // Touched by request worker 0 alone (Housekeeping).
    std::int64_t nextSweepMs = 0;
    Counter clientsExpired;
    Counter partialReadsExpired;
    Counter readsPurged;
    // Whether a malformed request of an unregistered client was logged;
    // under clientMutex.
    bool strangerRefusalLogged = false;
    std::shared_ptr<BasecallCore::BasecallConfigManager> configManager;
    std::mutex inputMutex;
    std::mutex outputMutex;
    std::mutex clientMutex;
    std::mutex readTagMutex;
    std::mutex configMutex;
    std::atomic<bool> configLoading{false};
    std::mutex loadingNameMutex;
    std::string loadingConfigName;
    std::mutex parallelCallerMutex;
    std::shared_ptr<BasecallPipeline::ParallelCaller> parallelCaller;
    std::mutex futureMutex;
    std::future<bool> configLoadFuture;
    int argc;
    const char* const* argv;
    std::set<std::string> knownBarcodeKits;
    const Quarro::ServerParams& params;
};

}  // namespace BasecallService
