/*
 * Cuts reads into overlapping chunks, feeds them to a chunk caller's runners from one worker
 * thread and reassembles the results into finished reads. AddRead puts a read in its priority's
 * working list and its chunks in chunk_queue; the worker moves each chunk to in_flight, then into
 * its read, and the read to completed once the last chunk is back. tag_index holds list iterators,
 * which stay valid because nodes are spliced and not copied. mutex_ guards the lists and queued_,
 * wake_mutex_ the wake-up state, and failure_ carries a worker exception to the calling threads.
 * Finish drains the work and ends the thread.
 */
#include "pipeline/BufferedCaller.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/logger/Log.h"
#include "pipeline/ChunkCallerCpu.h"
#include "pipeline/ChunkCallerMDCpu.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"

namespace BasecallPipeline {

namespace {

// Upper bounds on three waits: before the first chunk arrives, between worker passes, and between
// checks in Finish. A notice ends each of them early.
constexpr auto kIdlePoll = std::chrono::milliseconds(20);
constexpr auto kPassSleep = std::chrono::milliseconds(1);
constexpr auto kFinishPoll = std::chrono::milliseconds(50);
// Counted in model steps, not samples: with a stride of 5, a read needs at least 20 * 5 = 100
// samples after preprocessing to be called.
constexpr std::uint64_t kMinimumEvents = 20;

// Looks at the scores of 1D chunks only. The cast gives null for other chunk types, so a read made
// of those yields false.
bool HasNonFiniteChunk(const AsyncCaller::ReadHolder& read) {
    for (const auto& item : read.chunks) {
        const auto* chunk = dynamic_cast<const AsyncCaller::ChunkData1D*>(item.get());
        if (chunk != nullptr && std::isnan(chunk->score)) {
            return true;
        }
    }
    return false;
}

// Both values are unsigned and NumChunksFor divides by their difference, so overlap == chunk_size
// would divide by zero and a larger overlap would wrap to a huge step.
void checkSettings(std::size_t chunk_size, std::size_t overlap, std::size_t chunks_per_caller) {
    if (chunks_per_caller < 1) {
        throw std::runtime_error("chunks_per_caller must be at least 1.");
    }
    if (chunk_size <= overlap) {
        throw std::runtime_error("chunk_size (" + std::to_string(chunk_size) +
                                 ") must be larger than overlap (" + std::to_string(overlap) + ").");
    }
}

// A non-zero band selects the paired-read caller and its value becomes the band width; zero
// selects the 1D caller. post_out and chunks_per_runner have effect only for the latter.
std::unique_ptr<AsyncCaller::ChunkCaller> makeCpuChunkCaller(std::size_t threads, std::size_t chunk_size,
                                                             const BasecallCore::BasecallConfig* config,
                                                             std::size_t overlap,
                                                             std::size_t chunks_per_caller, bool post_out,
                                                             std::size_t band,
                                                             std::size_t chunks_per_runner) {
    if (config == nullptr) {
        throw std::runtime_error("BufferedCaller needs a basecall configuration.");
    }
    // Refuse unusable settings before the chunk caller starts its threads.
    checkSettings(chunk_size, overlap, chunks_per_caller);
    if (band != 0) {
        // The paired-read caller takes an int, so the range is tested before the cast narrows the
        // value.
        if (band > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            throw std::runtime_error("Band " + std::to_string(band) + " is too large.");
        }
        auto chunk_caller =
            std::make_unique<ChunkCallerMDCpu>(threads, chunk_size, static_cast<int>(band), config->loader);
        chunk_caller->SetQScoreParams(config->qscore_offset, config->qscore_scale);
        return chunk_caller;
    }
    auto chunk_caller =
        std::make_unique<ChunkCallerCpu>(threads, chunk_size, config->loader, config->hp_correct, post_out,
                                         config->stay_penalty, chunks_per_runner);
    chunk_caller->SetQScoreParams(config->qscore_offset, config->qscore_scale);
    return chunk_caller;
}

// The priority is used directly as an index into queues_, queued_ and limits_, so another value
// would read outside those arrays.
void checkPriority(std::int32_t priority) {
    if (priority != AsyncCaller::PRIORITY_NORMAL && priority != AsyncCaller::PRIORITY_HIGH) {
        throw std::runtime_error("Read priority " + std::to_string(priority) + " is not 0 or 1.");
    }
}

}  // namespace

// config is passed on by copy because the other argument reads it through config.get(), and the
// order in which arguments are evaluated is not fixed. The same band test that picks the chunk
// caller picks the dimension, which keeps the two in step.
BufferedCaller::BufferedCaller(std::size_t threads, std::size_t chunk_size,
                               std::shared_ptr<BasecallCore::BasecallConfig> config, std::size_t overlap,
                               std::size_t chunks_per_caller, bool post_out, std::size_t band,
                               std::size_t chunks_per_runner)
    : BufferedCaller(makeCpuChunkCaller(threads, chunk_size, config.get(), overlap, chunks_per_caller,
                                        post_out, band, chunks_per_runner),
                     config, chunk_size, overlap, chunks_per_caller,
                     band != 0 ? AsyncCaller::READ_PAIR : AsyncCaller::SINGLE_READ) {}

BufferedCaller::BufferedCaller(std::unique_ptr<AsyncCaller::ChunkCaller> chunk_caller,
                               std::shared_ptr<BasecallCore::BasecallConfig> config, std::size_t chunk_size,
                               std::size_t overlap, std::size_t chunks_per_caller)
    : BufferedCaller(std::move(chunk_caller), std::move(config), chunk_size, overlap, chunks_per_caller,
                     AsyncCaller::SINGLE_READ) {}

// The other constructors end here. The order in the body matters: settings are checked and the
// notifier is installed before the worker starts, since the thread uses these members at once.
BufferedCaller::BufferedCaller(std::unique_ptr<AsyncCaller::ChunkCaller> chunk_caller,
                               std::shared_ptr<BasecallCore::BasecallConfig> config, std::size_t chunk_size,
                               std::size_t overlap, std::size_t chunks_per_caller, std::int32_t dim)
    : AsyncCaller::ReadCaller(dim),
      overlap_(overlap),
      config_(std::move(config)),
      chunk_caller_(std::move(chunk_caller)) {
    // Read pairs get their prior aligner from the paired-read program.
    if (dimension == AsyncCaller::SINGLE_READ) {
        // For read pairs the pointer stays empty, and AddRead throws until SetReadProcessor has
        // supplied a processor.
        read_processor_ = std::make_unique<AsyncCaller::ReadProcessor>();
    }
    if (!config_ || !chunk_caller_) {
        throw std::runtime_error("BufferedCaller needs a basecall configuration and a chunk caller.");
    }
    // Repeated for chunk callers handed in from outside, which have not passed through
    // makeCpuChunkCaller.
    checkSettings(chunk_size, overlap, chunks_per_caller);
    this->chunk_size = chunk_size;
    model_stride = config_->is_raw_model ? config_->event_stride : config_->event_model_stride;
    if (auto* cpu = dynamic_cast<ChunkCallerCpu*>(chunk_caller_.get())) {
        // A finished chunk wakes the worker thread, so the runner gets its next
        // chunk without waiting for a poll. Other chunk callers are polled.
        cpu->SetCompletionNotifier([this] { Wake(); });
    }
    StartWorker(chunks_per_caller, kMinimumEvents, nullptr);
}

// stop_ is set before Wake so that the woken worker sees it and leaves its loop. Chunks still
// queued are dropped; call Finish first to have them processed.
BufferedCaller::~BufferedCaller() {
    running_ = false;
    stop_ = true;
    Wake();
    if (worker_.joinable()) {
        worker_.join();
    }
    // The runners may still point into queued chunks and held signals; they
    // must be gone before the lists are freed.
    ReleaseChunkCaller();
}

// Resets the state shared with the worker and then starts it. A joinable thread is refused because
// assigning to a joinable std::thread terminates the program. start_hook, if set, runs on the new
// thread before it looks for chunks, and an exception from it is stored like other worker errors.
void BufferedCaller::StartWorker(std::size_t chunks_per_caller, std::uint64_t minimum_events,
                                 std::function<void()> start_hook) {
    if (worker_.joinable()) {
        throw std::runtime_error("BufferedCaller worker thread is already running.");
    }
    min_events = minimum_events;
    next_priority_ = AsyncCaller::PRIORITY_HIGH;
    queued_[0] = queued_[1] = 0;
    limits_[AsyncCaller::PRIORITY_NORMAL] = chunks_per_caller;
    limits_[AsyncCaller::PRIORITY_HIGH] = kHighPriorityChunkLimit;
    failure_.Reset();
    running_ = true;
    finishing_ = false;
    // Cleared here rather than on the new thread, so a stop requested before
    // the thread runs is not lost.
    stop_ = false;
    worker_ = std::thread(&BufferedCaller::WorkerThread, this, std::move(start_hook));
}

// wake_pending_ is consumed by the worker's own wait, while wake_count_ only grows, so Finish can
// detect a wake-up that happened before it began to wait.
void BufferedCaller::Wake() noexcept {
    // A lost wake-up only delays the worker until its next poll, so a failure
    // to lock is not worth an error (this also runs on runner threads).
    try {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        wake_pending_ = true;
        ++wake_count_;
    } catch (...) {
    }
    wake_cv_.notify_one();
    progress_cv_.notify_all();
}

// Unlike Wake this leaves wake_pending_ alone: it is called by the worker itself, which would
// otherwise cancel its own next sleep.
void BufferedCaller::announceProgress() noexcept {
    try {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        ++wake_count_;
    } catch (...) {
    }
    progress_cv_.notify_all();
}

// The worker calls the notifier while holding this mutex, so once this returns the old function is
// no longer running. For the same reason the notifier must not call SetReadNotifier itself.
void BufferedCaller::SetReadNotifier(std::function<void()> notify) {
    std::lock_guard<std::mutex> lock(notifier_mutex_);
    read_notifier_ = std::move(notify);
}

void BufferedCaller::WaitForWork(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(wake_mutex_);
    // The flag remembers a notice that came while the worker was busy, in which case this returns
    // without sleeping. Clearing it under the lock folds several notices into one pass, which is
    // enough because a pass handles whatever is ready.
    wake_cv_.wait_for(lock, bound, [this] { return wake_pending_ || stop_; });
    wake_pending_ = false;
}

// Repeated calls are harmless, as the second finds a null pointer. If IsBusy holds a copy at that
// moment, the chunk caller lives until that copy goes too.
void BufferedCaller::ReleaseChunkCaller() {
    std::shared_ptr<AsyncCaller::ChunkCaller> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released = std::move(chunk_caller_);
        chunk_caller_.reset();
    }
    // Destroyed outside the lock: it joins its runner threads.
}

