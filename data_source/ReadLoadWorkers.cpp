/*
 * Threads take jobs from one shared queue; the mutex guards it and the stop flag, while jobs run
 * unlocked so they can overlap.
 */
#include "data_source/ReadLoadWorkers.h"

#include <utility>

namespace DataSource {

ReadLoadWorkers::ReadLoadWorkers(std::size_t count) {
    threads.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            threads.emplace_back(&ReadLoadWorkers::run, this);
        }
    } catch (...) {
        // Threads already started must be joined before the members go.
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
        throw;
    }
}

ReadLoadWorkers::~ReadLoadWorkers() {
    // Declared outside the lock's scope, so unrun jobs are destroyed after the joins and without
    // the mutex held.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so a worker between its test and its sleep cannot miss the wake-up.
        stopping = true;
        dropped.swap(jobs);
    }
    wake.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
}

void ReadLoadWorkers::Submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
}

void ReadLoadWorkers::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            // Tested before the queue is touched, so a stop wins over waiting jobs.
            if (stopping) {
                break;
            }
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job();
    }
}

}  // namespace DataSource
