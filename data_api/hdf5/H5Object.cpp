/*
 * Reads and writes the attributes of an open HDF5 object. Each method checks its state first and
 * throws before taking the lock, then leaves the HDF5 work to ReadAttributes or WriteAttribute,
 * which run with H5Mutex held.
 */
#include "data_api/hdf5/H5Object.h"

#include <stdexcept>

#include "data_api/hdf5/H5Attributes.h"
#include "data_api/hdf5/H5Lock.h"

namespace DataAPI::H5Wrapper {

AttributeMap H5Object::GetAttributes() const {
    if (id < 0) {
        throw std::runtime_error("Cannot get attributes for invalid or closed object.");
    }
    H5Lock lock;
    return ReadAttributes(id);
}

void H5Object::SetAttributes(const AttributeMap& attributes) {
    if (id < 0) {
        throw std::runtime_error("Cannot set attributes for invalid or closed object.");
    }
    // Only ReadOnly is refused here; a closed object was already caught by its negative `id`.
    if (mode == ReadOnly) {
        throw std::runtime_error("Cannot set attributes in read-only mode.");
    }
    H5Lock lock;
    // Nothing is rolled back: if one write throws, the attributes written before it remain.
    for (const auto& [name, value] : attributes) {
        WriteAttribute(id, name, value);
    }
}

void H5Object::AddAttribute(const std::string& name, const boost::any& value) {
    if (id < 0) {
        throw std::runtime_error("Cannot add attribute to invalid or closed object.");
    }
    if (mode == ReadOnly) {
        throw std::runtime_error("Cannot add attribute in read-only mode.");
    }
    H5Lock lock;
    WriteAttribute(id, name, value);
}

}  // namespace DataAPI::H5Wrapper
