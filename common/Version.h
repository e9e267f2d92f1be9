#pragma once
// The suite's version text, shown by every program in its version banner
// and its start-up record.

#include <string>

namespace Quarro {

// A release number, "+" and a short revision identifier.
std::string GetVersionString();

}  // namespace Quarro
