#pragma once
// A queue of reads between two pipeline stages, shared by the stage that
// fills it and the stage (or parallel-caller worker) that empties it. Every
// access to the list holds the mutex.

#include <mutex>

#include "pipeline/ReadHolder.h"

namespace BasecallPipeline {

class SharedReadList {
public:
    SharedReadList() = default;
    SharedReadList(const SharedReadList&) = delete;
    SharedReadList& operator=(const SharedReadList&) = delete;

    AsyncCaller::ReadList reads;  // oldest first; freed with the list
    std::mutex mutex;
};

}  // namespace BasecallPipeline
