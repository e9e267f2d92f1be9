#pragma once

#include <hdf5.h>

#include <mutex>

#include "data_api/hdf5/H5Mutex.h"

namespace DataAPI::H5Wrapper {

// Holds H5Mutex for one wrapper operation. The wrapper turns every failed
// call into a result or an exception and never reads HDF5's error stack,
// which the library keeps per thread, as it does the switch that prints a
// failure's stack to stderr. So the printing is switched off for the calling
// thread as the lock is taken (not only on a thread that opened a file), and
// the stack is emptied before the lock is let go: HDF5 keeps it until the
// thread's next call, and a thread that ends right after a failure leaves
// its texts allocated for good. No thread leaves the wrapper holding one,
// however it ends.
class H5Lock {
public:
    H5Lock() : lock_(H5Mutex) {
        KeepLibraryFromClosingAtExit();
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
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
    // A file whose closing failed (its last writes found the disk full) is
    // left half closed by the library, which at the process's exit would
    // close it once more, and crash on it. Every file this program opens is
    // closed by its owner, so the library's own closing at exit has nothing
    // to do: it is switched off before the library's first use.
    static void KeepLibraryFromClosingAtExit() {
        static const bool switched_off = H5dont_atexit() >= 0;
        (void)switched_off;
    }

    std::unique_lock<std::mutex> lock_;
};

}  // namespace DataAPI::H5Wrapper
