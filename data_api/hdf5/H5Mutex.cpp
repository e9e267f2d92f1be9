/*
 * Holds the single definition of the mutex that H5Lock acquires.
 */
#include "data_api/hdf5/H5Mutex.h"

namespace DataAPI::H5Wrapper {

std::mutex H5Mutex;

}  // namespace DataAPI::H5Wrapper