// Works on its own shared copy of the chunk caller, so the calls into it need no lock on mutex_ to
// keep it alive.
void BufferedCaller::WorkerThread(std::function<void()> start_hook) {
    std::shared_ptr<AsyncCaller::ChunkCaller> chunk_caller;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        chunk_caller = chunk_caller_;
    }
    try {
        if (start_hook) {
            start_hook();
        }
        // Idle phase, left for good when the first chunk is queued or a stop is requested.
        while (!stop_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!queues_[0].chunk_queue.empty() || !queues_[1].chunk_queue.empty()) {
                    break;
                }
            }
            WaitForWork(kIdlePoll);
        }
        // Each pass first collects what the runners finished, which frees them,
        // then refills them. Between passes the thread sleeps until a runner
        // finishes, chunks are queued or a stop is requested; the pass interval
        // only bounds that sleep for chunk callers that give no notice.
        while (!stop_) {
            CollectChunks(*chunk_caller, false);
            const bool wait = SubmitChunks(*chunk_caller);
            CollectChunks(*chunk_caller, wait);
            WaitForWork(kPassSleep);
        }
        // Picks up chunks that finished between the last pass and the stop request.
        CollectChunks(*chunk_caller, false);
        running_ = false;
        // The local copy goes first, so that ReleaseChunkCaller can drop the last reference.
        chunk_caller.reset();
        ReleaseChunkCaller();
    } catch (...) {
        failure_.StoreCurrent("Exception thrown in Caller worker thread: ",
                              "Unknown exception thrown in Caller worker thread.");
        chunk_caller.reset();
        ReleaseChunkCaller();
    }
}

