#pragma once
// A run's hold on its save path: an advisory lock on a file in it, so that a
// second run into the same save path (or a resume of a run still going) is
// refused instead of mixing its output with the first run's. The system
// releases the lock when the process ends, however it ends.

#include <string>

namespace Quarro {

class SaveFolderLock {
public:
    // The file in the save path whose lock a run holds.
    static constexpr const char* kFileName = "quarro_run.lock";

    // Takes the lock of the existing folder `savePath`. Throws
    // std::runtime_error naming the save path when another run holds it, or
    // when the lock file cannot be made (the reason given). Where the file
    // system offers no locks, a warning goes to standard error and the run
    // goes on unlocked.
    explicit SaveFolderLock(const std::string& savePath);
    ~SaveFolderLock();
    SaveFolderLock(const SaveFolderLock&) = delete;
    SaveFolderLock& operator=(const SaveFolderLock&) = delete;

private:
    int fd = -1;
};

}  // namespace Quarro
