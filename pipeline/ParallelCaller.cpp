#include "pipeline/ParallelCaller.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/logger/Log.h"
#include "pipeline/BufferedCaller.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"

namespace BasecallPipeline {

namespace {

constexpr auto kIdleSleep = std::chrono::milliseconds(10);

std::unique_ptr<AsyncCaller::ReadHolder> makeEmptyHolder(std::int32_t dimension) {
    if (dimension == AsyncCaller::SINGLE_READ) {
        return std::make_unique<AsyncCaller::ReadHolder1D>();
    }
    return std::make_unique<AsyncCaller::ReadHolderMD>();
}

}  // namespace

ParallelCaller::ParallelCaller(AsyncCaller::DataHandler* handler, std::int64_t log_period_seconds,
                               const CallerList& callers, std::shared_ptr<Pipeline> pipeline)
    : handler_(handler), stats_(log_period_seconds), pipeline_(std::move(pipeline)) {
    if (handler_ == nullptr) {
        throw std::runtime_error("ParallelCaller needs a data handler.");
    }
    if (callers.empty()) {
        // With no worker nothing would ever mark the caller as shut down.
        throw std::runtime_error("ParallelCaller needs at least one read caller.");
    }
    try {
        StartWorkers(callers);
    } catch (...) {
        // Workers already started would otherwise run on after the constructor
        // has failed; the latch ends them at their next pass.
        failure_.Store("ParallelCaller could not start its workers.");
        pool_.WaitAll();
        throw;
    }
}

ParallelCaller::~ParallelCaller() {
    try {
        Stop();
    } catch (const std::exception& e) {
        QLOG_ERROR << e.what();
    } catch (...) {
        QLOG_ERROR << "Unknown exception while stopping ParallelCaller.";
    }
    // Every task must have ended before the statistics, the pipeline and the
    // workers go away; WaitAll only waits.
    try {
        pool_.WaitAll();
    } catch (...) {
    }
    // The callers may outlive this object; their notices must not reach the
    // workers any more.
    for (Worker& worker : workers_) {
        for (auto& caller : worker.callers) {
            if (auto* buffered = dynamic_cast<BufferedCaller*>(caller.get())) {
                buffered->SetReadNotifier(nullptr);
            }
        }
    }
    pipeline_.reset();
}

void ParallelCaller::StartWorkers(const CallerList& callers) {
    state_ = RUNNING;
    finished_workers_ = 0;
    workers_.resize(callers.size());
    if (!pool_.Resize(callers.size())) {
        throw std::runtime_error("Could not resize the ParallelCaller worker pool.");
    }
    failure_.Reset();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        workers_[i].owner = this;
        workers_[i].index = static_cast<int>(i);
        workers_[i].mutex = std::make_unique<std::mutex>();
        workers_[i].wake_mutex = std::make_unique<std::mutex>();
        workers_[i].wake_cv = std::make_unique<std::condition_variable>();
    }
    SetCallers(callers);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        const int id = static_cast<int>(i);
        if (pool_.AssignJob(&workers_[i], &Worker::Run, id, -1) < 0) {
            throw std::runtime_error("Could not start worker thread " + std::to_string(i));
        }
    }
}

void ParallelCaller::SetCallers(const CallerList& callers) {
    if (callers.size() != workers_.size()) {
        throw std::runtime_error("Caller array of size " + std::to_string(callers.size()) +
                                 " passed to ParallelCaller with " + std::to_string(workers_.size()) +
                                 " worker threads");
    }
    // All first: a caller refused half-way would leave the workers with
    // caller lists of different lengths, and a read's configuration index
    // would then name different configurations on different workers.
    for (const auto& caller : callers) {
        if (!caller) {
            throw std::runtime_error("ParallelCaller was given an empty read caller.");
        }
        if (caller->dimension != handler_->dimension) {
            throw std::runtime_error("Caller dimensionality does not match data handler dimensionality.");
        }
    }
    for (std::size_t i = 0; i < callers.size(); ++i) {
        if (auto* buffered = dynamic_cast<BufferedCaller*>(callers[i].get())) {
            // Completed reads wake the worker at once instead of at its next poll.
            Worker* worker = &workers_[i];
            buffered->SetReadNotifier([worker] { worker->Notify(); });
        }
        std::lock_guard<std::mutex> lock(*workers_[i].mutex);
        workers_[i].callers.push_back(callers[i]);
    }
}

