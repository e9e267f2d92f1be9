#pragma once

#include <mutex>

namespace DataAPI::H5Wrapper {

// HDF5 is built without thread safety, so every call into it, closes of
// types and spaces and the error-stack switch included, is made with this
// one process-wide lock held. It is not recursive: no wrapper operation
// calls another while holding it.
extern std::mutex H5Mutex;

}  // namespace DataAPI::H5Wrapper
