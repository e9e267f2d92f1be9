/*
 * Calls batches of signal chunks with a CPU network and writes the bases, qualities and per-event
 * data back into each chunk. SubmitChunk records a chunk in the submission order and queues it; a
 * runner thread takes a batch, scales the samples, runs the network and decodes each result in
 * CallChunk, and GetCompletedChunk hands chunks back in the order they came. With no threads,
 * SubmitChunk does all of this before it returns. The queue, the finished list and the counters
 * are shared under queue_mutex. A failure in a runner is stored, ends the runners and is rethrown
 * on the submitter's next call.
 */
#include "pipeline/ChunkCallerCpu.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "nn/layers/TransProbs.h"
#include "nn/runner/NNRunnerCblas.h"
#include "pipeline/RunnerThreads.h"

namespace BasecallPipeline {

namespace {

using Shallow = BasecallCore::PosteriorData<BasecallCore::Shallow>;

constexpr float SAMPLE_RATE = 4000.0f;
constexpr float THRESHOLD = 1e-5f;
// Indexed by the two-bit base code that CallChunk cuts out of a state: 0 is A, 1 is C, 2 is G and
// 3 is T.
constexpr const char* BASES = "ACGT";

// One infinity or NaN anywhere is enough for false; a matrix without rows counts as finite.
bool AllFinite(const skua::data_wrappers::MatView<float>& outputs) {
    for (std::uint64_t r = 0; r < outputs.rows(); ++r) {
        for (const float v : outputs.row(r)) {
            if (!std::isfinite(v)) {
                return false;
            }
        }
    }
    return true;
}

// Quality character of a base with error probability e: the calibrated Phred
// value limited to 1..90, rounded half up, plus 33. An undefined estimate
// counts as certainly wrong (lowest quality).
char QualityChar(float error, float offset, float scale) {
    // An error of 0.01 gives 20; with scale 1 and offset 0 that becomes 53.5, cut to 53, the
    // character '5'. An error of zero or less gives infinity, which the upper limit turns into 90.
    float q = error <= 0.0f ? std::numeric_limits<float>::infinity() : -10.0f * std::log10(error);
    float v = q * scale + offset;
    // NaN comes from a NaN error, or from infinity times a scale of 0. It has to be caught before
    // the limits, because comparisons with NaN are false and casting it to int is undefined.
    if (std::isnan(v)) {
        v = 1.0f;
    }
    v = std::max(std::min(v, 90.0f), 1.0f);
    return static_cast<char>(static_cast<int>(v + 33.5f));
}

// The runner counts rows in int, so a larger chunk size is cut to the largest int instead of
// wrapping to a negative number.
int RowCapacity(std::size_t chunk_size) {
    return static_cast<int>(std::min<std::size_t>(chunk_size, std::numeric_limits<int>::max()));
}

// Chunks that may be submitted and not yet collected. Inline mode holds one. Single-chunk runners
// get one each. Batching runners get two batches each, so that a second batch can queue while the
// first is called: 4 threads with 8 chunks per runner give 64.
std::size_t Capacity(std::size_t num_threads, std::size_t chunks_per_runner) {
    if (num_threads == 0) {
        return 1;
    }
    if (chunks_per_runner == 1) {
        return num_threads;
    }
    return 2 * num_threads * chunks_per_runner;
}

}  // namespace

// Loads the network, refuses models this caller cannot decode, and gives each worker its own
// buffers and runner over the one shared network. Inline mode still makes one worker, whose
// buffers SubmitChunk uses directly.
ChunkCallerCpu::ChunkCallerCpu(std::size_t num_threads_, std::size_t chunk_size_,
                               const BasecallCore::NNLoader& loader, bool hp_correct_, bool post_out_,
                               float stay_penalty, std::size_t chunks_per_runner_)
    : AsyncCaller::ChunkCaller(chunk_size_),
      num_threads(num_threads_),
      // Inline mode calls each chunk as it is submitted: batches of one.
      chunks_per_runner(num_threads_ == 0 ? 1 : std::max<std::size_t>(chunks_per_runner_, 1)),
      capacity(Capacity(num_threads_, chunks_per_runner)),
      workers(std::max<std::size_t>(num_threads_, 1)),
      hp_correct(hp_correct_),
      post_out(post_out_) {
    caller = std::make_shared<BasecallCore::NNCallerCblas>();
    loader.LoadInto(*caller);
    if (caller->featureFunction != BasecallCore::FeatureFunction::Raw) {
        throw std::runtime_error("Event based models not supported.");
    }
    // The flip-flop decoder reads 40 transition columns and then the
    // modified-base ones; an output layer of another width would be decoded
    // into garbage for every read.
    if (caller->decodeType == BasecallCore::DecodeType::Flipflop &&
        caller->outputSize != 40 + caller->modColumns) {
        throw std::runtime_error("The model's output layer has " + std::to_string(caller->outputSize) +
                                 " columns, but flip-flop decoding needs " +
                                 std::to_string(40 + caller->modColumns) + " (model file \"" +
                                 loader.ModelPath() + "\").");
    }
    // A chunk size is in events while the sample buffers are in raw samples, hence the factor:
    // 1000 events at a stride of 2 need 2000 samples.
    const std::uint64_t stride = loader.GetEventStride();
    const std::shared_ptr<const BasecallCore::NNCallerCblas> network = caller;
    for (Worker& worker : workers) {
        worker.owner = this;
        worker.samples.resize(chunks_per_runner);
        worker.events.resize(chunks_per_runner);
        for (std::size_t i = 0; i < chunks_per_runner; ++i) {
            worker.samples[i].resize(stride * chunk_size);
            worker.events[i].Resize(chunk_size);
        }
        worker.batch.reserve(chunks_per_runner);
        worker.inputs.reserve(chunks_per_runner);
        // The CPU network's runner, bound to the shared read-only network.
        worker.runner = std::make_shared<BasecallCore::NNRunnerCblas>(network, RowCapacity(chunk_size));
        // callBatch hands over samples that are already shifted and scaled, so the runner's own
        // normalisation stays off.
        worker.runner->normaliseRaw = false;
        worker.runner->stayWeight = stay_penalty;
    }
    // The threads start last because Worker::Run uses the owner pointer, buffers and runner set up
    // above as soon as a chunk is queued.
    if (num_threads > 0) {
        StartRunnerThreads(workers, [this] { stopRunners(); });
    }
}

// Stopping has to come before joining: an idle runner sleeps on queue_cv and would otherwise never
// end.
ChunkCallerCpu::~ChunkCallerCpu() {
    stopRunners();
    joinRunners();
}

// The failure latch is set outside queue_mutex, so a runner could have checked it just before and
// not yet be asleep. Taking and releasing the mutex waits until that runner is really waiting, and
// the notice that follows cannot be missed. Callers must not hold queue_mutex.
void ChunkCallerCpu::wakeRunners() {
    { std::lock_guard<std::mutex> lock(queue_mutex); }
    queue_cv.notify_all();
}

void ChunkCallerCpu::stopRunners() {
    // A runner ends once its current batch is called; chunks still queued
    // are not the runners' to finish (the submitter owns them).
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        stopping = true;
    }
    queue_cv.notify_all();
}