// Hands out chunks while a runner is idle. The result tells the worker whether its next collection
// may wait: true if a runner was idle but nothing was queued, and, with all runners occupied, only
// while Finish is draining.
bool BufferedCaller::SubmitChunks(AsyncCaller::ChunkCaller& chunk_caller) {
    AsyncCaller::ChunkCaller::RunnerToken token;
    if (!chunk_caller.HasIdleRunner(token)) {
        return finishing_;
    }
    bool submitted = false;
    std::lock_guard<std::mutex> lock(mutex_);
    // An entry turns true once that queue is seen to be empty. With high chunks H1, H2 and normal
    // chunks N1, N2, N3, and the turn on high, the order is H1, N1, H2, N2, N3: after N2 the high
    // queue is found empty and the turn stays with normal.
    bool empty[2] = {queues_[0].chunk_queue.empty(), queues_[1].chunk_queue.empty()};
    // While both priorities have chunks they take turns; the turn carries over
    // to the next pass.
    while (!(empty[0] && empty[1]) && chunk_caller.HasIdleRunner(token)) {
        const std::int32_t p = next_priority_;
        PriorityQueue& queue = queues_[p];
        if (queue.chunk_queue.empty()) {
            empty[p] = true;
            next_priority_ = 1 - p;
            continue;
        }
        const auto node = queue.chunk_queue.begin();
        AsyncCaller::ChunkData* chunk = node->get();
        // Splicing moves the node itself, so the iterator the chunk keeps in `position` still
        // refers to it when collectChunks looks for it in in_flight.
        queue.in_flight.splice(queue.in_flight.end(), queue.chunk_queue, node);
        chunk_caller.SubmitChunk(token, chunk);
        submitted = true;
        // The turn passes only if the other queue may still hold chunks; otherwise this one keeps
        // supplying the runners.
        if (!empty[1 - p]) {
            next_priority_ = 1 - p;
        }
    }
    return !submitted;
}

