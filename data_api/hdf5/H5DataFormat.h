#pragma once

#include <hdf5.h>

#include "data_api/hdf5/H5Handle.h"
#include "data_api/views/DataFormat.h"
#include "data_api/views/DataView.h"

// Translation between data formats and HDF5 types and spaces. Both
// functions expect H5Mutex to be held by their caller.
namespace DataAPI::H5Wrapper {

// Describes a data set as a data format; anything that cannot be described
// (rank above 2, unsupported sizes or classes) gives type None. Tables get
// the offsets of the packing rule (AddDataTableField), not the file's;
// throws when a table member is of a kind that rule refuses.
skua::data_wrappers::DataFormat GetDataFormat(hid_t dataset, hid_t type, hid_t space);

struct TypeAndSpace {
    H5Handle type;
    H5Handle space;
};

// The HDF5 type and data space for a view's format: a scalar space for
// String, otherwise a fixed-size simple space of {rows, columns} or {count}.
// An invalid handle means HDF5 refused the description.
TypeAndSpace MakeTypeAndSpace(const skua::data_wrappers::DataView& view);

}  // namespace DataAPI::H5Wrapper
