#pragma once
// The read caller of client mode: it calls nothing itself but sends each
// read to a basecall server in "pass_read_1d" blocks and hands the returned
// call back to the pipeline. Registration (configuration check and load,
// "connect") happens at construction; a worker thread of its own passes the
// blocks and fetches the calls. While the server takes none of its reads and
// returns none of its calls, the worker polls less and less often, and
// after the progress time-out it fails with what the server answered.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/FailureLatch.h"
#include "ipc/ClientBase.h"
#include "ipc/Message.h"
#include "ipc/ServicePayloads.h"
#include "pipeline/ReadCaller.h"
#include "pipeline/ReadHolder1D.h"

namespace BasecallService {

class BasecallClient : public AsyncCaller::ReadCaller {
public:
    // Reads shorter than this many model steps come back uncalled.
    static constexpr std::uint64_t kMinEvents = 20;
    // Tags the read messages can carry.
    static constexpr std::uint64_t kTagLimit = std::uint64_t{1} << 48;
    static constexpr std::uint64_t kDefaultProgressTimeoutMs = 600'000;
    // A client with nothing to send still asks the server this often, so
    // that the server does not take it for gone.
    static constexpr std::int64_t kCheckInIntervalMs = 5000;

    // `progress_timeout_ms`: how long the worker goes on while it has reads
    // to pass or calls to wait for and the server takes none and returns
    // none.
    BasecallClient(const std::string& address, std::uint32_t reply_timeout_ms, std::uint64_t max_block_size,
                   std::uint64_t pending_limit, bool events_off, bool posteriors_wanted,
                   const std::string& config_name, const std::string& barcode_kits, bool trim_barcodes,
                   std::function<void()> start = {},
                   std::uint64_t progress_timeout_ms = kDefaultProgressTimeoutMs);
    ~BasecallClient() override;

    bool IsRunning(std::size_t samples, std::int32_t priority) override;
    bool AddRead(AsyncCaller::ReadHolder& read) override;
    std::size_t NumCompletedReads(std::int32_t priority) override;
    void GetCompletedReads(AsyncCaller::ReadList& out, std::int32_t priority) override;
    bool IsBusy() override;
    void Finish() override;

    // Not used by the programs, which end a run on a failed client. Each
    // stops the worker first. Disconnect leaves the server; Terminate
    // leaves it and asks it to shut down.
    void Disconnect();
    void Terminate();
    // After a time-out or a worker failure (no client id): a fresh socket,
    // the configuration checked (and loaded) again and a new registration;
    // the reads of a failed worker are dropped and a new worker starts.
    void Reconnect();

    bool IsConnected() const { return client_id_ != -1; }
    std::int32_t ClientId() const { return client_id_; }
    const IpcTools::ConfigRecord& Config() const { return config_; }

private:
    bool GetConfigs(const std::string& name);
    std::uint8_t RequestConfigLoad(const std::string& name);
    void LoadConfig(const std::string& name);
    void StartWorker(std::uint64_t minimum_events);
    void StopWorker();
    void RethrowWorkerError();
    [[noreturn]] void ThrowTimeout(const std::string& operation);
    // Throws, naming `operation`, when the server turned the connection
    // away at its handshake.
    void ThrowIfRefused(const std::string& operation);
    // Sends "connect" and checks the reply; a refusal stops the worker, and
    // so does an invalid reply when `stop_on_invalid`.
    void Register(const std::string& registration, const std::string& operation, bool stop_on_invalid);
    void ReturnReadUncalled(AsyncCaller::ReadHolder& read);

    void WorkerThread();
    bool pushIntoServer();
    // True when a call came back.
    bool pullFromServer();
    // Whether the worker has reads to pass or calls to wait for.
    bool HasWork();
    // Raised when the server let the progress time-out pass.
    [[noreturn]] void ThrowNoProgress(std::int64_t waited_ms);
    // A reply that says the server does not know this client (any more).
    [[noreturn]] void ThrowNotRecognised();
    // Drops a read whose pass failed, from the pending list and the table.
    void dropPending(std::uint64_t tag);

    struct PendingRead {
        std::uint64_t tag = 0;
        std::vector<IpcTools::Message> blocks;
    };

    IpcTools::ClientBase client_;
    std::map<std::uint64_t, std::unique_ptr<AsyncCaller::ReadHolder1D>> in_flight_;
    std::atomic<std::int32_t> client_id_{-1};
    const bool events_off_;
    const bool posteriors_wanted_;
    IpcTools::ConfigRecord config_;
    const std::string config_name_;
    const std::string barcode_kits_;
    const bool trim_barcodes_;
    std::function<void()> start_;
    std::list<PendingRead> pending_;
    AsyncCaller::ReadList completed_normal_;
    AsyncCaller::ReadList completed_high_;
    const std::uint64_t pending_limit_;
    const std::uint64_t max_block_size_;
    std::unique_ptr<std::thread> worker_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    Common::FailureLatch failure_;
    const std::int64_t progress_timeout_ms_;
    // The worker thread's own: the last pass met "not_ready", and how often
    // passes and fetches came to nothing since the last progress.
    bool pass_refused_ = false;
    std::uint64_t refused_passes_ = 0;
    std::uint64_t empty_fetches_ = 0;
    std::mutex caller_mutex_;
};

}  // namespace BasecallService
