#pragma once
// Stand-ins for the parts around a parallel caller: a data handler with a
// fixed set of reads that records what comes back, read callers that refuse
// reads and complete them after varying delays on a thread of their own, and
// a pipeline stage that passes reads through in a different order.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/DataHandler.h"
#include "pipeline/PipelineNode.h"
#include "pipeline/ReadCaller.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/SharedReadList.h"
#include "pipeline/ThreadCount.h"

namespace quarro_test {

// Reads of the fake handler carry their tag in the read id, and a signal of
// `samples` samples so a lost signal can be seen.
struct FakeRead {
    std::uint64_t tag = 0;
    std::int32_t priority = 0;
    std::uint64_t samples = 100;
};

class FakeDataHandler : public AsyncCaller::DataHandler {
public:
    explicit FakeDataHandler(std::vector<FakeRead> reads, std::int32_t dim = AsyncCaller::SINGLE_READ)
        : AsyncCaller::DataHandler(dim) {
        for (const auto& read : reads) {
            waiting_[read.priority].push_back(read);
        }
    }

    bool IsActive() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return !waiting_[0].empty() || !waiting_[1].empty() || keep_active_;
    }

    bool GetRead(std::int32_t priority, AsyncCaller::ReadHolder& read) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& queue = waiting_[priority];
        if (queue.empty()) {
            return false;
        }
        const FakeRead next = queue.front();
        queue.pop_front();
        auto& single = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
        single.info.read_id = std::to_string(next.tag);
        single.info.read_tag = next.tag;
        single.info.priority = next.priority;
        single.info.template_length = next.samples;
        single.info.duration = next.samples;
        single.model_stride = 5;
        std::vector<std::int16_t> signal(next.samples, 7);
        single.SetRawData(signal, 0, true, 1.0f);
        handed_out_.push_back(next.tag);
        return true;
    }

    void PassCalledRead(AsyncCaller::ReadHolder& read, int worker) override {
        auto& single = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
        std::lock_guard<std::mutex> lock(mutex_);
        ++returned_[single.info.read_tag];
        workers_.push_back(worker);
        if (!single.sequence.empty()) {
            called_.push_back(single.info.read_tag);
        }
    }

    void SetKeepActive(bool active) {
        std::lock_guard<std::mutex> lock(mutex_);
        keep_active_ = active;
    }

    std::map<std::uint64_t, int> Returned() {
        std::lock_guard<std::mutex> lock(mutex_);
        return returned_;
    }
    std::vector<std::uint64_t> Called() {
        std::lock_guard<std::mutex> lock(mutex_);
        return called_;
    }
    std::vector<std::uint64_t> HandedOut() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handed_out_;
    }
    std::vector<int> Workers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return workers_;
    }

private:
    std::mutex mutex_;
    std::deque<FakeRead> waiting_[2];
    bool keep_active_ = false;
    std::vector<std::uint64_t> handed_out_;
    std::map<std::uint64_t, int> returned_;
    std::vector<std::uint64_t> called_;
    std::vector<int> workers_;
};

struct FakeCallerOptions {
    std::int32_t dimension = AsyncCaller::SINGLE_READ;
    std::size_t capacity = 8;        // reads held at once; a full caller refuses
    int refuse_every = 0;            // refuse every n-th offer as well (0: never)
    int refuse_first = 0;            // refuse the first n offers as well
    int max_delay_us = 2000;         // completion delay, 0 .. max
    std::uint64_t min_samples = 20;  // shorter reads come back uncalled at once
    unsigned seed = 1;
    std::string fail_text;  // AddRead throws this after fail_after offers,
                            // or a non-standard exception when empty
    int fail_after = -1;
};

// A read caller whose worker thread "calls" a read by giving it a sequence
// once its delay has passed. It also checks the offering side's contract:
// a refused read keeps its signal and is the next read of its priority
// offered.
class FakeCaller : public AsyncCaller::ReadCaller {
public:
    explicit FakeCaller(FakeCallerOptions options = {})
        : AsyncCaller::ReadCaller(options.dimension), options_(options), random_(options.seed) {
        thread_ = std::thread([this] { Work(); });
    }
    ~FakeCaller() override {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool IsRunning(std::size_t, std::int32_t) override { return running_; }

    bool AddRead(AsyncCaller::ReadHolder& read) override {
        auto& single = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
        std::lock_guard<std::mutex> lock(mutex_);
        ++offers_;
        if (options_.fail_after >= 0 && offers_ > options_.fail_after) {
            if (options_.fail_text.empty()) {
                throw 42;
            }
            throw std::runtime_error(options_.fail_text);
        }
        const std::int32_t priority = single.info.priority;
        priorities_offered_.push_back(priority);
        if (single.raw.size() != single.info.template_length) {
            ++violations_;  // a refused read lost its signal
        }
        if (refused_[priority] && *refused_[priority] != single.info.read_tag) {
            ++violations_;  // a new read was taken while a refused one was held
        }
        if (!running_) {
            ++violations_;
            return false;
        }
        const bool refuse = working_.size() >= options_.capacity || offers_ <= options_.refuse_first ||
                            (options_.refuse_every > 0 && offers_ % options_.refuse_every == 0);
        if (refuse) {
            refused_[priority] = single.info.read_tag;
            ++refusals_;
            return false;
        }
        refused_[priority].reset();
        auto held = std::make_unique<AsyncCaller::ReadHolder1D>(std::move(single));
        if (held->info.template_length < options_.min_samples) {
            held->ClearRawData();
            completed_[priority].push_back(std::move(held));
            return true;
        }
        const int delay = options_.max_delay_us > 0
                              ? std::uniform_int_distribution<int>(0, options_.max_delay_us)(random_)
                              : 0;
        working_.push_back(
            {std::chrono::steady_clock::now() + std::chrono::microseconds(delay), std::move(held)});
        return true;
    }

    std::size_t NumCompletedReads(std::int32_t priority) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return completed_[priority].size();
    }

