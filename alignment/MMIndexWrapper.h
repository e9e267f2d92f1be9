#pragma once
// The loaded index that a Minimap2Caller and all its copies share: loaded
// once under the mutex, unloaded when the last holder goes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "alignment/Minimap2Library.h"
#include "alignment/types/SamHandler.h"

namespace ThirdPartyAlignment {

class MMIndexWrapper {
public:
    explicit MMIndexWrapper(const Minimap2Library& library);
    ~MMIndexWrapper();
    MMIndexWrapper(const MMIndexWrapper&) = delete;
    MMIndexWrapper& operator=(const MMIndexWrapper&) = delete;

    // Set once, after `threshold` and `samHeader`, with release order, so a
    // thread that reads it set (acquire) sees both.
    std::atomic<Minimap2Index*> handle{nullptr};
    // Serialises loading.
    std::mutex mutex;
    // The index's seed occurrence threshold, kept here so that every copy of
    // a front end aligns with it, also one copied before the index was loaded.
    std::int32_t threshold = 0;
    // One "@SQ" line per reference, built once when the index is loaded.
    std::string samHeader;
    // The reference lengths that header gives, for the parser.
    SamHandler::ReferenceLengths referenceLengths;
    const Minimap2Library library;
};

}  // namespace ThirdPartyAlignment
