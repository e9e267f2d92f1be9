/*
 * Drives a pool from outside: the tests hand out jobs, then read its public slot records and its
 * lists of ready, finished and failed slots. Where a slot has to stay busy, the job waits on a
 * gate that the test opens; other jobs end by themselves and WaitAll settles their slots. A
 * finished or failed slot stays out of the ready list until ResetWorker puts it back, so the order
 * of resets decides the order of later hand-outs.
 */
#include "common/WorkerPool.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using Common::WorkerPool;

namespace {

// Jobs that keep running until the test opens the gate.
class Gate {
public:
    // The future comes from promise_, so promise_ must stay declared before opened_: members are
    // built in declaration order.
    Gate() : opened_(promise_.get_future().share()) {}
    ~Gate() { Open(); }
    void Open() {
        // The test may open the gate and the destructor opens it again; a second set_value would
        // throw.
        if (!isOpen_) {
            isOpen_ = true;
            promise_.set_value();
        }
    }
    std::function<int()> Job(int result) {
        // Each job takes its own copy of the shared future, so many jobs can wait on one gate
        // without pointing to the Gate.
        auto opened = opened_;
        return [opened, result] {
            opened.wait();
            return result;
        };
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_;
    bool isOpen_ = false;
};

// Gives an empty text when nothing is thrown; exceptions other than runtime_error pass through to
// the test.
std::string ErrorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(WorkerPool, HandsOutSlotsInOrderAndRefuses) {
    WorkerPool pool;
    Gate gate;  // destroyed first, so the pool's destructor finds its jobs ended
    ASSERT_TRUE(pool.Resize(3));
    EXPECT_EQ(pool.AssignJob(gate.Job(0), 10, -1), 0);
    EXPECT_EQ(pool.AssignJob(gate.Job(0), 11, -1), 1);
    EXPECT_EQ(pool.AssignJob(gate.Job(0), 12), 2);
    EXPECT_EQ(pool.AssignJob(gate.Job(0), 13, -1), -1);  // none ready
    EXPECT_EQ(pool.workers[1].status, WorkerPool::Working);
    EXPECT_EQ(pool.workers[1].job_id, 11);
    EXPECT_FALSE(pool.Resize(1));
    gate.Open();
    pool.WaitAll();
    // The jobs may end in any order once the gate opens, but the list is expected in slot order.
    EXPECT_EQ(pool.finished_workers, (std::vector<int>{0, 1, 2}));
}

TEST(WorkerPool, RefusesTakenJobIdAndBusyNamedSlot) {
    WorkerPool pool(3);
    Gate gate;
    EXPECT_EQ(pool.AssignJob(gate.Job(0), 5, 1), 1);
    EXPECT_EQ(pool.AssignJob(gate.Job(0), 5, -1), -1);  // id still handed out
    EXPECT_EQ(ErrorText([&] { pool.AssignJob(gate.Job(0), 6, 1); }),
              "Attempted to assign job to worker that is not ready.");
    EXPECT_EQ(pool.ready_workers, (std::vector<int>{0, 2}));
    EXPECT_EQ(pool.job_workers.size(), 1u);
}

TEST(WorkerPool, FinishesFailsAndResets) {
    WorkerPool pool(2);
    ASSERT_EQ(pool.AssignJob([] { return 7; }, 1, -1), 0);
    // The return type is spelled out because a body that only throws would be deduced as void.
    ASSERT_EQ(pool.AssignJob([]() -> int { throw std::runtime_error("job broke"); }, 2, -1), 1);
    pool.WaitAll();
    EXPECT_EQ(pool.workers[0].status, WorkerPool::Finished);
    EXPECT_EQ(pool.workers[0].return_code, 7);
    EXPECT_EQ(pool.workers[1].status, WorkerPool::Failed);
    EXPECT_EQ(pool.workers[1].error_text, "job broke");
    EXPECT_EQ(pool.finished_workers, std::vector<int>{0});
    EXPECT_EQ(pool.failed_workers, std::vector<int>{1});
    EXPECT_TRUE(pool.ready_workers.empty());

    pool.ClearJobs();  // the future is collected: the slot stays Finished
    EXPECT_EQ(pool.workers[0].status, WorkerPool::Finished);
    EXPECT_EQ(pool.workers[0].return_code, 7);
    // No job is running, yet slots that were not reset still block a resize.
    EXPECT_FALSE(pool.Resize(4));

    pool.ResetWorker(1);
    pool.ResetWorker(0);
    EXPECT_EQ(pool.ready_workers, (std::vector<int>{1, 0}));  // longest waiting first
    EXPECT_TRUE(pool.finished_workers.empty());
    EXPECT_TRUE(pool.failed_workers.empty());
    EXPECT_EQ(pool.workers[0].job_id, -1);
    EXPECT_EQ(pool.AssignJob([] { return 1; }, 1, -1), 1);  // job id 1 is free again
    pool.WaitAll();
    pool.ResetWorker(1);
    EXPECT_TRUE(pool.Resize(4));
    EXPECT_EQ(pool.ready_workers, (std::vector<int>{0, 1, 2, 3}));
}

TEST(WorkerPool, ResetOfWorkingSlotThrows) {
    WorkerPool pool(1);
    Gate gate;
    pool.AssignJob(gate.Job(3), 1, 0);
    EXPECT_EQ(ErrorText([&] { pool.ResetWorker(0); }), "Cannot reset a worker that is still working.");
    pool.UpdateStatus();
    EXPECT_EQ(pool.workers[0].status, WorkerPool::Working);
    EXPECT_TRUE(pool.ready_workers.empty() && pool.finished_workers.empty());
}

struct Counter {
    int value = 41;
    int Run() { return ++value; }
};

TEST(WorkerPool, MemberFunctionAndArgumentForms) {
    WorkerPool pool(2);
    auto counter = std::make_shared<Counter>();
    EXPECT_EQ(pool.AssignJob(counter, &Counter::Run, 0, 1), 1);
    // No slot is named, so 40 and "ab" go to the lambda: 40 + 2 = 42.
    EXPECT_EQ(pool.AssignJob([](int a, const std::string& b) { return a + static_cast<int>(b.size()); }, 1,
                             40, std::string("ab")),
              0);
    pool.WaitAll();
    EXPECT_EQ(pool.workers[1].return_code, 42);
    EXPECT_EQ(pool.workers[0].return_code, 42);
}

// A job whose copy fails, as starting the task copies it: the hand-out must
// leave the pool as it was.
struct UncopyableJob {
    UncopyableJob() = default;
    UncopyableJob(const UncopyableJob&) { throw std::runtime_error("cannot start"); }
    int operator()() const { return 0; }
};

TEST(WorkerPool, JobThatFailsToStartRollsTheSlotBack) {
    WorkerPool pool(3);
    UncopyableJob job;
    EXPECT_EQ(ErrorText([&] { pool.AssignJob(job, 9, 1); }), "cannot start");
    // Slot 1 was taken from the middle and must return between 0 and 2, not to the end.
    EXPECT_EQ(pool.ready_workers, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pool.workers[1].status, WorkerPool::Ready);
    EXPECT_EQ(pool.workers[1].job_id, -1);
    EXPECT_TRUE(pool.job_workers.empty());
    EXPECT_EQ(pool.AssignJob([] { return 0; }, 9, 1), 1);
}

}  // namespace
