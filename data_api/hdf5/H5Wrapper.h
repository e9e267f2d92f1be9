#pragma once

// The HDF5 object layer: files, groups, data sets and their attributes,
// all serialised through one process-wide lock.
#include "data_api/hdf5/DataTableLayout.h"
#include "data_api/hdf5/H5Attributes.h"
#include "data_api/hdf5/H5DataFormat.h"
#include "data_api/hdf5/H5Dataset.h"
#include "data_api/hdf5/H5File.h"
#include "data_api/hdf5/H5Group.h"
#include "data_api/hdf5/H5Lock.h"
#include "data_api/hdf5/H5Mutex.h"
#include "data_api/hdf5/H5Object.h"
