/*
 * Turns clock readings into calendar records and printable timestamps. The two conversion
 * functions take the same mutex, since either C call may overwrite the record the other has just
 * returned, and CurrentTimestamp goes through the local one. GetUtcTimeStamp fills a record of its
 * own and so needs no lock.
 */
#include "common/TimeUtils.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "common/Utilities.h"

namespace Common {

namespace {

// gmtime and localtime share one static record in the C library.
std::mutex& TimeMutex() {
    // Built on first use, so a conversion during static initialisation already finds it
    // constructed.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::tm ThreadSafeGmtime(const std::time_t* time) {
    std::lock_guard<std::mutex> lock(TimeMutex());
    const std::tm* result = std::gmtime(time);
    if (result == nullptr) {
        throw std::runtime_error("could not convert calendar time to UTC time");
    }
    // The record is copied before the lock is released; handing out the pointer would let another
    // thread change what it points to.
    return *result;
}

std::tm ThreadSafeLocaltime(const std::time_t* time) {
    std::lock_guard<std::mutex> lock(TimeMutex());
    const std::tm* result = std::localtime(time);
    if (result == nullptr) {
        throw std::runtime_error("could not convert calendar time to local time");
    }
    return *result;
}

std::string CurrentTimestamp() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
    const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
    // The part below one second, cut rather than rounded: 1234567890 ns gives second 1 and 234 ms.
    const auto milliseconds = static_cast<unsigned>((nanoseconds % 1000000000) / 1000000);
    const std::tm local = ThreadSafeLocaltime(&seconds);
    return StringFormat("%04u-%02u-%02u %02u:%02u:%02u.%03u", static_cast<unsigned>(local.tm_year + 1900),
                        static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                        static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                        static_cast<unsigned>(local.tm_sec), milliseconds);
}

std::string GetUtcTimeStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    if (gmtime_r(&now, &utc) == nullptr) {
        throw std::runtime_error("could not convert calendar time to UTC time");
    }
    return StringFormat("%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                        utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The clock's starting point is unspecified, so only the difference between two readings has a
// meaning.
std::int64_t GetSteadyTimeMs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1000000;
}

}  // namespace Common