    void GetCompletedReads(AsyncCaller::ReadList& out, std::int32_t priority) override {
        std::lock_guard<std::mutex> lock(mutex_);
        out.splice(out.end(), completed_[priority]);
    }

    bool IsBusy() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return !working_.empty();
    }

    void Finish() override {
        running_ = false;
        ++finish_calls_;
        while (IsBusy()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int Violations() {
        std::lock_guard<std::mutex> lock(mutex_);
        return violations_;
    }
    int Refusals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return refusals_;
    }
    std::vector<std::int32_t> PrioritiesOffered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return priorities_offered_;
    }
    int FinishCalls() const { return finish_calls_; }

private:
    struct Working {
        std::chrono::steady_clock::time_point due;
        std::unique_ptr<AsyncCaller::ReadHolder1D> read;
    };

    void Work() {
        while (!stop_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const auto now = std::chrono::steady_clock::now();
                for (auto it = working_.begin(); it != working_.end();) {
                    if (it->due <= now) {
                        it->read->sequence = "ACGT";
                        it->read->qstring = "++++";
                        it->read->ClearRawData();
                        const std::int32_t priority = it->read->info.priority;
                        completed_[priority].push_back(std::move(it->read));
                        it = working_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    FakeCallerOptions options_;
    std::mt19937 random_;
    std::mutex mutex_;
    std::vector<Working> working_;
    AsyncCaller::ReadList completed_[2];
    std::optional<std::uint64_t> refused_[2];
    std::vector<std::int32_t> priorities_offered_;
    int offers_ = 0;
    int refusals_ = 0;
    int violations_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<bool> stop_{false};
    std::atomic<int> finish_calls_{0};
    std::thread thread_;
};

// Moves reads from its input to its output on two threads, a few at a time
// and in reverse order, after a short random pause. Busy is marked under the
// input list's lock before reads leave it, so the completion wait never
// misses a read that is inside the stage.
class PassThroughStage : public BasecallPipeline::PipelineNode {
public:
    PassThroughStage() = default;
    ~PassThroughStage() override {
        stop_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    void Start(std::shared_ptr<BasecallPipeline::SharedReadList> input_list,
               std::shared_ptr<BasecallPipeline::SharedReadList> output_list) override {
        input = std::move(input_list);
        output = std::move(output_list);
        for (unsigned i = 0; i < 2; ++i) {
            threads_.emplace_back([this, i] { Work(i + 1); });
        }
    }

    std::string GetName() const override { return "PassThroughStage"; }

    void WaitForCompletion() override {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(input->mutex);
                if (input->reads.empty() && busy_ == 0) {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void ThrowIfFailed() override {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        if (!failure_.empty()) {
            throw std::runtime_error(failure_);
        }
    }
    // From now on the stage reports this failure when asked.
    void Fail(const std::string& text) {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        failure_ = text;
    }

    std::size_t Passed() const { return passed_; }
    // A closed stage takes no reads from its input.
    void SetOpen(bool open) { open_ = open; }
    std::size_t Waiting() {
        std::lock_guard<std::mutex> lock(input->mutex);
        return input->reads.size();
    }

private:
    void Work(unsigned seed) {
        std::mt19937 random(seed);
        while (!stop_) {
            AsyncCaller::ReadList batch;
            {
                std::lock_guard<std::mutex> lock(input->mutex);
                if (open_ && !input->reads.empty()) {
                    ++busy_;
                    const std::size_t take = std::min<std::size_t>(input->reads.size(), 5);
                    auto end = input->reads.begin();
                    std::advance(end, take);
                    batch.splice(batch.end(), input->reads, input->reads.begin(), end);
                }
            }
            if (batch.empty()) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(random)));
            batch.reverse();
            passed_ += batch.size();
            {
                std::lock_guard<std::mutex> lock(output->mutex);
                output->reads.splice(output->reads.end(), batch);
                --busy_;
            }
        }
    }

    std::mutex failure_mutex_;
    std::string failure_;
    std::atomic<int> busy_{0};
    std::atomic<bool> open_{true};
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> passed_{0};
    std::vector<std::thread> threads_;
};

}  // namespace quarro_test
