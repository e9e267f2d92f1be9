/*
 * Opens or creates an HDF5 file and keeps its identifier in the inherited `id`, so the group
 * operations work on the file directly. The constructor picks the HDF5 call by access mode under
 * one lock. Close releases the children before the file and can be repeated.
 */
#include "data_api/hdf5/H5File.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "data_api/hdf5/H5Lock.h"

namespace DataAPI::H5Wrapper {

namespace {

// Why the system itself would not open the file (": Permission denied"),
// when it would not; empty when the file opens and only HDF5 refused it.
std::string SystemRefusal(const std::string& name, int flags) {
    const int fd = ::open(name.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return "";
    }
    // A missing file gives ": No such file or directory", which openFile puts between the quoted
    // name and the final full stop.
    return std::string(": ") + std::strerror(errno);
}

}  // namespace

H5File::H5File(const std::string& name, AccessMode access_mode) : H5Group(-1, access_mode) {
    H5Lock lock;
    switch (access_mode) {
    case CreateExclusive:
    case CreateTruncate:
        id = createFile(name, access_mode);
        // Children inherit this mode, and the write checks refuse only ReadOnly.
        mode = ReadWrite;
        break;
    case ReadOnly:
    case ReadWrite:
        id = openFile(name, access_mode);
        break;
    default:
        throw std::runtime_error("Unknown value of mode parameter for H5File constructor.");
    }
}

// Leaves `id` at -1, so the base destructor does not pass a file identifier to H5Gclose.
H5File::~H5File() { H5File::Close(); }

hid_t H5File::openFile(const std::string& name, AccessMode access_mode) {
    const unsigned flags = access_mode == ReadOnly ? H5F_ACC_RDONLY : H5F_ACC_RDWR;
    const hid_t file = H5Fopen(name.c_str(), flags, H5P_DEFAULT);
    if (file < 0) {
        throw std::runtime_error("Could not open file \"" + name + "\"" +
                                 SystemRefusal(name, access_mode == ReadOnly ? O_RDONLY : O_RDWR) + ".");
    }
    return file;
}

hid_t H5File::createFile(const std::string& name, AccessMode access_mode) {
    // H5F_ACC_TRUNC empties an existing file, while H5F_ACC_EXCL makes the call fail.
    const unsigned flags = access_mode == CreateTruncate ? H5F_ACC_TRUNC : H5F_ACC_EXCL;
    const hid_t file = H5Fcreate(name.c_str(), flags, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0) {
        throw std::runtime_error("Could not create file \"" + name + "\".");
    }
    return file;
}

void H5File::Close() {
    // Must run before the lock is taken: each child's close locks the non-recursive H5Mutex
    // itself.
    CloseChildren();
    if (id >= 0) {
        H5Lock lock;
        H5Fclose(id);
        id = -1;
    }
    mode = Closed;
}

}  // namespace DataAPI::H5Wrapper
