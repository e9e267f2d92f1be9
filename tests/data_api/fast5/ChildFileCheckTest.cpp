// Reading input in a child process: a crash, an abnormal exit or a hang of
// the child is reported, the parent goes on; ordinary errors are not faults.

#include "data_api/fast5/ChildFileCheck.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "data_api/TestFiles.h"

namespace {

using DataAPI::Fast5::CheckFileInChildProcess;
using DataAPI::Fast5::RunInChildProcess;

TEST(ChildFileCheckTest, FaultsOfTheChildAreReportedAndOrdinaryEndsAreNot) {
    struct Case {
        const char* name;
        std::function<void()> work;
        const char* fault;  // nullptr: no fault
    };
    const Case cases[] = {
        {"returns", [] {}, nullptr},
        {"throws", [] { throw std::runtime_error("bad file"); }, nullptr},
        // Under a sanitizer a segmentation fault becomes a report and exit 1.
        {"crashes", [] { raise(SIGSEGV); }, ""},
        {"aborts", [] { abort(); }, "signal 6"},
        {"exits", [] { _exit(3); }, "exit status 3"},
        {"hangs", [] { pause(); }, "did not finish within 1 s"},
    };
    for (const Case& c : cases) {
        const auto fault = RunInChildProcess(c.work, 1);
        if (c.fault == nullptr) {
            EXPECT_FALSE(fault) << c.name << ": " << *fault;
        } else {
            ASSERT_TRUE(fault) << c.name;
            EXPECT_NE(fault->find(c.fault), std::string::npos) << c.name << ": " << *fault;
        }
    }
}

TEST(ChildFileCheckTest, AStoppedCheckKillsItsChildInsteadOfWaitingOutTheTimeOut) {
    // A hanging child with a time-out far beyond the stop: only the stop can
    // end it with this answer.
    std::atomic<bool> wanted{true};
    std::thread stopper([&wanted] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wanted = false;
    });
    const auto fault = RunInChildProcess([] { pause(); }, 60, &wanted);
    stopper.join();
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->find("stopped"), std::string::npos) << *fault;

    // A check that stays wanted ends as it would without the flag.
    wanted = true;
    EXPECT_FALSE(RunInChildProcess([] {}, 60, &wanted));
    const auto crashed = RunInChildProcess([] { abort(); }, 60, &wanted);
    ASSERT_TRUE(crashed);
    EXPECT_NE(crashed->find("signal 6"), std::string::npos) << *crashed;
}

TEST(ChildFileCheckTest, GoodMissingAndGarbageFilesAreNoFaults) {
    DataApiTest::TempDir dir;
    const std::string garbage = dir.File("garbage.fast5");
    DataApiTest::WriteFileBytes(garbage, "\x89HDF\r\n\x1a\n not really");
    for (const std::string& file :
         {DataApiTest::FixturePath("fast5/multi_read.fast5"),
          DataApiTest::FixturePath("fast5/single_read.fast5"),
          DataApiTest::FixturePath("fast5/multi_read_bad.fast5"), dir.File("missing.fast5"), garbage}) {
        const auto fault = CheckFileInChildProcess(file);
        EXPECT_FALSE(fault) << file << ": " << *fault;
    }
}

}  // namespace
