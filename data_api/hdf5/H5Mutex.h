#pragma once

#include <mutex>

namespace DataAPI::H5Wrapper {

// An HDF5 build need not be thread-safe (and a thread-safe one still runs
// one call at a time), so every call into it, closes of types and spaces
// and the error-stack switch included, is made with this one process-wide
// lock held; the wrapper takes it through H5Lock. It is not recursive: no
// wrapper operation calls another while holding it.
extern std::mutex H5Mutex;

}  // namespace DataAPI::H5Wrapper
