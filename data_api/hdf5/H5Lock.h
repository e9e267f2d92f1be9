#pragma once

#include <hdf5.h>

#include <mutex>

#include "data_api/hdf5/H5Mutex.h"

namespace DataAPI::H5Wrapper {

// Holds H5Mutex for one wrapper operation and empties the calling thread's
// HDF5 error stack before letting it go. The wrapper turns every failed call
// into a result or an exception and never reads the stack, but HDF5 keeps it
// per thread until that thread's next call, and a thread that ends right
// after a failure leaves the stack's texts allocated for good. Emptied here,
// no thread ever leaves the wrapper holding one, however it ends.
class H5Lock {
public:
    H5Lock() : lock_(H5Mutex) {}
    ~H5Lock() {
        if (lock_.owns_lock()) {
            H5Eclear2(H5E_DEFAULT);
        }
    }

    H5Lock(const H5Lock&) = delete;
    H5Lock& operator=(const H5Lock&) = delete;

    // Lets go early, for work that needs no HDF5 call; the handles declared
    // after the lock must be closed before.
    void unlock() {
        H5Eclear2(H5E_DEFAULT);
        lock_.unlock();
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace DataAPI::H5Wrapper
