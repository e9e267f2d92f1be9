// The failure latch: the first failure wins, its text is handed on once or
// every time as asked, and a reset starts afresh.

#include "common/FailureLatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Common::FailureLatch;

// Only std::runtime_error is turned into text; another exception type escapes and fails the test.
// The fallback text tells "did not throw" apart from an exception with an empty message.
std::string ThrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(FailureLatchTest, TheFirstFailureIsKept) {
    FailureLatch latch;
    EXPECT_FALSE(latch.Failed());
    EXPECT_EQ(latch.Text(), "");
    latch.Store("first");
    latch.Store("second, caused by the first");
    EXPECT_TRUE(latch.Failed());
    EXPECT_EQ(latch.Text(), "first");

    // Of many threads failing at once exactly one text is kept, whole.
    FailureLatch shared;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // latch is shared by reference, which holds because the threads are joined before it is
        // read or destroyed.
        threads.emplace_back([&shared, i] { shared.Store("worker " + std::to_string(i)); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Which thread wins is left open, so only the start of the text is compared.
    EXPECT_EQ(shared.Text().rfind("worker ", 0), 0u) << shared.Text();
}

TEST(FailureLatchTest, HandedOnOnceOrEveryTime) {
    FailureLatch latch;
    EXPECT_NO_THROW(latch.RethrowOnce());
    EXPECT_NO_THROW(latch.ThrowIfFailed());
    EXPECT_EQ(latch.Take(), "");
    EXPECT_FALSE(latch.Pending());

    latch.Store("broken");
    EXPECT_TRUE(latch.Pending());
    EXPECT_EQ(ThrownText([&] { latch.RethrowOnce(); }), "broken");
    EXPECT_FALSE(latch.Pending());
    EXPECT_NO_THROW(latch.RethrowOnce());
    EXPECT_EQ(latch.Take(), "");
    // Still failed, and the text still there for those who ask every time.
    EXPECT_TRUE(latch.Failed());
    EXPECT_EQ(ThrownText([&] { latch.ThrowIfFailed(); }), "broken");
    EXPECT_EQ(ThrownText([&] { latch.ThrowIfFailed(); }), "broken");

    // Take() uses up the same single hand-on as RethrowOnce(), so nothing is left to throw.
    FailureLatch taken;
    taken.Store("once");
    EXPECT_EQ(taken.Take(), "once");
    EXPECT_NO_THROW(taken.RethrowOnce());
}

TEST(FailureLatchTest, StoreCurrentNamesTheExceptionBeingHandled) {
    FailureLatch known;
    try {
        // std::out_of_range is not a std::runtime_error, so this shows that the prefix and what()
        // are joined for other standard exceptions too.
        throw std::out_of_range("index 7");
    } catch (...) {
        known.StoreCurrent("Exception thrown in X worker thread: ", "Unknown exception thrown in X.");
    }
    EXPECT_EQ(known.Text(), "Exception thrown in X worker thread: index 7");

    FailureLatch unknown;
    try {
        // An int carries no message, so the second text is stored alone, without the prefix.
        throw 42;
    } catch (...) {
        unknown.StoreCurrent("Exception thrown in X worker thread: ", "Unknown exception thrown in X.");
    }
    EXPECT_EQ(unknown.Text(), "Unknown exception thrown in X.");
}

TEST(FailureLatchTest, ResetStartsAfresh) {
    FailureLatch latch;
    latch.Store("old");
    // The single hand-on is spent before the reset; the later throw of "new" shows that Reset()
    // makes it available again.
    EXPECT_THROW(latch.RethrowOnce(), std::runtime_error);
    latch.Reset();
    EXPECT_FALSE(latch.Failed());
    EXPECT_EQ(latch.Text(), "");
    latch.Store("new");
    EXPECT_EQ(ThrownText([&] { latch.RethrowOnce(); }), "new");
}

}  // namespace
