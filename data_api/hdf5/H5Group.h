#pragma once

#include <hdf5.h>

#include <list>
#include <memory>
#include <string>

#include "data_api/hdf5/H5Object.h"
#include "data_api/types/AttributeMap.h"

namespace skua::data_wrappers {
class DataView;
}

namespace DataAPI::H5Wrapper {

class H5Dataset;

// An HDF5 group. It owns every group and data set opened or created through
// it; the open and create operations hand out non-owning pointers, valid
// until this group is closed or destroyed. Names are paths relative to the
// group; no operation creates missing intermediate groups.
class H5Group : public H5Object {
public:
    H5Group(hid_t group_id, AccessMode group_mode) : H5Object(group_id, group_mode) {}
    ~H5Group() override;

    // Closes and frees every child first, then the group.
    void Close() override;

    // True when every link of `path` is there below the group, the last one
    // not followed (a dangling soft link counts); false on a closed group.
    bool Exists(const std::string& path) const;
    // The child groups or data sets by name. Throws when the group's index
    // cannot be read to its end: a part of it is not what the group holds.
    std::list<std::string> ListGroups() const;
    std::list<std::string> ListDatasets() const;
    // The child groups as far as the index can be read, for a group whose
    // other children must not be lost with a damaged part: `unread` gets
    // the number of links the group holds that could not be listed, or
    // kUnknownCount when not even their number can be read.
    std::list<std::string> ListGroupsAsFarAsReadable(uint64_t& unread) const;
    static constexpr uint64_t kUnknownCount = ~uint64_t{0};

    // Null when HDF5 refuses (no such group, exists already, missing parent).
    H5Group* OpenGroup(const std::string& name);
    H5Group* CreateGroup(const std::string& name, const AttributeMap& attributes = AttributeMap());

    // Null when HDF5 refuses, or when the data set cannot be described.
    H5Dataset* OpenDataset(const std::string& name);
    // Creates a data set of the view's format and writes the view's data (as
    // precompressed chunks for a compressed view). Null when HDF5 refuses the
    // creation; throws when writing the data fails.
    H5Dataset* CreateDataset(const std::string& name, const skua::data_wrappers::DataView& view);

    std::list<std::unique_ptr<H5Object>> children;

protected:
    // Closes the children in list order, then frees them; takes H5Mutex only
    // inside each child's own close.
    void CloseChildren();
};

// H5Literate callback of the two listings: appends the link's name when its
// object is of the wanted type; skips links that resolve to nothing.
herr_t collectChildNames(hid_t group, const char* name, const H5L_info_t* info, void* data);

}  // namespace DataAPI::H5Wrapper
