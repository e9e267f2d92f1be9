/*
 * Passes a failure's text between threads through an atomic flag and a string guarded by a mutex.
 * Readers test the flag first, so without a failure they take no lock. Take and RethrowOnce share
 * the taken_ mark, so whichever comes first uses it up for both; Text and ThrowIfFailed leave it
 * alone.
 */
#include "common/FailureLatch.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace Common {

void FailureLatch::Store(std::string_view text) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_.load(std::memory_order_relaxed)) {
            text_.assign(text);
            taken_ = false;
        }
    } catch (...) {
        // The text is lost, not the failure.
    }
    // Outside the try block, so the flag is set even when locking or copying threw. The release
    // order pairs with the acquire in Failed.
    failed_.store(true, std::memory_order_release);
}

void FailureLatch::StoreCurrent(std::string_view prefix, std::string_view unknown) noexcept {
    try {
        // Rethrowing with no exception being handled would end the program.
        throw;
    } catch (const std::exception& e) {
        std::string text;
        try {
            text.assign(prefix);
            text += e.what();
        } catch (...) {
        }
        // When memory runs out above, the part already put together is stored.
        Store(text);
    } catch (...) {
        Store(unknown);
    }
}

bool FailureLatch::Pending() const {
    if (!Failed()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return !taken_;
}

std::string FailureLatch::Text() const {
    if (!Failed()) {
        return {};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

std::string FailureLatch::Take() {
    if (!Failed()) {
        return {};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_) {
        return {};
    }
    taken_ = true;
    return text_;
}

void FailureLatch::ThrowIfFailed() const {
    if (Failed()) {
        throw std::runtime_error(Text());
    }
}

void FailureLatch::RethrowOnce() {
    if (!Failed()) {
        return;
    }
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken_) {
            return;
        }
        taken_ = true;
        text = text_;
    }
    throw std::runtime_error(text);
}

void FailureLatch::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
    taken_ = false;
    failed_.store(false, std::memory_order_release);
}

}  // namespace Common