// Runners need queue_mutex to finish their batch and to leave their wait, so the join is guarded
// by a mutex of its own; joining under queue_mutex would deadlock.
void ChunkCallerCpu::joinRunners() {
    std::lock_guard<std::mutex> lock(join_mutex);
    JoinRunnerThreads(workers);
}

// Must run inside a catch block, where there is a current exception to store, and without
// queue_mutex held, since wakeRunners locks it.
void ChunkCallerCpu::storeFailure() {
    failure.StoreCurrent("Exception thrown in ChunkCallerCpu worker thread: ",
                         "Unknown exception thrown in ChunkCallerCpu worker thread.");
    // Idle runners see the failure and end.
    wakeRunners();
}

// For the submitting side only, as a runner cannot join itself. All runners are joined before the
// exception goes out, so none still writes into a chunk when the submitter handles the error and
// drops its chunks. Where RethrowOnce returns without throwing, the callers fall back to false,
// null or a plain return.
void ChunkCallerCpu::RethrowWorkerError() {
    // Wake every runner so that idle ones see the failure and end at once.
    wakeRunners();
    joinRunners();
    failure.RethrowOnce();
}

// Leaves the token untouched and reserves nothing. The count falls only in GetCompletedChunk and
// rises only in SubmitChunk, so with one feeding thread a true answer holds until its next
// submission. Chunks that are finished but not collected still take up room.
bool ChunkCallerCpu::HasIdleRunner(RunnerToken&) {
    if (failure.Failed()) {
        RethrowWorkerError();
        return false;
    }
    std::lock_guard<std::mutex> lock(queue_mutex);
    return outstanding < capacity;
}

