/*
 * Drives ThreadedLoop over a small counting container and over FASTQ records, and checks job
 * order, the limit on parallel jobs and the freeing of slots. The jobs record what they saw in
 * locals guarded by a mutex or held in atomics, and the tests read these once Run has returned.
 * Some tests also read the captured log, because the use of slots shows only there.
 */
#include "common/ThreadedLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/FastQIterable.h"
#include "tests/common/CapturedLog.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A vector with the container interface of the loop.
struct Numbers {
    std::vector<int> values;
    std::size_t next = 0;
    int current = 0;

    // Can be called again to restart. It loads the first element through Increment, so next then
    // stands one past the current element.
    Numbers& Begin() {
        next = 0;
        Increment();
        return *this;
    }
    // Since next runs one ahead, the end is reached only when it exceeds the size. With one value,
    // Begin leaves next at 1 and the loop goes on; the next Increment makes it 2 and ends it. An
    // empty vector is at its end right after Begin.
    bool AtEnd() const { return next > values.size(); }
    void Increment() {
        if (next < values.size()) {
            current = values[next];
        }
        ++next;
    }
};

Numbers Range(int n) {
    Numbers numbers;
    for (int i = 0; i < n; ++i) {
        numbers.values.push_back(i);
    }
    return numbers;
}

// Counts matches that do not overlap. An empty part would keep the search at the same position, so
// part must not be empty.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(part); pos != std::string::npos;
         pos = text.find(part, pos + part.size())) {
        ++n;
    }
    return n;
}

TEST(ThreadedLoop, OneSlotKeepsElementOrder) {
    quarro_test::CapturedLog log;
    Numbers numbers = Range(20);
    std::mutex mutex;
    std::vector<int> seen;
    const Common::ThreadedLoop<Numbers>::Job job = [&](int& value) {
        // Pauses of 0, 200 and 400 microseconds would mix up the order if two jobs overlapped.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (value % 3)));
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(value);
        return 0;
    };
    Common::ThreadedLoop<Numbers>(numbers, job, 1, 10).Run(true);
    EXPECT_EQ(seen, numbers.values);
    // The first of the 20 jobs takes the unused slot and the other 19 each wait for it to be
    // freed.
    EXPECT_EQ(Count(log.Text(), "Worker 0 is finished and can be re-used"), 19u);
}

TEST(ThreadedLoop, ManySlotsRunAtMostThatManyJobsAtOnce) {
    quarro_test::CapturedLog log;
    Numbers numbers = Range(40);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    const Common::ThreadedLoop<Numbers>::Job job = [&](int&) {
        const int now = ++running;
        int seen = most;
        // Raises most to now unless another job has already stored a higher value. A failed
        // exchange reloads seen, so the comparison is made afresh: with now 3 and seen 2, a stored
        // 4 ends the loop.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        ++done;
        return 0;
    };
    Common::ThreadedLoop<Numbers>(numbers, job, 4, 10).Run(true);
    EXPECT_EQ(done, 40);
    // Only an upper bound is checked, because the scheduler may run fewer than four jobs at once.
    EXPECT_LE(most, 4);
    // The first four jobs take slots 0 to 3 without waiting.
    const std::string text = log.Text();
    // Jobs are numbered from 0, so the log up to the first reuse must name job 3 but not job 4.
    const std::size_t firstReuse = text.find("is finished and can be re-used");
    ASSERT_NE(firstReuse, std::string::npos);
    EXPECT_THAT(text.substr(0, firstReuse), HasSubstr("Submitting job 3"));
    EXPECT_THAT(text.substr(0, firstReuse), Not(HasSubstr("Submitting job 4")));
}

TEST(ThreadedLoop, ThrowingJobFreesItsSlot) {
    Numbers numbers = Range(6);
    std::atomic<int> done{0};
    const Common::ThreadedLoop<Numbers>::Job job = [&](int& value) {
        // The values 0, 2 and 4 throw, while 1, 3 and 5 are counted. With a single slot, one that
        // stayed taken after an exception would stall the loop.
        if (value % 2 == 0) {
            throw std::runtime_error("job failed");
        }
        ++done;
        return 0;
    };
    Common::ThreadedLoop<Numbers>(numbers, job, 1, 10).Run(true);
    EXPECT_EQ(done, 3);
}

TEST(ThreadedLoop, EmptyContainerStartsNothing) {
    quarro_test::CapturedLog log;
    Numbers numbers;
    int calls = 0;
    const Common::ThreadedLoop<Numbers>::Job job = [&](int&) { return ++calls; };
    Common::ThreadedLoop<Numbers>(numbers, job, 2, 10).Run(true);
    EXPECT_EQ(calls, 0);
    EXPECT_THAT(log.Text(), HasSubstr("Submitted all jobs, now waiting for them to finish"));
    EXPECT_THAT(log.Text(), Not(HasSubstr("Submitting job")));
}

TEST(ThreadedLoop, RefusesFewerThanOneSlot) {
    Numbers numbers = Range(1);
    const Common::ThreadedLoop<Numbers>::Job job = [](int&) { return 0; };
    for (const int slots : {0, -3}) {
        // The constructor itself throws; Run is not needed to find the bad number.
        EXPECT_THROW(Common::ThreadedLoop<Numbers>(numbers, job, slots, 10), std::runtime_error);
    }
}

TEST(ThreadedLoop, EveryJobWorksOnItsOwnCopyOfARecord) {
    std::string text;
    for (int i = 0; i < 50; ++i) {
        text += "@read" + std::to_string(i) + "\nACGT\n+\n!!!!\n";
    }
    std::istringstream stream(text);
    // The records are read through a pointer, so the stream must outlive the loop.
    Common::FastQIterable records(&stream);
    std::mutex mutex;
    std::vector<std::string> ids;
    const Common::ThreadedLoop<Common::FastQIterable>::Job job = [&](Common::FastQRecord& record) {
        // Gives the loop time to move on to later records while this job still holds its own.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(record.GetReadId());
        // A result other than zero does not stop the loop: all 50 records are still processed.
        return 1;
    };
    Common::ThreadedLoop<Common::FastQIterable>(records, job, 3, 10).Run(true);
    // Three slots finish in no fixed order, and unique finds only neighbouring duplicates, so the
    // ids are sorted first. A record shared between jobs would show up as a repeated id.
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace
