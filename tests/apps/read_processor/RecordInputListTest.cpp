/*
 * Checks the bounded list that passes records between threads: a push into a full list waits until
 * a take frees room, takes return the oldest record first, and closing the list ends a waiting
 * push with false while the held records stay.
 */
#include "apps/read_processor/RecordInputList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

Common::FastQRecord Record(int i) { return {"@r" + std::to_string(i), "ACGT", "!!!!"}; }

TEST(RecordInputList, PushWaitsWhileFullAndRecordsComeOldestFirst) {
    Quarro::RecordInputList list(2);
    ASSERT_TRUE(list.Push(Record(0)));
    ASSERT_TRUE(list.Push(Record(1)));
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        EXPECT_TRUE(list.Push(Record(2)));
        pushed = true;
    });
    // The pause gives the producer time to reach the full list. Without it, pushed could still be
    // false merely because the thread had not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(pushed) << "a full list took a third record";
    EXPECT_EQ(list.TryTake()->header, "@r0");
    producer.join();
    EXPECT_EQ(list.Size(), 2u);
    EXPECT_EQ(list.TryTake()->header, "@r1");
    EXPECT_EQ(list.TryTake()->header, "@r2");
    EXPECT_FALSE(list.TryTake().has_value());
}

TEST(RecordInputList, CloseWakesAWaitingPushAndRefusesFurtherOnes) {
    Quarro::RecordInputList list(1);
    ASSERT_TRUE(list.Push(Record(0)));
    std::thread producer([&] { EXPECT_FALSE(list.Push(Record(1))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    list.Close();
    producer.join();
    EXPECT_FALSE(list.Push(Record(2)));
    EXPECT_EQ(list.TryTake()->header, "@r0") << "held records stay takeable";
}

}  // namespace
