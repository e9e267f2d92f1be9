// The basecaller's classes log through the channel loggers; the tests keep
// that off the console.

#include <gtest/gtest.h>

#include "common/logger/LoggerGroup.h"

namespace {

class QuietLogging : public ::testing::Environment {
public:
    void SetUp() override { Common::logging::disableLogging(); }
};

const auto* const kQuietLogging = ::testing::AddGlobalTestEnvironment(new QuietLogging);

}  // namespace
