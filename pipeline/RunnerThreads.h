#pragma once
// The threads of a chunk caller's runner slots. A slot is a struct with a
// `std::thread thread`, a `bool threaded` and a `void Run()` that the thread
// runs.

#include <thread>
#include <vector>

namespace BasecallPipeline {

template <class Slot>
void JoinRunnerThreads(std::vector<Slot>& slots) {
    for (Slot& slot : slots) {
        if (slot.thread.joinable()) {
            slot.thread.join();
        }
    }
}

// Starts every slot's thread. When one cannot be started, `stop` asks the
// threads already running to end, and they are joined before the failure
// goes on: a failed start leaves no thread behind.
template <class Slot, class Stop>
void StartRunnerThreads(std::vector<Slot>& slots, Stop&& stop) {
    try {
        for (Slot& slot : slots) {
            slot.threaded = true;
            slot.thread = std::thread(&Slot::Run, &slot);
        }
    } catch (...) {
        stop();
        JoinRunnerThreads(slots);
        throw;
    }
}

}  // namespace BasecallPipeline
