#pragma once
// Accepts whole reads and hands them back called. Driven by the one
// parallel-caller worker that owns it while its own worker thread runs.

#include <cstddef>
#include <cstdint>

#include "pipeline/ReadHolder.h"

namespace AsyncCaller {

class ReadCaller {
public:
    explicit ReadCaller(std::int32_t dim) : dimension(dim) {}
    ReadCaller(const ReadCaller&) = delete;
    ReadCaller& operator=(const ReadCaller&) = delete;
    virtual ~ReadCaller() = default;

    // Asked just before AddRead with the read's samples and priority; false
    // means the read is not offered this time.
    virtual bool IsRunning(std::size_t samples, std::int32_t priority) = 0;
    // True: the read's content has been taken (it may come back uncalled).
    // False: not taken now; the offered holder keeps its content.
    virtual bool AddRead(ReadHolder& read) = 0;
    virtual std::size_t NumCompletedReads(std::int32_t priority) = 0;
    // Appends the finished reads of that priority, oldest first, to out.
    virtual void GetCompletedReads(ReadList& out, std::int32_t priority) = 0;
    // True while queued or running work remains.
    virtual bool IsBusy() = 0;
    // Stops accepting reads, waits until idle, stops the worker thread.
    virtual void Finish() = 0;

    const std::int32_t dimension;
    std::uint64_t chunk_size = 0;    // model strides per chunk (buffered caller)
    std::uint64_t min_events = 0;    // shorter reads come back uncalled
    std::uint64_t model_stride = 0;  // signal samples per model step
    bool u_substitution = false;     // copied into every read handed out
    bool reverse_sequence = false;   // copied into every read handed out
};

}  // namespace AsyncCaller
