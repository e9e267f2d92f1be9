#pragma once
// The read caller that calls reads on this machine. The offering thread
// prepares each read, cuts it into overlapping chunks and queues them by
// priority; the caller's own worker thread feeds the chunks to its chunk
// caller, collects them in order and moves a read to its completed list when
// its last chunk is back.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/FailureLatch.h"
#include "nn/loader/BasecallConfig.h"
#include "pipeline/ChunkCaller.h"
#include "pipeline/DataTrimmer.h"
#include "pipeline/ReadCaller.h"
#include "pipeline/ReadHolder.h"
#include "pipeline/ReadProcessor.h"

namespace BasecallPipeline {

class BufferedCaller : public AsyncCaller::ReadCaller {
public:
    // Queued high-priority chunks admitted before high-priority reads are
    // refused; the normal limit is "chunks_per_caller".
    static constexpr std::uint64_t kHighPriorityChunkLimit = 100;

    // A band other than 0 makes a read-pair caller (dimension 1) over the
    // paired-read chunk caller, without a read processor until
    // SetReadProcessor gives it the prior aligner. Settings that cannot work
    // (chunks_per_caller below 1, a chunk size not above the overlap) are
    // refused before any thread starts. Each single-read runner thread calls
    // up to `chunks_per_runner` chunks at once.
    BufferedCaller(std::size_t threads, std::size_t chunk_size,
                   std::shared_ptr<BasecallCore::BasecallConfig> config, std::size_t overlap,
                   std::size_t chunks_per_caller, bool post_out, std::size_t band,
                   std::size_t chunks_per_runner = 1);
    // Single reads with a chunk caller made elsewhere; the configuration
    // supplies model facts and quality calibration.
    BufferedCaller(std::unique_ptr<AsyncCaller::ChunkCaller> chunk_caller,
                   std::shared_ptr<BasecallCore::BasecallConfig> config, std::size_t chunk_size,
                   std::size_t overlap, std::size_t chunks_per_caller);
    ~BufferedCaller() override;

    bool IsRunning(std::size_t samples, std::int32_t priority) override;
    bool AddRead(AsyncCaller::ReadHolder& read) override;
    std::size_t NumCompletedReads(std::int32_t priority) override;
    void GetCompletedReads(AsyncCaller::ReadList& out, std::int32_t priority) override;
    bool IsBusy() override;
    void Finish() override;

    // Swaps the given processor in and hands the previous one back. Set-up
    // only, before reads are offered.
    void SetReadProcessor(std::unique_ptr<AsyncCaller::ReadProcessor>& processor);
    // Event detection of read-pair chunk callers; refused for single reads.
    void SetEventDetection(std::size_t window1, std::size_t window2, float threshold1, float threshold2,
                           float peak_height);

    // Chunks a read of `events` events is cut into.
    std::uint64_t NumChunksFor(std::uint64_t events) const;

    // Called on the caller's worker thread whenever reads have become
    // collectable, so that whoever collects them can wait for the notice
    // instead of polling. It must not call back into this caller; an empty
    // function switches the notices off.
    void SetReadNotifier(std::function<void()> notify);

private:
    BufferedCaller(std::unique_ptr<AsyncCaller::ChunkCaller> chunk_caller,
                   std::shared_ptr<BasecallCore::BasecallConfig> config, std::size_t chunk_size,
                   std::size_t overlap, std::size_t chunks_per_caller, std::int32_t dim);

    struct PriorityQueue {
        AsyncCaller::ChunkList chunk_queue;  // waiting for a runner, oldest first
        AsyncCaller::ChunkList in_flight;    // with the chunk caller, in submission order
        AsyncCaller::ReadList working;       // reads with queued or in-flight chunks
        AsyncCaller::ReadList completed;     // ready to be collected, oldest first
        std::map<std::uint64_t, AsyncCaller::ReadList::iterator> tag_index;
    };

