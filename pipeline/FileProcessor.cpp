/*
 * Moves each finished read into a new holder of its own type and keeps it on a mutex-guarded list
 * until the owner takes the list.
 */
#include "pipeline/FileProcessor.h"

#include <stdexcept>
#include <utility>

#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"

namespace AsyncCaller {

void FileProcessor::ProcessRead(ReadHolder& read, int /*worker*/) {
    std::unique_ptr<ReadHolder> held;
    // The holder is built before locking, so the mutex covers just the list insertion. An unknown
    // dimension throws with nothing queued.
    if (read.dimension == SINGLE_READ) {
        held = std::make_unique<ReadHolder1D>(std::move(dynamic_cast<ReadHolder1D&>(read)));
    } else if (read.dimension == READ_PAIR) {
        held = std::make_unique<ReadHolderMD>(std::move(dynamic_cast<ReadHolderMD&>(read)));
    } else {
        throw std::runtime_error("Unrecognized read-holder dimension value.");
    }
    std::lock_guard<std::mutex> lock(mutex);
    reads.push_back(std::move(held));
}

std::size_t FileProcessor::NumQueuedReads() {
    std::lock_guard<std::mutex> lock(mutex);
    return reads.size();
}

void FileProcessor::TakeReads(ReadList& out) {
    std::lock_guard<std::mutex> lock(mutex);
    // Splicing relinks the nodes without touching the reads and leaves the list empty.
    out.splice(out.end(), reads);
}

}  // namespace AsyncCaller
