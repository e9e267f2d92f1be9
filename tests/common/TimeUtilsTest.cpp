/*
 * Checks the thread-safe time conversions at the epoch and beyond their range, then the shape of
 * two timestamp texts. The UTC stamp is also parsed back and must lie between two clock readings
 * taken around it.
 */
#include "common/TimeUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <regex>
#include <stdexcept>

namespace {

TEST(TimeUtils, GmtimeOfEpochAndUnconvertibleTime) {
    const std::time_t epoch = 0;
    const std::tm tm = Common::ThreadSafeGmtime(&epoch);
    // Years count from 1900 and months from 0, so 70 and 0 mean January 1970.
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour + tm.tm_min + tm.tm_sec, 0);

    // The year of this time does not fit the int in tm, so the conversion has to fail.
    const std::time_t huge = std::numeric_limits<std::time_t>::max();
    EXPECT_THROW(Common::ThreadSafeGmtime(&huge), std::runtime_error);
    EXPECT_THROW(Common::ThreadSafeLocaltime(&huge), std::runtime_error);
}

TEST(TimeUtils, TimeStampFormats) {
    // The stamp's own clock: time() reads a coarser one, which may still be
    // in the second before for a few milliseconds after it turns.
    const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const std::time_t before = now();
    const std::string stamp = Common::GetUtcTimeStamp();
    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << stamp;
    // Zeroed first, because strptime need not set the fields that its format does not mention.
    std::tm parsed{};
    ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed), nullptr);
    // Reads the fields as UTC; mktime would shift them by the local time zone.
    const std::time_t stampTime = timegm(&parsed);
    EXPECT_GE(stampTime, before);
    EXPECT_LE(stampTime, now());

    EXPECT_TRUE(std::regex_match(Common::CurrentTimestamp(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")));
}

}  // namespace
