// The helpers the basecalling programs share: the caller-time record and
// the choice between calling on the CPU and through a service.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "apps/basecall_common/RunTiming.h"
#include "apps/basecall_common/StartUpSteps.h"

namespace {

TEST(CallerTimeRecordTest, MillisecondsAndRate) {
    struct Case {
        std::int64_t startNs;
        std::int64_t endNs;
        std::uint64_t samples;
        std::string expected;
    };
    const Case cases[] = {
        {0, 2'000'000'000, 8000, "Caller time: 2000 ms, Samples called: 8000, samples/s: 4000"},
        // Milliseconds are counted on the clock's own millisecond marks.
        {999'999, 1'000'000, 10, "Caller time: 1 ms, Samples called: 10, samples/s: 10000"},
        // Under a millisecond there is no rate to divide out.
        {1'000'000, 1'900'000, 500, "Caller time: 0 ms, Samples called: 500, samples/s: 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Quarro::CallerTimeRecord(c.startNs, c.endNs, c.samples), c.expected);
    }
}

TEST(ChooseCallerModeTest, PortSelectsServiceAndDeviceIsRefused) {
    AsyncCaller::BasecallParams params;
    bool service = true;
    Quarro::ChooseCallerMode(params, service);
    EXPECT_TRUE(params.cpu_mode);
    EXPECT_FALSE(params.gpu_mode);
    EXPECT_FALSE(service);

    params.port = "5555";
    Quarro::ChooseCallerMode(params, service);
    EXPECT_FALSE(params.cpu_mode);
    EXPECT_TRUE(service);

    params.device = "cuda:0";
    EXPECT_THROW(Quarro::ChooseCallerMode(params, service), std::runtime_error);
}

}  // namespace
