/*
 * Runs pair chunks through worker slots, each driven by an atomic state that passes from IDLE to
 * SUBMITTED when a chunk is handed in, to DONE when its call ends, and back to IDLE when it is
 * collected. The feeding thread makes the first and last change and the worker the middle one, so
 * the state hands over the chunk pointer without a lock. The first exception in a worker goes into
 * a shared failure latch, which ends the worker loops and is raised on the feeding thread by a
 * later call. Shutdown moves resting slots to STOP and then joins the threads.
 */
#include "pipeline/ChunkCallerMDCpu.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "common/logger/Log.h"
#include "pipeline/RunnerThreads.h"

namespace BasecallPipeline {

namespace {

// Sleep between looks at a slot, used by idle workers and by the stop loop. kStopPasses counts
// these sleeps, so changing it also shifts the moment of the warning.
constexpr auto kPoll = std::chrono::milliseconds(1);

// The decoder takes its sizes as int, so a larger value raises an error here instead of wrapping
// in the cast.
int CheckedInt(std::uint64_t value, const char* what) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error(std::string("ChunkCallerMDCpu: ") + what + " is too large.");
    }
    return static_cast<int>(value);
}

}  // namespace

ChunkCallerMDCpu::ChunkCallerMDCpu(std::size_t num_workers_, std::size_t chunk_size_, int band_,
                                   const BasecallCore::NNLoader& loader)
    : ChunkCallerMD(chunk_size_), band(band_), num_workers(num_workers_) {
    raw_model = loader.IsRawModel();
    const BasecallCore::DecodeType decode_type = loader.GetDecodeType();
    transducer = decode_type == BasecallCore::DecodeType::Transducer;
    event_stride = loader.GetEventStride();
    settings.kmer_length = loader.GetLablLength();
    settings.state_table.BuildStateTable(0);
    if (decode_type == BasecallCore::DecodeType::Flipflop) {
        throw std::runtime_error("Cannot use Flipflop model for Md basecall.");
    }
    max_events = raw_model ? chunk_size_ : 2 * chunk_size_;
    const std::uint64_t k = settings.kmer_length;
    if (k < 1 || k > 7) {
        throw std::runtime_error("Unsupported k-mer length " + std::to_string(k) + " for Md basecall.");
    }
    // Four bases per k-mer place give 4^k states: k = 5 yields 1 << 10 = 1024, and the largest
    // accepted k, 7, yields 16384.
    const int states = 1 << (2 * k);
    const int events = CheckedInt(max_events, "maximum events per strand");
    // A band of zero or less counts as 1. With a chunk size of 4000 and a band of 100, a raw model
    // gets 5 * 4000 * 100 = 2,000,000 nodes and an event model, with doubled max_events,
    // 4,000,000.
    const int nodes =
        CheckedInt(5 * max_events * static_cast<std::uint64_t>(std::max(band, 1)), "decoder node store");

    // The model is loaded once; the slots' runners are all created over this one network.
    caller = std::make_shared<BasecallCore::NNCallerCblas>();
    loader.LoadInto(*caller);
    const std::shared_ptr<const BasecallCore::NNCaller> network = caller;

    // Every buffer is made before any thread starts, so a failure here leaves
    // nothing running.
    workers = std::vector<Worker>(std::max<std::size_t>(num_workers, 1));
    for (Worker& worker : workers) {
        auto decoder = std::make_shared<BasecallMD::ViterbiMD>(nodes, events, states);
        decoders.push_back(decoder);
        worker.owner = this;
        worker.runner = caller->NewRunner(network, events);
        worker.runner->normaliseRaw = false;  // chunks arrive shifted and scaled
        worker.decoder = decoder;
    }
    settings.state_table.BuildStateTable(states);

    if (num_workers > 0) {
        StartRunnerThreads(workers, [this] { stopWorkers(); });
    }
}

ChunkCallerMDCpu::~ChunkCallerMDCpu() {
    // After a failure the workers leave Run by themselves, so joining is enough and no slot needs
    // STOP. The text is logged because an exception leaving a destructor would end the program.
    if (failure.Failed()) {
        joinWorkers();
        const std::string text = failure.Take();
        if (!text.empty()) {
            QLOG_WARNING << "ChunkCallerMDCpu destructor detected an error: " << text;
        }
        return;
    }
    stopWorkers();
    joinWorkers();
}

