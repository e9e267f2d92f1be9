#pragma once
// Drives the pipeline: one worker per read caller moves reads from the data
// handler into its caller, collects the called reads, counts their speed,
// passes them through the pipeline stages and hands them back to the data
// handler. When the handler runs dry the workers finish their callers, drain
// the stages and stop; the last one marks the caller as shut down.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/FailureLatch.h"
#include "common/WorkerPool.h"
#include "pipeline/DataHandler.h"
#include "pipeline/Pipeline.h"
#include "pipeline/ReadCaller.h"
#include "pipeline/ReadHolder.h"
#include "pipeline/StatsMonitor.h"

namespace BasecallPipeline {

class ParallelCaller {
public:
    using CallerList = std::vector<std::shared_ptr<AsyncCaller::ReadCaller>>;

    enum State : int { RUNNING = 0, FINISHING = 1, SHUT_DOWN = 2 };

    // Stage input lists holding more reads than this stop the workers from
    // taking new reads, so a slow stage cannot gather every called read.
    static constexpr std::size_t kMaxWaitingStageReads = 256;

    // Starts one worker per caller. `log_period_seconds` is the speed-logging
    // period ("log_speed_frequency"); 0 or less switches speed counting off.
    ParallelCaller(AsyncCaller::DataHandler* handler, std::int64_t log_period_seconds,
                   const CallerList& callers, std::shared_ptr<Pipeline> pipeline);

    // The same, with the period taken from a basecalling parameter set.
    template <class Params>
    requires requires(const Params& p) { p.log_speed_frequency; }
    ParallelCaller(AsyncCaller::DataHandler* handler, const Params& params, const CallerList& callers,
                   std::shared_ptr<Pipeline> pipeline)
        : ParallelCaller(handler, static_cast<std::int64_t>(params.log_speed_frequency), callers,
                         std::move(pipeline)) {}

    ParallelCaller(const ParallelCaller&) = delete;
    ParallelCaller& operator=(const ParallelCaller&) = delete;
    ~ParallelCaller();

    // Adds callers[i] to worker i (a further model configuration). Every
    // caller is checked before any is added, so a refused list leaves the
    // workers' caller lists as they were.
    void SetCallers(const CallerList& callers);
    // One worker per caller of the first configuration.
    std::size_t NumWorkers() const { return workers_.size(); }
    // Lets the workers finish what they hold, drain and end; reads still with
    // the data handler are not taken.
    void Stop();
    // True until every worker has ended; raises a worker's error once.
    bool IsRunning();
    // IsRunning after waiting until every worker has ended, at most `bound`,
    // so that a caller waiting for the end learns it at once.
    bool WaitWhileRunning(std::chrono::milliseconds bound);

    class Worker {
    public:
        int Run();

        ParallelCaller* owner = nullptr;
        std::unique_ptr<std::mutex> mutex;  // on the heap so workers can move
        CallerList callers;
        std::unique_ptr<AsyncCaller::ReadHolder> pending_normal;
        std::unique_ptr<AsyncCaller::ReadHolder> pending_high;
        bool normal_pending = false;
        bool high_pending = false;
        int index = 0;
        // Wakes the worker when one of its callers has completed reads; the
        // count tells a notice from a spurious wake-up.
        std::unique_ptr<std::mutex> wake_mutex;
        std::unique_ptr<std::condition_variable> wake_cv;
        std::uint64_t notices = 0;  // guarded by wake_mutex
        std::uint64_t seen = 0;     // the worker's own
        void Notify();
        // Sleeps until a notice not yet seen, at most `bound`.
        void WaitForNotice(std::chrono::milliseconds bound);
    };

private:
    void StartWorkers(const CallerList& callers);
    void WorkerLoop(Worker& worker);
    bool FeedCaller(Worker& worker, bool& pending, std::unique_ptr<AsyncCaller::ReadHolder>& holder,
                    std::int32_t priority);
    bool CollectReads(Worker& worker);
    void Drain(Worker& worker);
    void RethrowWorkerError();
    // For a worker's catch block: keeps the failure being handled and counts
    // the worker as ended.
    void StoreWorkerError();
    // Counts a worker as ended; the last one marks the caller as shut down
    // when the state is still `from`.
    void FinishWorker(int from);
    // Wakes WaitWhileRunning.
    void announceShutDown();

    AsyncCaller::DataHandler* handler_;
    std::vector<Worker> workers_;
    std::atomic<int> state_{RUNNING};
    std::atomic<int> finished_workers_{0};
    // Signalled when the state becomes SHUT_DOWN.
    std::mutex shutdown_mutex_;
    std::condition_variable shutdown_cv_;
    Common::FailureLatch failure_;
    // Serialises the count and state updates of failing workers.
    std::mutex failed_workers_mutex_;
    Common::WorkerPool pool_;
    AsyncCaller::StatsMonitor stats_;
    std::shared_ptr<Pipeline> pipeline_;
};

}  // namespace BasecallPipeline