void ParallelCaller::Worker::Notify() {
    {
        std::lock_guard<std::mutex> lock(*wake_mutex);
        ++notices;
    }
    wake_cv->notify_one();
}

void ParallelCaller::Worker::WaitForNotice(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(*wake_mutex);
    wake_cv->wait_for(lock, bound, [this] { return notices != seen; });
    seen = notices;
}

bool ParallelCaller::WaitWhileRunning(std::chrono::milliseconds bound) {
    {
        std::unique_lock<std::mutex> lock(shutdown_mutex_);
        shutdown_cv_.wait_for(lock, bound, [this] { return state_ == SHUT_DOWN || failure_.Failed(); });
    }
    return IsRunning();
}

void ParallelCaller::Stop() {
    if (failure_.Failed()) {
        RethrowWorkerError();
    }
    int running = RUNNING;
    state_.compare_exchange_strong(running, FINISHING);
    pool_.WaitAll();
    state_ = SHUT_DOWN;
    announceShutDown();
    // A worker that failed while we waited must not look like a clean stop.
    if (failure_.Failed()) {
        RethrowWorkerError();
    }
}

bool ParallelCaller::IsRunning() {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return false;
    }
    if (state_ != SHUT_DOWN) {
        return true;
    }
    pool_.WaitAll();
    // The last worker may have failed between the two tests above.
    if (failure_.Failed()) {
        RethrowWorkerError();
    }
    return false;
}

void ParallelCaller::RethrowWorkerError() {
    pool_.WaitAll();
    failure_.RethrowOnce();
}

void ParallelCaller::FinishWorker(int from) {
    const int finished = ++finished_workers_;
    if (finished == static_cast<int>(workers_.size())) {
        if (from < 0) {
            state_ = SHUT_DOWN;
        } else {
            state_.compare_exchange_strong(from, SHUT_DOWN);
        }
    }
    announceShutDown();
}

void ParallelCaller::announceShutDown() {
    { std::lock_guard<std::mutex> lock(shutdown_mutex_); }
    shutdown_cv_.notify_all();
}

void ParallelCaller::StoreWorkerError() {
    failure_.StoreCurrent("Exception thrown in ParallelCaller worker thread: ",
                          "Unknown exception thrown in ParallelCaller worker thread.");
    {
        std::lock_guard<std::mutex> lock(failed_workers_mutex_);
        const int finished = ++finished_workers_;
        state_ = finished >= static_cast<int>(workers_.size()) ? SHUT_DOWN : FINISHING;
    }
    announceShutDown();
}

int ParallelCaller::Worker::Run() {
    try {
        owner->WorkerLoop(*this);
    } catch (...) {
        owner->StoreWorkerError();
    }
    return 0;
}

void ParallelCaller::WorkerLoop(Worker& worker) {
    for (;;) {
        if (state_ == SHUT_DOWN) {
            throw std::runtime_error("ParallelCaller is shut down, but worker thread is still running.");
        }
        if (failure_.Failed()) {
            FinishWorker(-1);
            return;
        }
        if (pipeline_) {
            // A failed stage may hold reads for ever; its failure ends the run,
            // also while back-pressure keeps this worker from taking reads.
            pipeline_->CheckNodes();
        }
        if (state_ == FINISHING && !worker.high_pending && !worker.normal_pending) {
            Drain(worker);
            FinishWorker(FINISHING);
            return;
        }
        const bool fed_high =
            FeedCaller(worker, worker.high_pending, worker.pending_high, AsyncCaller::PRIORITY_HIGH);
        const bool fed_normal =
            FeedCaller(worker, worker.normal_pending, worker.pending_normal, AsyncCaller::PRIORITY_NORMAL);
        if (!handler_->IsActive()) {
            int running = RUNNING;
            state_.compare_exchange_strong(running, FINISHING);
            if (!worker.high_pending && !worker.normal_pending) {
                continue;  // drain at once
            }
            // A refused read is still held: keep collecting (which frees the
            // caller) and offering it rather than spinning on the offer alone.
        }
        const bool collected = CollectReads(worker);
        if (!fed_high && !fed_normal && !collected) {
            // A caller's completed reads end the wait; new input has no notice.
            worker.WaitForNotice(kIdleSleep);
        }
    }
}