bool ChunkCallerCpu::IsBusy() {
    if (failure.Failed()) {
        RethrowWorkerError();
        return false;
    }
    // Inline chunks are finished before SubmitChunk returns, so nothing can be in progress here.
    if (num_threads == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(queue_mutex);
    // Finished chunks waiting for collection do not count as busy. A failed batch never lowers
    // `calling`, which is why the failure is checked before this point.
    return !queue.empty() || calling > 0;
}

// The chunk must stay alive and untouched by the submitter until GetCompletedChunk returns it,
// because only its address is queued.
void ChunkCallerCpu::SubmitChunk(RunnerToken&, AsyncCaller::ChunkData* chunk) {
    if (failure.Failed()) {
        RethrowWorkerError();
        return;
    }
    if (chunk == nullptr) {
        throw std::runtime_error("Cannot submit a null chunk.");
    }
    // A chunk of another type ends in std::bad_cast here, before a counter or queue has changed.
    auto& single = dynamic_cast<AsyncCaller::ChunkData1D&>(*chunk);
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (outstanding >= capacity) {
            throw std::runtime_error(
                num_threads == 0
                    ? "Tried to submit a chunk in single threading mode before retrieving last chunk's "
                      "results."
                    : "Tried to submit a chunk when no runners were available.");
        }
        // The place in the order is taken under the same lock that queues the chunk, so no runner
        // can report it finished before the order knows it.
        order.Submit(single);
        ++outstanding;
        if (num_threads > 0) {
            queue.push_back(&single);
        }
    }
    if (num_threads > 0) {
        // One chunk needs one runner. If all are busy the notice wakes nobody, but a runner tests
        // the queue before it sleeps and finds the chunk then.
        queue_cv.notify_one();
        return;
    }
    // Inline mode runs the same batch code on the submitting thread. A failure takes the same way
    // through the latch as in a runner thread, so the submitter gets the same kind of error in
    // both modes.
    Worker& slot = workers.front();
    slot.batch.assign(1, &single);
    try {
        slot.callBatch();
    } catch (...) {
        storeFailure();
    }
    if (!failure.Failed()) {
        std::lock_guard<std::mutex> lock(queue_mutex);
        finished.push_back(&single);
    }
    // The notice goes out even after a failure, and before the rethrow below leaves the function.
    notifyDone();
    if (failure.Failed()) {
        RethrowWorkerError();
    }
}

// Never blocks, whatever the argument says; a feeding thread that wants to wait relies on the
// completion notifier.
AsyncCaller::ChunkData* ChunkCallerCpu::GetCompletedChunk(bool) {
    if (failure.Failed()) {
        RethrowWorkerError();
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // Runners may finish out of order. If the second chunk is done before the first, its slot
        // is freed here at once, but Next holds it back until the first is finished too.
        for (AsyncCaller::ChunkData1D* chunk : finished) {
            order.Finished(*chunk);
        }
        outstanding -= finished.size();
        finished.clear();
    }
    return order.Next();
}

void ChunkCallerCpu::SetCompletionNotifier(std::function<void()> notify) {
    // notifyDone holds this mutex during the call, so once this returns the previous notifier is
    // not running and will not be called again. A notifier that called this function would
    // deadlock.
    std::lock_guard<std::mutex> lock(notify_mutex);
    notify_done = std::move(notify);
}

// Called with queue_mutex released, so a notifier may take locks that the feeding thread holds
// while it calls into this object. Notices from several runners are passed on one at a time.
void ChunkCallerCpu::notifyDone() {
    // Nothing may escape a runner thread; a lost notice only means the chunk
    // is collected at the feeding thread's next poll.
    try {
        std::lock_guard<std::mutex> lock(notify_mutex);
        if (notify_done) {
            notify_done();
        }
    } catch (...) {
    }
}

