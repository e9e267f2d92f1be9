#pragma once

#include <hdf5.h>

#include <string>

#include "data_api/hdf5/H5Group.h"

namespace DataAPI::H5Wrapper {

// An HDF5 file, as a group its root group. Opening or creating happens in
// the constructor, which throws when the file cannot be had; nothing is left
// open then. HDF5's automatic printing of error stacks is switched off on
// every thread that calls through the wrapper (H5Lock): failures surface
// through results and exceptions.
class H5File : public H5Group {
public:
    H5File(const std::string& name, AccessMode access_mode);
    ~H5File() override;

    // Closes every object obtained through the file, then the file itself.
    void Close() override;

private:
    // Both expect H5Mutex to be held; they throw on failure.
    static hid_t openFile(const std::string& name, AccessMode access_mode);
    static hid_t createFile(const std::string& name, AccessMode access_mode);
};

}  // namespace DataAPI::H5Wrapper