// The notifier runs after collectChunks has let go of mutex_, so it may call GetCompletedReads or
// NumCompletedReads without a deadlock. It is called once per collection, however many reads were
// completed in it.
void BufferedCaller::CollectChunks(AsyncCaller::ChunkCaller& chunk_caller, bool wait) {
    const bool completed = collectChunks(chunk_caller, wait);
    if (completed) {
        std::lock_guard<std::mutex> lock(notifier_mutex_);
        if (read_notifier_) {
            read_notifier_();
        }
        // Finish may be waiting for the last reads.
        announceProgress();
    }
}

bool BufferedCaller::collectChunks(AsyncCaller::ChunkCaller& chunk_caller, bool wait) {
    bool completed = false;
    bool first = true;
    for (;;) {
        // Only the first request may wait; the later ones just drain what is ready. mutex_ is not
        // held here, so a wait does not hold up AddRead.
        AsyncCaller::ChunkData* chunk = chunk_caller.GetCompletedChunk(first ? wait : false);
        first = false;
        if (chunk == nullptr) {
            return completed;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const std::int32_t p = chunk->priority;
        checkPriority(p);
        PriorityQueue& queue = queues_[p];
        // Throws std::out_of_range for an unknown tag. AddRead enters the tag under the same lock
        // as the chunks, so a queued chunk has its read registered here.
        const auto read_position = queue.tag_index.at(chunk->read_tag);
        AsyncCaller::ReadHolder& read = **read_position;
        const auto node = chunk->position;
        bool in_flight = false;
        // Confirms that the node belongs to in_flight before it is spliced, since splicing a node
        // from a list it is not in is undefined behaviour.
        for (auto it = queue.in_flight.begin(); it != queue.in_flight.end(); ++it) {
            if (it == node) {
                in_flight = true;
                break;
            }
        }
        if (!in_flight) {
            throw std::runtime_error("Could not find returned chunk in working queue.");
        }
        read.chunks.splice(read.chunks.end(), queue.in_flight, node);
        // Chunks of one read must come back in index order: after the chunk with index 2 is
        // appended, the read must hold exactly 3. A chunk caller has to keep this order within a
        // read, but different reads may interleave.
        if (read.chunks.size() != chunk->chunk_index + 1) {
            throw std::runtime_error("Chunk received out of order.");
        }
        // Lowered per returned chunk, so room for new reads opens up before the whole read is
        // finished.
        --queued_[p];
        if (chunk->chunk_index + 1 == chunk->num_chunks) {
            if (read.chunks.size() != chunk->num_chunks) {
                throw std::runtime_error("Received the last chunk out of order.");
            }
            read.state_length = static_cast<std::uint16_t>(chunk->state_length);
            read.qscore_offset = config_->qscore_offset;
            read.qscore_scale = config_->qscore_scale;
            if (HasNonFiniteChunk(read)) {
                // The network gave no numbers for some chunk: the read comes back
                // uncalled, named, rather than with a call made of garbage. (The
                // chunks go with it, `chunk` among them: it is not used below.)
                const auto* single = dynamic_cast<const AsyncCaller::ReadHolder1D*>(&read);
                QLOG_WARNING << "Read '"
                             << Common::logging::EscapeForLog(single != nullptr ? single->info.read_id : "")
                             << "' could not be called: the network's outputs for a chunk are not "
                                "finite numbers.";
                read.chunks.clear();
            }
            // Moves the read without invalidating its tag_index entry. The tag therefore stays
            // taken until GetCompletedReads hands the read out.
            queue.completed.splice(queue.completed.end(), queue.working, read_position);
            // Every chunk is back, so nothing points into the signal any more.
            read.ClearRawData();
            completed = true;
        }
    }
}

// `events` is in model steps. With chunk_size 1000 and overlap 100, chunks start 900 apart: 1000
// events give 1 chunk, 1001 give ceil(1001 / 900) = 2 and 1801 give 3. Zero events also count as
// one chunk.
std::uint64_t BufferedCaller::NumChunksFor(std::uint64_t events) const {
    if (events <= chunk_size) {
        return 1;
    }
    return static_cast<std::uint64_t>(
        std::ceil(static_cast<double>(events) / static_cast<double>(chunk_size - overlap_)));
}

// False means that the read was not taken: the queue is full or the caller is no longer running.
// True means that its contents were moved out and will come back through GetCompletedReads, called
// or not. An exception is thrown for a duplicate tag, a bad priority or a stored worker error.
bool BufferedCaller::AddRead(AsyncCaller::ReadHolder& read) {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return false;
    }
    if (!running_) {
        return false;
    }
    if (!read_processor_) {
        throw std::runtime_error(
            "Read was passed to multi-dimensional basecaller without setting a prior aligner.");
    }
    const std::int32_t p = read.GetPriority();
    checkPriority(p);
    const std::uint64_t tag = read.GetReadTag();
    {
        // Test the limit before the read is prepared, so a read refused for a
        // full queue is not trimmed again every time it is offered.
        std::lock_guard<std::mutex> lock(mutex_);
        // Tests only what is queued already: with a limit of 4 and 3 chunks queued, a read of 10
        // chunks is still admitted and brings the count to 13. Further reads are then refused
        // until the count is below 4 again.
        if (queued_[p] >= limits_[p]) {
            return false;
        }
        if (queues_[p].tag_index.count(tag) != 0) {
            // Its chunks could not be told from those of the read already held.
            throw std::runtime_error("Read tag " + std::to_string(tag) + " is already held by this caller.");
        }
    }
    // A read shorter than one model step has nothing to trim or call; it
    // gets its summary row uncalled, like any read below the minimum length.
    if (read.dimension == AsyncCaller::SINGLE_READ &&
        dynamic_cast<AsyncCaller::ReadHolder1D&>(read).raw.size() < read.model_stride) {
        std::lock_guard<std::mutex> lock(mutex_);
        ReturnReadUncalled(queues_[p], read);
        return true;
    }
    const bool ok = read_processor_->Preprocess(read);
    const std::uint64_t samples = read.GetNumSamples();
    const std::uint64_t stride = read.model_stride;
    // Uses the length after preprocessing, which may have shortened the signal.
    if (!ok || samples < min_events * stride) {
        std::lock_guard<std::mutex> lock(mutex_);
        ReturnReadUncalled(queues_[p], read);
        return true;
    }
    // With a zero stride the length test above compares against 0 and cannot reject the read, so
    // this must come before the division.
    if (stride == 0) {
        throw std::runtime_error("Read without a model stride cannot be cut into chunks.");
    }
    const std::uint64_t n = NumChunksFor(samples / stride);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reserved before the chunks are cut, because that work runs without the lock and other
        // threads calling AddRead should already see the load.
        queued_[p] += n;  // a soft limit: all chunks of an admitted read count
    }
    std::uint64_t counted = n;
    try {
        read.overlap = overlap_;
        AsyncCaller::ChunkList chunks = read.DistributeData(chunk_size, n);
        if (chunks.size() != n) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Replaces the estimate by the real number: a count of 7 that includes an estimate of
            // 3 becomes 7 - 3 + 2 = 6 if two chunks were made. `counted` follows, so that the
            // handler below takes back the same amount.
            queued_[p] = queued_[p] - n + chunks.size();
            counted = chunks.size();
            if (chunks.empty()) {
                ReturnReadUncalled(queues_[p], read);
                return true;
            }
        }
        // The chunks view the signal, which moves (not copies) with the holder.
        std::unique_ptr<AsyncCaller::ReadHolder> holder;
        if (dimension == AsyncCaller::SINGLE_READ) {
            auto& single = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
            // Set before the move, so that the finished read carries the alphabet and the modified
            // base names with it.
            single.output_alphabet = config_->loader.GetOutputAlphabet();
            single.modified_base_long_names = config_->loader.GetModifiedBaseLongNames();
            holder = std::make_unique<AsyncCaller::ReadHolder1D>(std::move(single));
        } else if (dimension == AsyncCaller::READ_PAIR) {
            holder = std::make_unique<AsyncCaller::ReadHolderMD>(
                std::move(dynamic_cast<AsyncCaller::ReadHolderMD&>(read)));
        } else {
            throw std::runtime_error("Unrecognized value of dimension parameter.");
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            PriorityQueue& queue = queues_[p];
            // Chunks, read and tag are entered under one lock. If the chunks became visible first,
            // the worker could get one back before its read could be found.
            queue.chunk_queue.splice(queue.chunk_queue.end(), chunks);
            queue.working.push_front(std::move(holder));
            queue.tag_index.emplace(tag, queue.working.begin());
        }
        Wake();
        return true;
    } catch (...) {
        // Takes back the reservation of a read that was not queued; otherwise the lost chunks
        // would count against the limit for good.
        std::lock_guard<std::mutex> lock(mutex_);
        queued_[p] -= counted;
        throw;
    }
}

