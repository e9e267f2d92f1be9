#pragma once

#include <hdf5.h>

#include <cstddef>
#include <string>

#include <boost/any.hpp>

#include "data_api/types/AttributeMap.h"

// Reading and writing HDF5 attributes as attribute-map values. Every
// function here expects H5Mutex to be held by its caller.
namespace DataAPI::H5Wrapper {

// How one attribute value is written: its HDF5 type (a library constant,
// copied before use), its size in bytes and where its bytes are.
struct AttributeValueDescription {
    hid_t type = -1;
    std::size_t size = 0;
    const void* data = nullptr;
};

// Describes a value of one of the eleven attribute kinds; any other value
// (or an empty one) is described as a fixed warning text.
AttributeValueDescription DescribeAttributeValue(const boost::any& value);

// Store the first element of an integer or floating-point attribute in
// `entry`, in the kind that matches the stored size and sign, or a warning
// text when it cannot be decoded.
void ReadIntegerAttribute(hid_t attribute, hid_t type, boost::any& entry);
void ReadFloatAttribute(hid_t attribute, hid_t type, boost::any& entry);

// Every attribute of the object, by name. Values that cannot be read become
// warning texts; one bad attribute does not drop the others. Throws when
// the list of the attributes itself cannot be read (a damaged index): what
// it would give is not all the object holds.
AttributeMap ReadAttributes(hid_t object);

// The object's path in its file, for messages ("/read_x/Raw"); "?" when
// HDF5 cannot tell.
std::string ObjectPath(hid_t object);

// Creates one scalar attribute. An attribute that cannot be created (its
// name exists already) is skipped: existing attributes are never
// overwritten. Throws when the value's data cannot be located or when the
// write of a created attribute fails.
void WriteAttribute(hid_t object, const std::string& name, const boost::any& value);

}  // namespace DataAPI::H5Wrapper
