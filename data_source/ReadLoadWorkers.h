#pragma once
// A few threads that load input reads for the loader thread of a data
// handler. Jobs run in any order on any of the threads; the loader keeps
// their futures in read order, so reads still reach the pipeline in the
// order of their files. Jobs still queued when the pool goes are dropped
// (their futures report a broken promise); running ones are waited for.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace DataSource {

class ReadLoadWorkers {
public:
    explicit ReadLoadWorkers(std::size_t threads);
    ~ReadLoadWorkers();
    ReadLoadWorkers(const ReadLoadWorkers&) = delete;
    ReadLoadWorkers& operator=(const ReadLoadWorkers&) = delete;

    // Queues a job; it must not throw (a packaged task stores its exception).
    void Submit(std::function<void()> job);

    std::size_t Size() const { return threads.size(); }

private:
    void run();

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace DataSource
