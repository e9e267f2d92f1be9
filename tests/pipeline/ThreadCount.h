#pragma once
// Threads of this process, for checking that none is left behind.

#include <cstddef>
#include <filesystem>

namespace quarro_test {

inline std::size_t CountThreads() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// ThreadSanitizer starts a thread of its own when it first needs one, so
// under it a count may grow by one thread that is not the code's.
inline constexpr std::size_t kSanitizerThreads =
#if defined(__SANITIZE_THREAD__)
    1;
#else
    0;
#endif

// True when no thread beyond `before` (and the sanitizer's) is running.
inline bool NoThreadLeftBehind(std::size_t before) { return CountThreads() <= before + kSanitizerThreads; }

}  // namespace quarro_test