// One runner's life: wait, take a batch under the lock, call it unlocked, publish it under the
// lock. It ends on a stop request or on a failure in whichever runner.
void ChunkCallerCpu::Worker::Run() {
    while (true) {
        {
            std::unique_lock<std::mutex> lock(owner->queue_mutex);
            owner->queue_cv.wait(
                lock, [this] { return owner->stopping || owner->failure.Failed() || !owner->queue.empty(); });
            // Tested before the queue, so a stop or a failure wins over chunks still waiting, and
            // those stay in the queue uncalled.
            if (owner->stopping || owner->failure.Failed()) {
                return;
            }
            // Whatever is queued, up to a whole batch: a runner never waits for
            // a batch to fill while chunks are there to call.
            const std::size_t take = std::min(owner->chunks_per_runner, owner->queue.size());
            // With 5 chunks queued and batches of 4, one runner takes the oldest 4 and the next
            // takes the last one.
            batch.assign(owner->queue.begin(), owner->queue.begin() + static_cast<std::ptrdiff_t>(take));
            owner->queue.erase(owner->queue.begin(),
                               owner->queue.begin() + static_cast<std::ptrdiff_t>(take));
            // Raised under the lock that empties the queue; otherwise IsBusy could see neither a
            // queued nor a called chunk while this batch is in hand.
            owner->calling += take;
        }
        try {
            callBatch();
        } catch (...) {
            // The failure is stored before the notice, so that a feeding thread woken by it finds
            // the failure. The chunks of this batch are never listed as finished.
            owner->storeFailure();
            owner->notifyDone();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(owner->queue_mutex);
            // From here the submitter may collect these chunks and free them, so the pointers left
            // in `batch` must not be followed once the lock is released.
            owner->finished.insert(owner->finished.end(), batch.begin(), batch.end());
            owner->calling -= batch.size();
        }
        batch.clear();
        owner->notifyDone();
    }
}

// Expects `batch` to be filled with at most chunks_per_runner chunks, as each uses the sample and
// event buffer of its index. It runs without queue_mutex, since the worker's buffers and the
// batched chunks belong to this runner for the time being.
void ChunkCallerCpu::Worker::callBatch() {
    const auto stride = static_cast<std::uint32_t>(runner->GetCaller().stride);
    if (owner->chunks_per_runner > 1) {
        // The first batch reserves room for a whole batch of full chunks at
        // once: buffers grown batch by batch would be reallocated a dozen
        // times, and the freed blocks stay in the process as fragments. A
        // runner reserved for batches also calls a lone chunk the way it
        // calls a full batch, so outputs do not depend on timing.
        runner->ReserveBatch(RowCapacity(samples.front().size()), static_cast<int>(samples.size()));
    }
    inputs.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        AsyncCaller::ChunkData1D& target = *batch[i];
        const std::uint64_t count = target.num_samples;
        if (count > 0 && target.raw_data == nullptr) {
            throw std::runtime_error("Cannot view nullptr with size > 0");
        }
        // Only whole events count: 1003 samples at a stride of 2 give 501.
        const std::uint64_t expected_events = stride == 0 ? 0 : count / stride;
        events[i].Resize(expected_events);
        std::vector<float>& scaled = samples[i];
        // The buffer only grows, and it must do so before the view below is made, as resizing
        // would leave that view pointing at freed memory. The view carries the real count, so
        // older samples beyond it are not read.
        if (scaled.size() < count) {
            scaled.resize(count);
        }
        for (std::uint64_t j = 0; j < count; ++j) {
            // A raw value of 500 with offset 10 and scale 0.2 becomes 510 and then 102. The sum is
            // held as a 32-bit integer before it is scaled.
            const std::int32_t shifted = target.raw_data[j] + target.raw_offset;
            scaled[j] = static_cast<float>(shifted) * target.raw_scale;
        }
        inputs.push_back({&events[i], skua::data_wrappers::VecView<const float>(
                                          count > 0 ? scaled.data() : nullptr, count, 1)});
    }
    BasecallCore::TransProbs trans;
    // A flip-flop decode fails only when the network's outputs cannot be
    // normalised, that is when they are not finite numbers.
    const bool flipflop = runner->GetCaller().decodeType == BasecallCore::DecodeType::Flipflop;
    // The callback gets the index of a chunk in `batch` while runner->results holds that chunk's
    // output. CallChunk copies what it keeps, so the chunk does not depend on storage that the
    // next result reuses.
    runner->CallBatch(inputs, SAMPLE_RATE, trans, THRESHOLD, -1, -1, true, true, owner->hp_correct,
                      [this, stride, flipflop](std::size_t i) {
                          AsyncCaller::ChunkData1D& target = *batch[i];
                          const Shallow result(runner->results);
                          CallChunk(target, result, owner->post_out, owner->qscore_offset,
                                    owner->qscore_scale);
                          const std::uint64_t expected_events = stride == 0 ? 0 : target.num_samples / stride;
                          // A score of minus infinity means different things: for flip-flop it
                          // marks unusable outputs and the chunk becomes NaN, while for other
                          // decoders with finite outputs it is an ordinary failed decode and the
                          // score stays. A NaN or plus infinity is unusable for both.
                          if (!AllFinite(runner->results.posterior) || std::isnan(target.score) ||
                              (std::isinf(target.score) && (target.score > 0.0f || flipflop))) {
                              // Outputs that are not numbers decode to garbage or
                              // to nothing; a score of NaN marks the chunk, and
                              // its read, as not called.
                              target.score = std::numeric_limits<float>::quiet_NaN();
                              target.sequence.clear();
                              target.qstring.clear();
                              target.mod_probs.clear();
                              // One zero move per expected event keeps the event count in step
                              // with the signal although no base is called.
                              target.moves.assign(expected_events, 0);
                          } else if (std::isinf(target.score) && target.score < 0.0f) {
                              // A failed decode calls no bases but keeps the chunk's
                              // events, so that the read's per-event data stay
                              // aligned with its signal.
                              target.moves.assign(expected_events, 0);
                          }
                      });
}

