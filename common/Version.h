#pragma once

namespace Common {

// The suite's version, shown by every program's "--version".
inline constexpr const char* kVersion = "0.1.0";

} // namespace Common
