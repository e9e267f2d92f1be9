/*
 * Tracks worker slots, each with a future, a status and the job it holds. Taking a slot moves it
 * from the ready list to Working, polling later turns it into Finished or Failed, and ResetWorker
 * makes it ready again. UpdateStatus polls the slots and rebuilds the index lists, while
 * job_workers keeps a job's entry until its slot is reset or rolled back.
 */
#include "common/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace Common {

namespace {

void RemoveFirst(std::vector<int>& list, int value) {
    const auto it = std::find(list.begin(), list.end(), value);
    if (it != list.end()) {
        list.erase(it);
    }
}

}  // namespace

// A slot without a valid future keeps its status. get() gives up the future, so a result or
// exception is recorded once and later polls leave it standing.
void WorkerPool::Worker::Poll() {
    if (!future.valid()) {
        return;
    }
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        status = Working;
        return_code = 0;
        error_text.clear();
        return;
    }
    try {
        return_code = future.get();
        status = Finished;
        error_text.clear();
    } catch (const std::exception& e) {
        status = Failed;
        return_code = 0;
        error_text = e.what();
    }
}

bool WorkerPool::Resize(std::uint64_t n) {
    for (Worker& worker : workers) {
        worker.Poll();
    }
    // A Finished or Failed slot also blocks the change until it is reset, so its result is not
    // thrown away.
    for (const Worker& worker : workers) {
        if (worker.status != Ready) {
            return false;
        }
    }
    workers.clear();
    workers.resize(n);
    num_workers = n;
    ready_workers.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
        ready_workers.push_back(static_cast<int>(i));
    }
    return true;
}

// Gives -1 when no slot is ready or the job already holds one; otherwise a requested slot that is
// not ready throws. A workerIndex of -1 takes the front of the list.
int WorkerPool::takeReadySlot(int jobId, int workerIndex) {
    if (ready_workers.empty()) {
        return -1;
    }
    if (job_workers.count(jobId) != 0) {
        return -1;
    }
    std::vector<int>::iterator it;
    if (workerIndex == -1) {
        it = ready_workers.begin();
    } else {
        it = std::find(ready_workers.begin(), ready_workers.end(), workerIndex);
        if (it == ready_workers.end()) {
            throw std::runtime_error("Attempted to assign job to worker that is not ready.");
        }
    }
    const int slot = *it;
    lastReadyPosition = static_cast<std::size_t>(it - ready_workers.begin());
    ready_workers.erase(it);
    job_workers[jobId] = slot;
    Worker& worker = workers[slot];
    worker.job_id = jobId;
    worker.status = Working;
    worker.return_code = 0;
    worker.error_text.clear();
    return slot;
}

// Undoes the latest takeReadySlot, whose list position is the only one remembered: from {2, 0, 1},
// taking slot 0 leaves {2, 1}, and it goes back to position 1.
void WorkerPool::rollBack(int slot) {
    Worker& worker = workers[slot];
    // Must come before job_id is overwritten, as that id is the key.
    job_workers.erase(worker.job_id);
    worker.job_id = -1;
    worker.status = Ready;
    worker.return_code = 0;
    worker.error_text.clear();
    const std::size_t pos = std::min(lastReadyPosition, ready_workers.size());
    ready_workers.insert(ready_workers.begin() + static_cast<std::ptrdiff_t>(pos), slot);
}

void WorkerPool::UpdateStatus() {
    ready_workers.clear();
    finished_workers.clear();
    failed_workers.clear();
    for (std::size_t i = 0; i < workers.size(); ++i) {
        Worker& worker = workers[i];
        worker.Poll();
        const int index = static_cast<int>(i);
        switch (worker.status) {
        case Ready:
            ready_workers.push_back(index);
            break;
        case Finished:
            finished_workers.push_back(index);
            break;
        case Failed:
            failed_workers.push_back(index);
            break;
        case Working:
            break;
        }
    }
}

void WorkerPool::WaitAll() {
    for (Worker& worker : workers) {
        if (worker.future.valid()) {
            worker.future.wait();
        }
    }
    // Waiting alone changes no status; the polls in here fetch the results.
    UpdateStatus();
}

// Goes by the stored status without polling, so a task that has just ended still throws until a
// poll has seen it.
void WorkerPool::ResetWorker(int workerIndex) {
    Worker& worker = workers.at(static_cast<std::size_t>(workerIndex));
    if (worker.status == Working) {
        throw std::runtime_error("Cannot reset a worker that is still working.");
    }
    const auto it = job_workers.find(worker.job_id);
    // Only this slot's own entry: a Ready slot's id -1 must not remove the
    // entry of another slot.
    if (it != job_workers.end() && it->second == workerIndex) {
        job_workers.erase(it);
    }
    RemoveFirst(finished_workers, workerIndex);
    RemoveFirst(failed_workers, workerIndex);
    // A Ready slot is listed already; going on would enter it twice.
    if (worker.status == Ready) {
        return;
    }
    ready_workers.push_back(workerIndex);
    worker.job_id = -1;
    worker.status = Ready;
    worker.return_code = 0;
    worker.error_text.clear();
}

}  // namespace Common
