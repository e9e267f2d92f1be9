#pragma once
// Time conversions that are safe to call from any thread.

#include <cstdint>
#include <ctime>
#include <string>

namespace Common {

// gmtime / localtime under one process-wide mutex, the record copied out
// before the mutex is released. Throw when the time cannot be converted.
std::tm ThreadSafeGmtime(const std::time_t* time);
std::tm ThreadSafeLocaltime(const std::time_t* time);

// Local time now as "YYYY-MM-DD HH:MM:SS.mmm".
std::string CurrentTimestamp();

// UTC now at whole seconds as "YYYY-MM-DDTHH:MM:SSZ"; throws "could not
// convert calendar time to UTC time" when the conversion fails.
std::string GetUtcTimeStamp();

// The monotonic clock in whole milliseconds.
std::int64_t GetSteadyTimeMs();

}  // namespace Common
