/*
 * Opens or creates the lock file in the save path and takes an exclusive flock on it without
 * waiting. The open descriptor carries the lock, so the object must live as long as the run writes
 * there; the destructor closes it. A negative fd means no lock is held.
 */
#include "apps/basecall_common/SaveFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <boost/filesystem/path.hpp>

#include "common/logger/Log.h"

namespace Quarro {

namespace {

std::string Quoted(const std::string& text) { return Common::logging::EscapeForLog("\"" + text + "\""); }

}  // namespace

SaveFolderLock::SaveFolderLock(const std::string& savePath) {
    const std::string path = (boost::filesystem::path(savePath) / kFileName).string();
    // Not inherited by the programs a run starts (its reader process), which
    // could otherwise hold the lock past the run's end.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        throw std::runtime_error("Could not make the lock file " + Quoted(path) + " of the save path " +
                                 Quoted(savePath) + ": " + std::strerror(errno) + ".");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return;
    }
    // Kept before close, which may overwrite errno.
    const int reason = errno;
    ::close(fd);
    fd = -1;
    // Only a lock held elsewhere stops the run; other flock failures fall through to the warning,
    // and construction succeeds with fd at -1.
    if (reason == EWOULDBLOCK) {
        throw std::runtime_error("The save path " + Quoted(savePath) +
                                 " is in use by another run that is still going (it holds " + Quoted(path) +
                                 "); wait for it to end, or choose another save path.");
    }
    std::cerr << "Warning: the save path " << Quoted(savePath) << " cannot be locked ("
              << std::strerror(reason) << "); a second run into it at the same time would not be noticed."
              << std::endl;
}

SaveFolderLock::~SaveFolderLock() {
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace Quarro
