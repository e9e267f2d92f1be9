#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>

#include <boost/any.hpp>

#include "data_api/types/AttributeMap.h"

namespace DataAPI::H5Wrapper {

// How an object was opened. CreateExclusive and CreateTruncate are only
// constructor arguments of H5File; a created file is ReadWrite afterwards.
enum AccessMode : int32_t {
    Closed = 0,
    ReadOnly = 1,
    ReadWrite = 2,
    CreateExclusive = 3,
    CreateTruncate = 4,
};

// Base of files, groups and data sets: one HDF5 identifier (-1 when none)
// and the mode it was opened in. Subclasses own and close their identifier.
class H5Object {
public:
    H5Object(hid_t object_id, AccessMode object_mode) : id(object_id), mode(object_mode) {}
    virtual ~H5Object() = default;

    H5Object(const H5Object&) = delete;
    H5Object& operator=(const H5Object&) = delete;

    virtual void Close() {}

    // Every attribute of the object; unreadable values become warning texts.
    AttributeMap GetAttributes() const;
    // Write every entry as a scalar attribute; existing names are kept as
    // they are.
    void SetAttributes(const AttributeMap& attributes);
    void AddAttribute(const std::string& name, const boost::any& value);

    hid_t id = -1;
    AccessMode mode = Closed;
};

}  // namespace DataAPI::H5Wrapper
