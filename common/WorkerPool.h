#pragma once
// A fixed number of worker slots, each of which runs one asynchronous job (a
// callable returning int) at a time on a thread of its own. The owner's
// thread alone drives the pool: it hands out jobs, polls the slots, collects
// results and error texts and makes finished slots ready again.

#include <concepts>
#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace Common {

class WorkerPool {
public:
    enum WorkerStatus : std::int32_t { Ready = 0, Working = 1, Finished = 2, Failed = 3 };

    struct Worker {
        std::future<int> future;  // empty before the first job and once collected
        int job_id = -1;
        WorkerStatus status = Ready;
        int return_code = 0;
        std::string error_text;

        // Looks at the future without blocking and updates the status; a job
        // that ended is collected (its value or its exception's text).
        void Poll();
    };

    WorkerPool() = default;
    explicit WorkerPool(std::uint64_t n) { Resize(n); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False, changing nothing, unless every slot is Ready after a poll.
    bool Resize(std::uint64_t n);

    // Hands `job` (callable with no arguments, returning int) to slot
    // `workerIndex`, or to the first ready slot for -1. Returns the slot, or -1
    // when no slot is ready or `jobId` is already handed out. Throws
    // "Attempted to assign job to worker that is not ready." when the named
    // slot is not ready.
    template <class Job>
    requires std::is_invocable_r_v < int, std::decay_t<Job>
    & > int AssignJob(Job&& job, int jobId, int workerIndex = -1) {
        return assign(jobId, workerIndex,
                      [&] { return std::async(std::launch::async, std::forward<Job>(job)); });
    }

    // Runs the member function `op` of `object` (a pointer, smart pointer or
    // reference wrapper) as the job.
    template <class Object, class Result, class Class>
    int AssignJob(Object&& object, Result (Class::*op)(), int jobId, int workerIndex = -1) {
        return assign(jobId, workerIndex,
                      [&] { return std::async(std::launch::async, op, std::forward<Object>(object)); });
    }

    // Hands `job` with copies of its arguments to the first ready slot.
    template <class Job, class Arg, class... Args>
    requires(std::is_invocable_r_v<int, std::decay_t<Job>&, std::decay_t<Arg>&, std::decay_t<Args>&...> &&
             !std::is_invocable_v<std::decay_t<Job>&>) int AssignJob(Job&& job, int jobId, Arg&& arg,
                                                                     Args&&... args) {
        return assign(jobId, -1, [&] {
            return std::async(std::launch::async, std::forward<Job>(job), std::forward<Arg>(arg),
                              std::forward<Args>(args)...);
        });
    }

    // Polls every slot in index order and rebuilds the three lists.
    void UpdateStatus();
    void ClearJobs() { UpdateStatus(); }

    // Blocks until every started job has ended, then UpdateStatus.
    void WaitAll();

    // Makes a Finished or Failed slot Ready again; throws "Cannot reset a
    // worker that is still working." for a Working slot.
    void ResetWorker(int workerIndex);

    std::uint64_t num_workers = 0;
    std::vector<Worker> workers;
    std::map<int, int> job_workers;  // job id -> slot, until the slot is reset
    std::vector<int> ready_workers;
    std::vector<int> finished_workers;
    std::vector<int> failed_workers;

private:
    // Steps shared by every AssignJob form; `start` launches the task.
    template <class Start>
    int assign(int jobId, int workerIndex, Start&& start) {
        const int slot = takeReadySlot(jobId, workerIndex);
        if (slot < 0) {
            return slot;
        }
        try {
            workers[slot].future = start();
        } catch (...) {
            // A thread that cannot be started must not leave the slot marked
            // Working with no job that will ever end.
            rollBack(slot);
            throw;
        }
        return slot;
    }

    // The first part of a hand-out: -1 when nothing can be given out;
    // otherwise the slot, taken off the ready list, recorded and marked
    // Working.
    int takeReadySlot(int jobId, int workerIndex);
    void rollBack(int slot);

    // Where the slot of the last hand-out stood in `ready_workers`.
    std::size_t lastReadyPosition = 0;
};

}  // namespace Common
