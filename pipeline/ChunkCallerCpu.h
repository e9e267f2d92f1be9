#pragma once
// The chunk caller for single reads on the CPU. Each runner slot scales a
// chunk's samples, runs the network and its decoder through its own runner
// and turns the result into bases, qualities, moves and optional extras in
// the chunk. Slots normally have a thread each, taking up to
// "chunks_per_runner" submitted chunks at a time from a shared queue and
// running them through the network together; with zero threads the single
// slot calls chunks inline on the submitting thread. Chunks come back in
// submission order.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/FailureLatch.h"
#include "decode/md/EventData.h"
#include "nn/layers/PosteriorData.h"
#include "nn/loader/NNLoader.h"
#include "nn/runner/NNCallerCblas.h"
#include "nn/runner/NNRunner.h"
#include "pipeline/ChunkCaller.h"
#include "pipeline/ChunkData1D.h"
#include "pipeline/SubmissionOrder.h"

namespace BasecallPipeline {

class ChunkCallerCpu : public AsyncCaller::ChunkCaller {
public:
    // Loads the model into a network of its own and creates one runner per
    // slot; refuses models that do not read raw signal. A failure leaves no
    // runner thread behind.
    ChunkCallerCpu(std::size_t num_threads, std::size_t chunk_size, const BasecallCore::NNLoader& loader,
                   bool hp_correct, bool post_out, float stay_penalty, std::size_t chunks_per_runner = 1);
    ~ChunkCallerCpu() override;

    bool HasIdleRunner(RunnerToken& token) override;
    void ReleaseRunner(RunnerToken&) override {}
    bool IsBusy() override;
    void SubmitChunk(RunnerToken& token, AsyncCaller::ChunkData* chunk) override;
    AsyncCaller::ChunkData* GetCompletedChunk(bool wait) override;

    // Called by a runner each time it has finished with a chunk (called or
    // failed), so that the thread feeding this caller can collect it and hand
    // the runner its next chunk at once instead of at its next poll. It runs
    // on the runner's thread (the submitting thread in inline mode) and must
    // not call back into this chunk caller.
    void SetCompletionNotifier(std::function<void()> notify);

    // Ends the runner threads after a runner failure and raises the stored
    // text once (as std::runtime_error); returns when there is none.
    void RethrowWorkerError();

    // Turns one runner result into the chunk's call.
    static void CallChunk(AsyncCaller::ChunkData1D& chunk,
                          const BasecallCore::PosteriorData<BasecallCore::Shallow>& result, bool post_out,
                          float qscore_offset, float qscore_scale);
    // Modified-base bytes of sequence position `position` from row `event` of
    // the posterior matrix.
    static void StoreModProbs(AsyncCaller::ChunkData1D& chunk,
                              const BasecallCore::PosteriorData<BasecallCore::Shallow>& result,
                              std::uint64_t event, std::uint64_t position);

private:
    struct Worker {
        void Run();
        // Calls every chunk of `batch` through the runner.
        void callBatch();

        std::thread thread;
        std::vector<AsyncCaller::ChunkData1D*> batch;
        std::shared_ptr<BasecallCore::NNRunner> runner;
        bool threaded = false;
        ChunkCallerCpu* owner = nullptr;
        // One sample buffer and event table per place in a batch.
        std::vector<std::vector<float>> samples;
        std::vector<Common::EventData<Common::Deep>> events;
        std::vector<BasecallCore::NNRunner::RawChunk> inputs;
    };

    // Keeps the failure being handled and wakes every runner to end.
    void storeFailure();
    void notifyDone();
    void joinRunners();
    void stopRunners();
    void wakeRunners();

    std::size_t num_threads;
    std::size_t chunks_per_runner;
    // Chunks submitted and not yet collected that the caller accepts: one
    // per slot when slots take one chunk each (so a finished slot is idle
    // once collected); with batches, two batches per slot, so that a slot
    // finds its next batch queued when it finishes one.
    std::size_t capacity;
    std::shared_ptr<BasecallCore::NNCallerCblas> caller;
    std::vector<Worker> workers;
    SubmissionOrder order;
    // Hand-over between the feeding thread and the runner threads.
    std::mutex queue_mutex;
    std::condition_variable queue_cv;                 // chunks queued, stop or failure
    std::deque<AsyncCaller::ChunkData1D*> queue;      // submitted, not yet taken
    std::vector<AsyncCaller::ChunkData1D*> finished;  // called, not yet collected
    std::size_t outstanding = 0;                      // submitted, not yet collected
    std::size_t calling = 0;                          // taken by a runner, not finished
    bool stopping = false;
    Common::FailureLatch failure;
    // Serialises joining the runner threads, which two threads may attempt.
    std::mutex join_mutex;
    // Guards the notifier, which may be set while the runner threads exist.
    std::mutex notify_mutex;
    std::function<void()> notify_done;
    bool hp_correct;
    bool post_out;
};

}  // namespace BasecallPipeline
