/*
 * Checks small DataAPI helpers that need no file: the text for a status code, when a summary
 * counts as set, and how a requested sample window is cut to a read. ClipSampleRange changes its
 * start and count arguments in place, so the test hands it copies and compares those afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "data_api/ReadData.h"
#include "data_api/ReturnStatus.h"
#include "data_api/SummaryData.h"

namespace {

using DataAPI::ClipSampleRange;

TEST(ReturnStatusText, KnownCodesAndFallback) {
    EXPECT_EQ(DataAPI::ReturnStatusText(0), "Workflow status unknown");
    EXPECT_EQ(DataAPI::ReturnStatusText(1), "Workflow Successful");
    EXPECT_EQ(DataAPI::ReturnStatusText(5), "Basecall could not be performed");
    EXPECT_EQ(DataAPI::ReturnStatusText(8), "Could not classfy the barcode");
    EXPECT_EQ(DataAPI::ReturnStatusText(9), "Unknown error");
    EXPECT_EQ(DataAPI::ReturnStatusText(-1), "Unknown error");
    EXPECT_EQ(DataAPI::ReturnStatusText(std::numeric_limits<int>::min()), "Unknown error");
}

TEST(SummaryData, SetOnceStatusOrGroupsPresent) {
    DataAPI::SummaryData summary;
    EXPECT_FALSE(summary.IsSet());
    // Indexing alone inserts an empty group, and its presence is enough for IsSet() without any
    // status.
    summary.groups["basecall_1d"];
    EXPECT_TRUE(summary.IsSet());
    DataAPI::SummaryData status_only;
    status_only.status = 1;
    EXPECT_TRUE(status_only.IsSet());
}

TEST(ClipSampleRange, ClipsToTheRead) {
    struct Case {
        uint32_t duration, start, count, want_start, want_count;
    };
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    // A count of 0 asks for the rest of the read, so {100, 99, 0} gives 1 sample; {100, 90, 20} is
    // cut to 100 - 90 = 10. A duration of 0 leaves the window as it was.
    const Case cases[] = {
        {100, 0, 0, 0, 100},
        {100, 90, 20, 90, 10},
        {100, 99, 0, 99, 1},
        {100, 100, 5, 100, 0},
        {100, 10, 5, 10, 5},
        {0, 7, 3, 7, 3},
        // start + count would wrap in 32 bits.
        {100, 50, max, 50, 50},
        {100, max, max, 100, 0},
    };
    for (const Case& c : cases) {
        uint32_t start = c.start;
        uint32_t count = c.count;
        ClipSampleRange(c.duration, start, count);
        EXPECT_EQ(start, c.want_start) << c.duration << " " << c.start << " " << c.count;
        EXPECT_EQ(count, c.want_count) << c.duration << " " << c.start << " " << c.count;
    }
}

}  // namespace
