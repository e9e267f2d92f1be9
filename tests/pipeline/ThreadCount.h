#pragma once
// Threads of this process, for checking that none is left behind.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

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
// A joined thread may still be listed for a moment: join returns once the
// thread has let go of its stack, before the kernel has released its task.
// A thread left running is still there after the grace.
inline bool NoThreadLeftBehind(std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (CountThreads() > before + kSanitizerThreads) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace quarro_test