void ChunkCallerMDCpu::stopWorkers() {
    // A slot still calling a chunk is stopped in a later pass, once its chunk
    // is done: abandoning it would leave a thread working on freed state.
    std::vector<bool> stopped(workers.size(), false);
    std::size_t remaining = workers.size();
    bool warned = false;
    for (int pass = 1; remaining > 0; ++pass) {
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (stopped[i]) {
                continue;
            }
            Worker& worker = workers[i];
            // Only a resting slot may be switched to STOP. If SUBMITTED were replaced, Run would
            // store DONE over it after the call and the thread would loop on without end. The
            // exchange fails if the state has changed since the load, and the slot is tried again
            // in the next pass.
            std::int32_t expected = worker.state.load(std::memory_order_acquire);
            if (!worker.threaded || !worker.thread.joinable() ||
                ((expected == IDLE || expected == DONE) &&
                 worker.state.compare_exchange_strong(expected, STOP, std::memory_order_acq_rel))) {
                stopped[i] = true;
                --remaining;
            }
        }
        if (remaining == 0) {
            break;
        }
        if (pass == kStopPasses && !warned) {
            QLOG_WARNING << "ChunkCallerMDCpu destructor timed out waiting for worker threads to finish.";
            warned = true;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

void ChunkCallerMDCpu::joinWorkers() { JoinRunnerThreads(workers); }

// Call this only once a failure is stored: that is what makes idle workers end, and without it the
// join would wait for threads nobody has stopped.
void ChunkCallerMDCpu::RethrowWorkerError() {
    joinWorkers();
    failure.RethrowOnce();
}

// Keeps a second copy in the settings used by the pair call. They have no lock, so set them while
// no chunk is being called.
void ChunkCallerMDCpu::SetQScoreParams(float offset, float scale) {
    ChunkCaller::SetQScoreParams(offset, scale);
    settings.qscore_offset = offset;
    settings.qscore_scale = scale;
}

// A DONE slot does not count as idle; it becomes free only when GetCompletedChunk collects its
// chunk.
bool ChunkCallerMDCpu::HasIdleRunner(RunnerToken&) {
    if (failure.Failed()) {
        RethrowWorkerError();
        return false;
    }
    return std::any_of(workers.begin(), workers.end(), [](const Worker& worker) {
        return worker.state.load(std::memory_order_acquire) == IDLE;
    });
}

// A slot stays SUBMITTED for the whole call, so this covers waiting and running chunks but not
// finished, uncollected ones. Inline mode always reports false.
bool ChunkCallerMDCpu::IsBusy() {
    if (failure.Failed()) {
        RethrowWorkerError();
        return false;
    }
    for (std::size_t i = 0; i < num_workers && i < workers.size(); ++i) {
        if (workers[i].state.load(std::memory_order_acquire) == SUBMITTED) {
            return true;
        }
    }
    return false;
}

void ChunkCallerMDCpu::SubmitChunk(RunnerToken&, AsyncCaller::ChunkData* chunk) {
    if (failure.Failed()) {
        RethrowWorkerError();
        return;
    }
    if (chunk == nullptr) {
        throw std::runtime_error("Cannot submit a null chunk.");
    }
    // A chunk of another type throws std::bad_cast here, before any slot or the order is touched.
    auto& pair = dynamic_cast<AsyncCaller::ChunkDataMD&>(*chunk);
    Worker* slot = nullptr;
    if (num_workers == 0) {
        if (workers.front().state.load(std::memory_order_acquire) != IDLE) {
            throw std::runtime_error(
                "Tried to submit a chunk in single threading mode before retrieving last chunk's "
                "results.");
        }
        slot = &workers.front();
    } else {
        // Finding an idle slot does not reserve it, so chunks must be submitted from one thread at
        // a time.
        for (Worker& worker : workers) {
            if (worker.state.load(std::memory_order_acquire) == IDLE) {
                slot = &worker;
                break;
            }
        }
        if (slot == nullptr) {
            throw std::runtime_error("Tried to submit a chunk when no runners were available.");
        }
    }
    order.Submit(pair);
    // The pointer is written before the release store, so a worker that reads SUBMITTED also sees
    // its chunk.
    slot->chunk = &pair;
    slot->state.store(SUBMITTED, std::memory_order_release);
    if (num_workers == 0) {
        slot->Run();
        if (failure.Failed()) {
            RethrowWorkerError();
        }
    }
}

// Never blocks, whatever the argument. Finished slots are emptied and freed first, even when their
// chunks must still wait for earlier ones: if chunk 6 ends before chunk 5, its slot can take new
// work while the order holds chunk 6 back.
AsyncCaller::ChunkData* ChunkCallerMDCpu::GetCompletedChunk(bool) {
    if (failure.Failed()) {
        RethrowWorkerError();
        return nullptr;
    }
    for (Worker& worker : workers) {
        if (worker.state.load(std::memory_order_acquire) == DONE) {
            // A worker that ends because of another slot's failure reports DONE without having had
            // a chunk.
            if (worker.chunk != nullptr) {
                order.Finished(*worker.chunk);
            }
            worker.chunk = nullptr;
            worker.state.store(IDLE, std::memory_order_release);
        }
    }
    return order.Next();
}

void ChunkCallerMDCpu::Worker::Run() {
    while (state.load(std::memory_order_acquire) != STOP) {
        if (owner->failure.Failed()) {
            state.store(DONE, std::memory_order_release);
            return;
        }
        // An inline slot calls its chunk at once and returns; a threaded one waits for SUBMITTED.
        if (!threaded || state.load(std::memory_order_acquire) == SUBMITTED) {
            try {
                CallChunk();
            } catch (...) {
                // An exception leaving a thread's function would terminate the process, so it is
                // stored for the feeding thread; in inline mode SubmitChunk raises it right after
                // Run returns.
                owner->failure.StoreCurrent("Exception thrown in ChunkCallerMDCpu worker thread: ",
                                            "Unknown exception thrown in ChunkCallerMDCpu worker thread.");
                state.store(DONE, std::memory_order_release);
                return;
            }
            state.store(DONE, std::memory_order_release);
            if (!threaded) {
                return;
            }
            continue;
        }
        std::this_thread::sleep_for(kPoll);  // resumes after a signal by itself
    }
}

// With step 0.6 and skip 0.2 the result is 0.2 / 0.8 = 0.25, or 0.0005 for a transducer. When both
// are zero it is 0 rather than a division by zero.
float ChunkCallerMDCpu::SkipFraction(const BasecallCore::TransProbs& probs, bool transducer) {
    const float moves = probs.step + probs.skip;
    float p = moves > 0.0f ? probs.skip / moves : 0.0f;
    if (transducer) {
        p *= 0.002f;
    }
    return p;
}

float ChunkCallerMDCpu::ChunkScore(float decoder_score, std::size_t path_steps) {
    if (path_steps == 0) {
        return 0.0f;
    }
    return decoder_score / static_cast<float>(path_steps);
}

}  // namespace BasecallPipeline
