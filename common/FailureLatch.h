#pragma once
// The failure of a worker thread, held for the threads that drive the
// worker. Only the first failure is kept: later ones are usually its
// consequences, and the first says what went wrong. The latch stays set
// until Reset; its text can be handed on once (Take, RethrowOnce) or every
// time it is asked for (ThrowIfFailed).

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace Common {

class FailureLatch {
public:
    FailureLatch() = default;
    FailureLatch(const FailureLatch&) = delete;
    FailureLatch& operator=(const FailureLatch&) = delete;

    // Sets the latch and keeps `text` unless a failure is held already.
    // Never throws: without memory for the text the latch is still set.
    void Store(std::string_view text) noexcept;
    // For a catch block: stores the exception being handled, as `prefix`
    // followed by what() for a std::exception, as `unknown` for anything
    // else.
    void StoreCurrent(std::string_view prefix, std::string_view unknown) noexcept;

    bool Failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    // Failed, and the text not yet handed on by Take or RethrowOnce.
    bool Pending() const;
    // The first failure's text; empty when there is none.
    std::string Text() const;
    // The text the first time after a failure; empty later and when none.
    std::string Take();

    // Throws std::runtime_error with the text whenever the latch is set.
    void ThrowIfFailed() const;
    // Throws std::runtime_error with the text the first time after a
    // failure; returns when there is none or it was handed on already.
    void RethrowOnce();

    // Clears the latch for a fresh start of the worker.
    void Reset();

private:
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    std::string text_;
    bool taken_ = false;
};

}  // namespace Common