// Writes the modified-base bytes of one called base. For each of A, C, G and T comes one byte for
// unmodified, then one per modification; a base without modifications takes a single 255. With
// counts 1, 1, 0, 0 a base needs 2 + 2 + 1 + 1 = 6 bytes, and position 3 fills bytes 18 to 23.
void ChunkCallerCpu::StoreModProbs(AsyncCaller::ChunkData1D& chunk, const Shallow& result,
                                   std::uint64_t event, std::uint64_t position) {
    const auto bytes_per_base = static_cast<std::uint64_t>(std::max(result.alphabetSize, 0));
    const skua::data_wrappers::VecView<float> row = result.posterior.row(event);
    std::uint64_t at = position * bytes_per_base;
    const std::uint64_t end = at + bytes_per_base;
    if (end > chunk.mod_probs.size()) {
        throw std::out_of_range("Modified-base data out of bounds.");
    }
    // A table shorter than four entries is read as having no modifications for the remaining
    // bases.
    const std::size_t bases = std::min<std::size_t>(result.canNmods.size(), 4);
    for (std::size_t c = 0; c < 4; ++c) {
        const int count = c < bases ? result.canNmods[c] : 0;
        if (count <= 0) {
            if (at >= end) {
                throw std::out_of_range("Modified-base data out of bounds.");
            }
            chunk.mod_probs[at++] = 255;
            continue;
        }
        const auto offset = static_cast<std::uint64_t>(result.canNmodsOffsets[c]);
        // Checked before the columns are read: 0 to 39 hold transitions, 40 the unmodified value
        // shared by all bases, and the modifications start at 41.
        if (41 + offset + static_cast<std::uint64_t>(count) > row.size()) {
            throw std::out_of_range("column index out of bounds.");
        }
        // The limit is the end of this base's own bytes, so a count too large for the alphabet
        // cannot spill into the next base.
        if (at + 1 + static_cast<std::uint64_t>(count) > end) {
            throw std::out_of_range("Modified-base data out of bounds.");
        }
        const float unmodified = row[40];
        float highest = unmodified;
        for (int t = 0; t < count; ++t) {
            highest = std::max(highest, row[41 + offset + static_cast<std::uint64_t>(t)]);
        }
        // Softmax over the unmodified value and this base's modifications. Subtracting the highest
        // value first keeps every exponent at or below zero, so large outputs cannot overflow. An
        // unmodified value of 0 against one modification of ln 3 gives 0.25 and 0.75, stored as 64
        // and 191.
        float total = std::exp(unmodified - highest);
        for (int t = 0; t < count; ++t) {
            total += std::exp(row[41 + offset + static_cast<std::uint64_t>(t)] - highest);
        }
        const float log_total = std::log(total);
        chunk.mod_probs[at++] =
            static_cast<std::uint8_t>(std::lround(255.0f * std::exp(unmodified - highest - log_total)));
        for (int t = 0; t < count; ++t) {
            const float v = row[41 + offset + static_cast<std::uint64_t>(t)];
            chunk.mod_probs[at++] =
                static_cast<std::uint8_t>(std::lround(255.0f * std::exp(v - highest - log_total)));
        }
    }
}