// The caller must hold mutex_. The read goes straight to completed without chunks, and its tag is
// registered because GetCompletedReads removes tags for the whole list.
void BufferedCaller::ReturnReadUncalled(PriorityQueue& queue, AsyncCaller::ReadHolder& read) {
    if (read.dimension != dimension) {
        throw std::runtime_error("Unrecognized value of dimension parameter.");
    }
    std::unique_ptr<AsyncCaller::ReadHolder> holder;
    if (dimension == AsyncCaller::SINGLE_READ) {
        holder = std::make_unique<AsyncCaller::ReadHolder1D>(
            std::move(dynamic_cast<AsyncCaller::ReadHolder1D&>(read)));
    } else if (dimension == AsyncCaller::READ_PAIR) {
        holder = std::make_unique<AsyncCaller::ReadHolderMD>(
            std::move(dynamic_cast<AsyncCaller::ReadHolderMD&>(read)));
    } else {
        throw std::runtime_error("Unrecognized value of dimension parameter.");
    }
    read.ClearRawData();
    // Taken from the holder, as `read` has been moved from by now.
    const std::uint64_t tag = holder->GetReadTag();
    queue.completed.push_back(std::move(holder));
    queue.tag_index.emplace(tag, std::prev(queue.completed.end()));
}

std::size_t BufferedCaller::NumCompletedReads(std::int32_t priority) {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return 0;
    }
    checkPriority(priority);
    std::lock_guard<std::mutex> lock(mutex_);
    return queues_[priority].completed.size();
}