    void StartWorker(std::size_t chunks_per_caller, std::uint64_t minimum_events,
                     std::function<void()> start_hook);
    void WorkerThread(std::function<void()> start_hook);
    bool SubmitChunks(AsyncCaller::ChunkCaller& chunk_caller);
    void CollectChunks(AsyncCaller::ChunkCaller& chunk_caller, bool wait);
    // One collection pass; true when a read became complete.
    bool collectChunks(AsyncCaller::ChunkCaller& chunk_caller, bool wait);
    // Called with the mutex held.
    void ReturnReadUncalled(PriorityQueue& queue, AsyncCaller::ReadHolder& read);
    void RethrowWorkerError();
    void ReleaseChunkCaller();
    // Wakes the worker thread: chunks were queued, a runner finished or a stop
    // was requested.
    void Wake() noexcept;
    // Wakes Finish to look again whether the caller is still busy.
    void announceProgress() noexcept;
    // Sleeps until Wake or at most `bound`.
    void WaitForWork(std::chrono::milliseconds bound);

    std::uint64_t overlap_;
    std::int32_t next_priority_ = AsyncCaller::PRIORITY_HIGH;
    std::thread worker_;
    // Declared before the chunk caller so that they outlive its runners,
    // which call Wake.
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    bool wake_pending_ = false;  // guarded by wake_mutex_
    // Counts wake-ups, so that Finish can sleep until the next one instead of
    // polling; guarded by wake_mutex_.
    std::uint64_t wake_count_ = 0;
    std::condition_variable progress_cv_;
    // Guards the read notifier, which its owner may clear while this
    // caller's worker thread runs.
    std::mutex notifier_mutex_;
    std::function<void()> read_notifier_;
    std::shared_ptr<BasecallCore::BasecallConfig> config_;
    // Shared so that IsBusy on the offering thread never uses a chunk caller
    // that the worker thread is releasing; guarded by mutex_.
    std::shared_ptr<AsyncCaller::ChunkCaller> chunk_caller_;
    std::unique_ptr<AsyncCaller::ReadProcessor> read_processor_;
    PriorityQueue queues_[2];
    std::uint64_t limits_[2] = {0, 0};
    std::uint64_t queued_[2] = {0, 0};  // accepted chunks not yet back
    std::atomic<bool> finishing_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    Common::FailureLatch failure_;
    std::mutex mutex_;
};

// "num_callers" buffered CPU callers sharing one configuration, each with its
// own chunk caller and its own data trimmer built from the trimming options.
template <class Params>
std::vector<std::shared_ptr<AsyncCaller::ReadCaller>> MakeCpuCallers(
    const Params& params, std::shared_ptr<BasecallCore::BasecallConfig> config) {
    std::vector<std::shared_ptr<AsyncCaller::ReadCaller>> callers(params.num_callers);
    if (!params.cpu_mode) {
        throw std::runtime_error("GPU mode not available in this build.");
    }
    std::size_t chunks_per_runner = 1;
    if constexpr (requires { params.chunks_per_runner; }) {
        chunks_per_runner = static_cast<std::size_t>(std::max<std::uint64_t>(params.chunks_per_runner, 1));
    }
    for (auto& slot : callers) {
        auto caller = std::make_shared<BufferedCaller>(params.cpu_threads_per_caller, params.chunk_size,
                                                       config, params.overlap, params.chunks_per_caller,
                                                       params.post_out, 0, chunks_per_runner);
        caller->u_substitution = params.u_substitution;
        caller->reverse_sequence = params.reverse_sequence;
        slot = caller;
    }
    for (auto& slot : callers) {
        std::unique_ptr<AsyncCaller::ReadProcessor> trimmer = std::make_unique<DataTrimmer>(
            params.max_search_len, params.trim_min_events, params.trim_threshold, params.trim_strategy,
            params.dmean_win_size, params.dmean_threshold, params.jump_threshold, params.pt_scaling,
            params.pt_median_offset, params.adapter_pt_range_scale, params.pt_required_adapter_drop,
            params.pt_minimum_read_start_index, !params.override_scaling, params.scaling_med,
            params.scaling_mad);
        static_cast<BufferedCaller&>(*slot).SetReadProcessor(trimmer);
        // `trimmer` now holds the base processor it replaced and frees it here.
    }
    return callers;
}

}  // namespace BasecallPipeline