// Turns one network result into the chunk's fields. Each output field is cleared or overwritten
// first, so a reused chunk keeps nothing from an earlier call. The bases either come ready from
// the decoder or are built here from the state path and its quality weights.
void ChunkCallerCpu::CallChunk(AsyncCaller::ChunkData1D& chunk, const Shallow& result, bool post_out,
                               float qscore_offset, float qscore_scale) {
    const std::uint64_t n = result.moves.size();
    chunk.moves.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        chunk.moves[i] = static_cast<std::int8_t>(result.moves[i]);
    }
    chunk.state_probs.clear();
    if (result.flipflopProbs.size() > 0) {
        // Eight bytes per event, cut to the events that have a move, or to what the decoder
        // delivered if that is less.
        const std::uint64_t bytes = std::min<std::uint64_t>(8 * n, result.flipflopProbs.size());
        chunk.state_probs.assign(result.flipflopProbs.begin(),
                                 result.flipflopProbs.begin() + static_cast<std::ptrdiff_t>(bytes));
    }
    chunk.posteriors.clear();
    const auto& posterior = result.posterior;
    // Stored row after row without gaps, so column c of event r lies at r * cols + c.
    if (post_out && posterior.rows() > 0 && posterior.cols() > 0) {
        const std::uint64_t rows = std::min<std::uint64_t>(n, posterior.rows());
        chunk.posteriors.resize(rows * posterior.cols());
        for (std::uint64_t r = 0; r < rows; ++r) {
            const auto row = posterior.row(r);
            std::copy(row.begin(), row.end(),
                      chunk.posteriors.begin() + static_cast<std::ptrdiff_t>(r * posterior.cols()));
        }
    }
    const auto bytes_per_base = static_cast<std::uint64_t>(std::max(result.alphabetSize, 0));
    chunk.mod_probs.clear();
    if (result.auxBytes0.size() > 0) {
        const std::uint64_t bytes =
            std::min<std::uint64_t>(result.auxBytes1.size() * bytes_per_base, result.auxBytes0.size());
        chunk.mod_probs.assign(result.auxBytes0.begin(),
                               result.auxBytes0.begin() + static_cast<std::ptrdiff_t>(bytes));
    }
    chunk.score = result.score;
    chunk.state_length = result.k;
    chunk.sequence.clear();
    chunk.qstring.clear();
    chunk.mean_error = 0.0f;

    // A decoder that delivers sequence and qualities itself is taken as it is; the quality offset
    // and scale passed in play no part on this path.
    if (result.auxBytes1.size() > 0) {
        chunk.sequence.assign(result.auxBytes1.begin(), result.auxBytes1.end());
        chunk.qstring.assign(result.auxBytes2.begin(), result.auxBytes2.end());
        chunk.mean_error = static_cast<float>(result.auxValue);
        return;
    }
    // A failed decode (score minus infinity) or a call without events calls
    // no bases.
    if ((std::isinf(result.score) && result.score < 0.0f) || n == 0 || result.k < 1) {
        return;
    }

    const auto k = static_cast<std::uint64_t>(result.k);
    // The first k-mer brings k bases and its own move of 1 stands for the last of them, hence k -
    // 1. With k = 3 and moves 1, 0, 1, 2 the length is 2 + 4 = 6.
    std::uint64_t length = k - 1;
    for (std::uint64_t i = 0; i < n; ++i) {
        length += result.moves[i];
    }
    if (result.states.size() < n) {
        throw std::runtime_error("Decoded states do not cover the chunk's events.");
    }
    if (result.qdata.data() == nullptr) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
    // Each event has four weights, one per base, for each of the k positions in its k-mer; the
    // loops below index this block without further checks.
    if (result.qdata.size() < n * 4 * k) {
        throw std::runtime_error("Quality data do not cover the chunk's events.");
    }
    chunk.sequence.assign(length, 'N');
    chunk.qstring.assign(length, '!');
    if (bytes_per_base != 0) {
        chunk.mod_probs.assign(length * bytes_per_base, 0);
    }
    // Per position, `hit` gathers the weight of the base on the decoded path and `total` that of
    // all four. Neighbouring k-mers overlap, so several events add to one position.
    std::vector<float> hit(length, 0.0f);
    std::vector<float> total(length, 0.0f);
    constexpr std::uint8_t NO_BASE = 255;
    std::vector<std::uint8_t> codes(length, NO_BASE);

    // Number of bases laid down so far. For k = 3 and moves 1, 0, 1, 2 it goes 3, 3, 4, 6 and ends
    // at the length.
    std::uint64_t pos = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto state = static_cast<std::uint32_t>(result.states[i]);
        const std::uint64_t move = result.moves[i];
        const std::uint64_t row = i * 4 * k;
        // Position of k-mer base j: the k-mer ends at the last base this event
        // appends. Positions outside the call (a malformed path) are skipped.
        for (std::uint64_t j = 0; j < k; ++j) {
            // The first base of the k-mer sits in the highest two bits. With k = 3, state 27 is 01
            // 10 11 in binary and reads C, G, T.
            const std::uint32_t base = (state >> (2 * (k - 1 - j))) & 3u;
            // With k = 3, pos = 3 and a move of 1, the k-mer covers positions 1, 2 and 3. The
            // arithmetic is signed so that a k-mer reaching before the start gives a negative
            // position, which is skipped below.
            const std::int64_t at = i == 0 ? static_cast<std::int64_t>(j)
                                           : static_cast<std::int64_t>(pos + move) -
                                                 static_cast<std::int64_t>(k) + static_cast<std::int64_t>(j);
            if (at < 0 || static_cast<std::uint64_t>(at) >= length) {
                continue;
            }
            // The weights of a k-mer are stored last base first, the reverse of j, so j = k - 1
            // reads the group at the start of the row.
            const std::uint64_t group = row + 4 * (k - 1 - j);
            hit[at] += result.qdata[group + base];
            total[at] += result.qdata[group] + result.qdata[group + 1] + result.qdata[group + 2] +
                         result.qdata[group + 3];
            // Only the event that appends a base names it; later k-mers over the same position add
            // weight but cannot change the letter. With a move above k, the bases jumped over get
            // no letter from this event and stay N.
            const bool appended = i == 0 || j + std::min(move, k) >= k;
            if (appended && codes[at] == NO_BASE) {
                codes[at] = static_cast<std::uint8_t>(base);
            }
        }
        if (i == 0) {
            if (bytes_per_base != 0 && length > 0) {
                StoreModProbs(chunk, result, 0, 0);
            }
            pos = k;
        } else {
            // Bases appended by one event all take their modified-base bytes from that event's
            // row; positions past the end are skipped.
            for (std::uint64_t b = 0; b < move; ++b) {
                if (bytes_per_base != 0 && pos + b < length) {
                    StoreModProbs(chunk, result, i, pos + b);
                }
            }
            pos += move;
        }
    }

    float error_sum = 0.0f;
    for (std::uint64_t p = 0; p < length; ++p) {
        if (codes[p] != NO_BASE) {
            chunk.sequence[p] = BASES[codes[p]];
        }
        // A position holding 2.7 of a total of 3.0 has an error of 0.1, a quality of 10 before
        // calibration. A position no event gave weight to counts as certainly wrong.
        float error = total[p] > 0.0f ? 1.0f - hit[p] / total[p] : 1.0f;
        if (std::isnan(error)) {
            error = 1.0f;
        }
        error_sum += error;
        chunk.qstring[p] = QualityChar(error, qscore_offset, qscore_scale);
    }
    // Averages the plain error estimates, before the calibration and limits that QualityChar
    // applies.
    chunk.mean_error = error_sum / static_cast<float>(length);
}

}  // namespace BasecallPipeline