bool ParallelCaller::FeedCaller(Worker& worker, bool& pending,
                                std::unique_ptr<AsyncCaller::ReadHolder>& holder, std::int32_t priority) {
    if (!pending) {
        if (pipeline_ && pipeline_->NumWaitingReads() > kMaxWaitingStageReads) {
            return false;  // let the stages catch up before taking more reads
        }
        std::int32_t dimension;
        {
            std::lock_guard<std::mutex> lock(*worker.mutex);
            dimension = worker.callers.front()->dimension;
        }
        holder = makeEmptyHolder(dimension);
        pending = handler_->GetRead(priority, *holder);
        if (!pending) {
            return false;
        }
    }
    std::shared_ptr<AsyncCaller::ReadCaller> caller;
    {
        // SetCallers may add callers while the workers run.
        std::lock_guard<std::mutex> lock(*worker.mutex);
        const std::int32_t config = holder->config_index;
        if (config < 0 || static_cast<std::size_t>(config) >= worker.callers.size()) {
            throw std::runtime_error("Read has configuration index " + std::to_string(config) +
                                     " but the worker has " + std::to_string(worker.callers.size()) +
                                     " callers.");
        }
        caller = worker.callers[static_cast<std::size_t>(config)];
    }
    if (caller->IsRunning(holder->GetNumSamples(), priority) && caller->AddRead(*holder)) {
        holder.reset();
        pending = false;
        return true;
    }
    return false;  // kept and offered again before a new read of this priority
}

bool ParallelCaller::CollectReads(Worker& worker) {
    std::lock_guard<std::mutex> lock(*worker.mutex);
    const auto now = AsyncCaller::SpeedClock::now();
    bool collected = false;
    for (auto& caller : worker.callers) {
        for (std::int32_t priority : {AsyncCaller::PRIORITY_HIGH, AsyncCaller::PRIORITY_NORMAL}) {
            AsyncCaller::ReadList reads;
            caller->GetCompletedReads(reads, priority);
            for (auto& read : reads) {
                collected = true;
                if (stats_.IsCounting()) {
                    stats_.aggregator.AddEvents(now, read->GetNumEvents());
                }
                if (pipeline_) {
                    pipeline_->AddRead(*read);
                } else {
                    handler_->PassCalledRead(*read, worker.index);
                }
            }
        }
    }
    if (pipeline_) {
        AsyncCaller::ReadList finished;
        pipeline_->TakeReads(finished);
        for (auto& read : finished) {
            handler_->PassCalledRead(*read, worker.index);
        }
    }
    stats_.LogStats(now);
    return collected;
}

void ParallelCaller::Drain(Worker& worker) {
    std::vector<bool> finished;
    for (;;) {
        bool busy = false;
        {
            // The callers' own locks are taken inside the worker's mutex.
            std::lock_guard<std::mutex> lock(*worker.mutex);
            finished.resize(worker.callers.size(), false);
            for (std::size_t i = 0; i < worker.callers.size(); ++i) {
                if (worker.callers[i]->IsBusy()) {
                    busy = true;
                } else if (!finished[i]) {
                    worker.callers[i]->Finish();
                    finished[i] = true;
                }
            }
        }
        bool collected = CollectReads(worker);
        if (pipeline_) {
            pipeline_->WaitForNodes();
            collected = CollectReads(worker) || collected;
        }
        if (!busy) {
            return;
        }
        if (!collected) {
            worker.WaitForNotice(kIdleSleep);
        }
    }
}

}  // namespace BasecallPipeline