// Appends to `out` and keeps what it already contains. Tags are erased before the splice, while
// the list still has its reads; from then on they may be used again.
void BufferedCaller::GetCompletedReads(AsyncCaller::ReadList& out, std::int32_t priority) {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return;
    }
    checkPriority(priority);
    std::lock_guard<std::mutex> lock(mutex_);
    PriorityQueue& queue = queues_[priority];
    for (auto& read : queue.completed) {
        queue.tag_index.erase(read->GetReadTag());
        read->u_substitution = u_substitution;
        read->reverse_sequence = reverse_sequence;
    }
    out.splice(out.end(), queue.completed);
}

// True while chunks are queued or the chunk caller reports work. After the worker has released the
// chunk caller this is false.
bool BufferedCaller::IsBusy() {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return false;
    }
    std::shared_ptr<AsyncCaller::ChunkCaller> chunk_caller;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!chunk_caller_) {
            return false;
        }
        if (!queues_[0].chunk_queue.empty() || !queues_[1].chunk_queue.empty()) {
            return true;
        }
        // The copy keeps the chunk caller alive after the lock is dropped, even if the worker
        // releases its own meanwhile.
        chunk_caller = chunk_caller_;
    }
    return chunk_caller->IsBusy();
}

bool BufferedCaller::IsRunning(std::size_t /*samples*/, std::int32_t /*priority*/) {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return false;
    }
    return running_;
}

