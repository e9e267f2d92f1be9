#pragma once
// Start-up steps the basecalling programs share: the answer to what start-up
// throws, to option errors, and the choice of where reads are called.

#include <cstdint>
#include <functional>
#include <optional>

#include "apps/basecaller/BasecallParams.h"
#include "common/Parameters.h"

namespace Quarro {

// Runs a program's start-up; what it throws is shown on standard error and
// ends the program with -1. An exit code ends the program, none goes on.
std::optional<int> GuardedStartUp(const std::function<std::optional<int>()>& startUp);

// After a parse that found anything to report: the usage on standard
// output and the errors on standard error, and -1 when there are errors.
std::optional<int> AnswerOptionErrors(const Common::Parameters& params, std::uint32_t status);

// Reads are called on the CPU, or by a service when a port is given; this
// build has no GPU mode, so a device is refused.
void ChooseCallerMode(AsyncCaller::BasecallParams& params, bool& serviceMode);

}  // namespace Quarro
