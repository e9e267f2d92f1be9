#include "data_api/hdf5/H5File.h"

#include <stdexcept>

#include "data_api/hdf5/H5Lock.h"

namespace DataAPI::H5Wrapper {

H5File::H5File(const std::string& name, AccessMode access_mode) : H5Group(-1, access_mode) {
    H5Lock lock;
    switch (access_mode) {
    case CreateExclusive:
    case CreateTruncate:
        id = createFile(name, access_mode);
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

H5File::~H5File() { H5File::Close(); }

hid_t H5File::openFile(const std::string& name, AccessMode access_mode) {
    const unsigned flags = access_mode == ReadOnly ? H5F_ACC_RDONLY : H5F_ACC_RDWR;
    const hid_t file = H5Fopen(name.c_str(), flags, H5P_DEFAULT);
    if (file < 0) {
        throw std::runtime_error("Could not open file \"" + name + "\".");
    }
    return file;
}

hid_t H5File::createFile(const std::string& name, AccessMode access_mode) {
    const unsigned flags = access_mode == CreateTruncate ? H5F_ACC_TRUNC : H5F_ACC_EXCL;
    const hid_t file = H5Fcreate(name.c_str(), flags, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0) {
        throw std::runtime_error("Could not create file \"" + name + "\".");
    }
    return file;
}

void H5File::Close() {
    CloseChildren();
    if (id >= 0) {
        H5Lock lock;
        H5Fclose(id);
        id = -1;
    }
    mode = Closed;
}

}  // namespace DataAPI::H5Wrapper