// Blocks until the queued work is done and then joins the worker. running_ is cleared first so
// that AddRead refuses new reads. Finished reads stay in the completed lists and can be fetched
// afterwards.
void BufferedCaller::Finish() {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return;
    }
    running_ = false;
    finishing_ = true;
    // Every finished chunk and every collection pass wakes this wait; the
    // bound only covers chunk callers that give no notice.
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(wake_mutex_);
            // Must be read before IsBusy. If the count is 7 here and a chunk finishes during the
            // check, it becomes 8 and the wait below returns at once instead of sleeping through
            // the notice.
            seen = wake_count_;
        }
        if (!IsBusy()) {
            break;
        }
        std::unique_lock<std::mutex> lock(wake_mutex_);
        progress_cv_.wait_for(lock, kFinishPoll, [&] { return wake_count_ != seen; });
    }
    stop_ = true;
    Wake();
    if (worker_.joinable()) {
        worker_.join();
    }
    // The last collection pass may have failed after the wait.
    if (failure_.Failed()) {
        RethrowWorkerError();
    }
}

// Joins first, so the worker has released the chunk caller before the error reaches the calling
// thread. Callers still return a value afterwards, because the stored error is thrown only once.
void BufferedCaller::RethrowWorkerError() {
    if (worker_.joinable()) {
        worker_.join();
    }
    failure_.RethrowOnce();
}

// Swaps, so the caller's pointer receives the previous processor, which may be null. No lock is
// taken here or where AddRead uses the processor, so the two must not run at the same time.
void BufferedCaller::SetReadProcessor(std::unique_ptr<AsyncCaller::ReadProcessor>& processor) {
    std::swap(read_processor_, processor);
}

void BufferedCaller::SetEventDetection(std::size_t window1, std::size_t window2, float threshold1,
                                       float threshold2, float peak_height) {
    if (dimension == AsyncCaller::SINGLE_READ) {
        throw std::runtime_error("SetEventDetection() method not supported for 1d basecalling.");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto* md = dynamic_cast<ChunkCallerMD*>(chunk_caller_.get());
    // Also reached after the chunk caller has been released, since the cast of a null pointer
    // gives null.
    if (md == nullptr) {
        throw std::runtime_error("SetEventDetection() needs the paired-read chunk caller.");
    }
    md->window_length1 = window1;
    md->window_length2 = window2;
    md->threshold1 = threshold1;
    md->threshold2 = threshold2;
    md->peak_height = peak_height;
}

}  // namespace BasecallPipeline
