#pragma once
// Runs a job for every element of a container, each job an asynchronous
// task of its own on one of a fixed number of reusable worker slots, so that
// at most that many jobs run at once. Jobs start in element order and end in
// any order; their results are not looked at.
//
// The container is its own iterator, as Common::FastQIterable is:
// `Begin()` starts the iteration, `AtEnd()` tells whether it is over,
// `current` is the element and `Increment()` moves on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/WorkerPool.h"
#include "common/logger/Log.h"

namespace Common {

template <class Container>
class ThreadedLoop {
public:
    using Element = std::remove_cvref_t<decltype(std::declval<Container&>().current)>;
    using Job = std::function<int(Element&)>;

    // The container is not owned and must outlive Run; the job is kept as a
    // copy, so a temporary callable cannot be left dangling. Throws for fewer
    // than one worker slot: no job could ever start.
    ThreadedLoop(Container& container_, const Job& job_, std::int32_t numWorkers,
                 std::uint64_t submitAttempts)
        : container(container_), job(job_), num_workers(numWorkers), submit_attempts(submitAttempts) {
        if (num_workers < 1) {
            throw std::runtime_error("A threaded loop needs at least one worker slot, not " +
                                     std::to_string(num_workers) + ".");
        }
    }

    ThreadedLoop(const ThreadedLoop&) = delete;
    ThreadedLoop& operator=(const ThreadedLoop&) = delete;

    // Starts a job for every element; with `wait_for_completion` returns only
    // once every job has ended. Throws "Could not submit job <i>" when an
    // element cannot be handed to a slot, and lets exceptions of the
    // iteration through; jobs already started end before it returns either way.
    void Run(bool wait_for_completion) {
        // Declared before the pool so that it outlives every task that signals it.
        EndSignal ended;
        WorkerPool pool;
        pool.Resize(static_cast<std::uint64_t>(num_workers));

        int i = 0;
        for (container.Begin(); !container.AtEnd(); container.Increment(), ++i) {
            while (pool.ready_workers.empty()) {
                waitForEndedJob(pool, ended);
                pool.ClearJobs();
                const std::vector<int> finished = pool.finished_workers;
                for (const int w : finished) {
                    QLOG_VERBOSE << "Worker " << w << " is finished and can be re-used";
                    pool.ResetWorker(w);
                }
                // A failed job's text is dropped: the job reports its own errors.
                const std::vector<int> failed = pool.failed_workers;
                for (const int w : failed) {
                    pool.ResetWorker(w);
                    QLOG_VERBOSE << "Worker " << w << " is finished and can be re-used";
                }
            }
            int slot = -1;
            for (std::uint64_t k = 0; k < submit_attempts && slot < 0; ++k) {
                QLOG_VERBOSE << "Submitting job " << i;
                slot = pool.AssignJob(task(ended, i), i);
            }
            if (slot < 0) {
                throw std::runtime_error("Could not submit job " + std::to_string(i));
            }
        }
        if (wait_for_completion) {
            QLOG_VERBOSE << "Submitted all jobs, now waiting for them to finish";
            pool.WaitAll();
        }
    }

    Container& container;
    Job job;
    std::int32_t num_workers;
    std::uint64_t submit_attempts;

private:
    // The ids of jobs whose task has run its job (or is about to return),
    // so that the loop wakes as soon as a slot frees instead of polling.
    struct EndSignal {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<int> jobIds;

        void Post(int jobId) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                jobIds.push_back(jobId);
            }
            changed.notify_one();
        }
    };

    // The task of element i: the job on its own copies of the job and the
    // element (taken now, before the iteration moves on); it signals its end
    // also when the job throws.
    std::function<int()> task(EndSignal& ended, int jobId) {
        struct Notify {
            EndSignal* signal;
            int id;
            ~Notify() { signal->Post(id); }
        };
        return [copy = job, element = container.current, signal = &ended, jobId]() mutable {
            Notify notify{signal, jobId};
            return copy(element);
        };
    }

    // Waits until some job has ended, at most 1 ms at a time so that a pool
    // whose bookkeeping lags behind is still looked at. A signalled job's
    // future becomes ready right after the signal; waiting for it keeps the
    // refresh that follows from missing the slot.
    void waitForEndedJob(WorkerPool& pool, EndSignal& ended) {
        std::unique_lock<std::mutex> lock(ended.mutex);
        if (ended.jobIds.empty()) {
            ended.changed.wait_for(lock, std::chrono::milliseconds(1));
        }
        std::deque<int> jobIds;
        jobIds.swap(ended.jobIds);
        lock.unlock();
        for (const int id : jobIds) {
            const auto it = pool.job_workers.find(id);
            if (it != pool.job_workers.end()) {
                auto& future = pool.workers[static_cast<std::size_t>(it->second)].future;
                if (future.valid()) {
                    future.wait();
                }
            }
        }
    }
};

}  // namespace Common
