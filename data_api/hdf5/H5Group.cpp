#include "data_api/hdf5/H5Group.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "data_api/hdf5/H5Attributes.h"
#include "data_api/hdf5/H5DataFormat.h"
#include "data_api/hdf5/H5Dataset.h"
#include "data_api/hdf5/H5Handle.h"
#include "data_api/hdf5/H5Lock.h"
#include "data_api/views/CompressedDataView.h"

namespace DataAPI::H5Wrapper {

namespace {

using skua::data_wrappers::CompressedDataView;
using skua::data_wrappers::DataFormat;
using skua::data_wrappers::DataType;
using skua::data_wrappers::DataView;

// Chunk layout of a new data set: the compressor's chunks for a compressed
// view (so its chunks can be stored as they are), 1024 elements otherwise;
// a matrix is chunked by whole rows. False when the data set is stored
// without chunking (a single text, or no elements at all).
bool ChunkDimensions(const DataFormat& format, const Common::CompressedChunks* chunks,
                     std::array<hsize_t, 2>& dims, int& rank) {
    if (format.type == DataType::String || format.count == 0 || format.element_size == 0) {
        return false;
    }
    if (format.rows != 0 && format.columns != 0) {
        uint64_t rows = chunks != nullptr ? chunks->chunkSize / format.element_size / format.columns
                                          : 1024 / format.columns;
        rows = std::clamp<uint64_t>(rows, 1, format.rows);
        dims = {rows, format.columns};
        rank = 2;
    } else {
        const uint64_t elements = chunks != nullptr ? chunks->chunkSize / format.element_size : 1024;
        dims = {std::max<uint64_t>(std::min<uint64_t>(format.count, elements), 1), 0};
        rank = 1;
    }
    return true;
}

struct ChildQuery {
    H5O_type_t wanted;
    std::list<std::string>* names;
    uint64_t visited = 0;
    uint64_t damaged = 0;
};

// The names of the children of one type; `unread` gets how many of the
// group's links the iteration did not reach or found without their object
// (0 when every link was read).
std::list<std::string> ListChildren(hid_t id, H5O_type_t wanted, uint64_t& unread) {
    std::list<std::string> names;
    ChildQuery query{wanted, &names};
    H5Lock lock;
    if (H5Literate(id, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, collectChildNames, &query) >= 0) {
        unread = query.damaged;
        return names;
    }
    // The link count is kept apart from the index of names, so it still
    // tells how much the damaged part held; at least one link is lost.
    H5G_info_t info{};
    if (H5Gget_info(id, &info) < 0) {
        unread = H5Group::kUnknownCount;
        return names;
    }
    unread = (info.nlinks > query.visited ? info.nlinks - query.visited : 1) + query.damaged;
    return names;
}

std::list<std::string> ListAll(hid_t id, H5O_type_t wanted) {
    uint64_t unread = 0;
    std::list<std::string> names = ListChildren(id, wanted, unread);
    if (unread != 0) {
        std::string path;
        {
            H5Lock lock;
            path = ObjectPath(id);
        }
        throw std::runtime_error("The index of '" + path + "' is damaged: " +
                                 (unread == H5Group::kUnknownCount
                                      ? std::string("its entries cannot be read.")
                                      : std::to_string(unread) + " of its entries cannot be read."));
    }
    return names;
}

}  // namespace

herr_t collectChildNames(hid_t group, const char* name, const H5L_info_t* info, void* data) {
    auto* query = static_cast<ChildQuery*>(data);
    ++query->visited;
    H5O_info_t object;
    if (H5Oget_info_by_name2(group, name, &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
        // A dangling soft or external link is skipped, the listing goes on;
        // a hard link always has its object, so one without is damage.
        if (info != nullptr && info->type == H5L_TYPE_HARD) {
            ++query->damaged;
        }
        return 0;
    }
    try {
        if (object.type == query->wanted) {
            query->names->emplace_back(name);
        }
    } catch (...) {
        return -1;
    }
    return 0;
}

H5Group::~H5Group() { H5Group::Close(); }

void H5Group::CloseChildren() {
    for (auto& child : children) {
        child->Close();
    }
    children.clear();
}

void H5Group::Close() {
    CloseChildren();
    if (id >= 0) {
        H5Lock lock;
        H5Gclose(id);
        id = -1;
    }
    mode = Closed;
}

bool H5Group::Exists(const std::string& path) const {
    if (id < 0 || path.empty()) {
        return false;
    }
    H5Lock lock;
    // Asked link by link, each prefix of the path in turn: a missing name is
    // a plain "no" from H5Lexists, whereas resolving the whole path at once
    // fails the call, and every failure costs HDF5 a formatted error stack.
    // Only a path through something that is no group (a data set, a dangling
    // link) still fails, and answers no as well.
    bool found = true;
    std::size_t start = 0;
    while (found && start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::size_t length = end - start;
        // "/" and "." name no link of their own: the group is there.
        if (length != 0 && !(length == 1 && path[start] == '.')) {
            found = H5Lexists(id, path.substr(0, end).c_str(), H5P_DEFAULT) > 0;
        }
        start = end + 1;
    }
    return found;
}

std::list<std::string> H5Group::ListGroups() const {
    if (id < 0) {
        throw std::runtime_error("Cannot list groups for invalid group or file object.");
    }
    return ListAll(id, H5O_TYPE_GROUP);
}

std::list<std::string> H5Group::ListGroupsAsFarAsReadable(uint64_t& unread) const {
    if (id < 0) {
        throw std::runtime_error("Cannot list groups for invalid group or file object.");
    }
    return ListChildren(id, H5O_TYPE_GROUP, unread);
}

std::list<std::string> H5Group::ListDatasets() const {
    if (id < 0) {
        throw std::runtime_error("Cannot list datasets for invalid group or file object.");
    }
    return ListAll(id, H5O_TYPE_DATASET);
}

H5Group* H5Group::OpenGroup(const std::string& name) {
    if (id < 0) {
        throw std::runtime_error("Cannot open group for invalid group or file object.");
    }
    H5Lock lock;
    H5Handle group(H5Gopen2(id, name.c_str(), H5P_DEFAULT), H5Gclose);
    if (!group.valid()) {
        return nullptr;
    }
    auto child = std::make_unique<H5Group>(group.release(), mode);
    H5Group* result = child.get();
    children.push_back(std::move(child));
    return result;
}

H5Group* H5Group::CreateGroup(const std::string& name, const AttributeMap& attributes) {
    if (id < 0) {
        throw std::runtime_error("Cannot create group for invalid group or file object.");
    }
    if (mode == ReadOnly) {
        throw std::runtime_error("Cannot create group in read-only mode.");
    }
    H5Lock lock;
    H5Handle group(H5Gcreate2(id, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!group.valid()) {
        return nullptr;
    }
    auto child = std::make_unique<H5Group>(group.release(), mode);
    H5Group* result = child.get();
    children.push_back(std::move(child));
    for (const auto& [attribute, value] : attributes) {
        WriteAttribute(result->id, attribute, value);
    }
    return result;
}

H5Dataset* H5Group::OpenDataset(const std::string& name) {
    if (id < 0) {
        throw std::runtime_error("Cannot open dataset in invalid group or file object.");
    }
    H5Lock lock;
    H5Handle dataset(H5Dopen2(id, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (!dataset.valid()) {
        return nullptr;
    }
    H5Handle type(H5Dget_type(dataset.get()), H5Tclose);
    if (!type.valid()) {
        return nullptr;
    }
    H5Handle space(H5Dget_space(dataset.get()), H5Sclose);
    if (!space.valid()) {
        return nullptr;
    }
    DataFormat format;
    try {
        format = GetDataFormat(dataset.get(), type.get(), space.get());
    } catch (const std::exception&) {
        // A table member the packing rule refuses: the data set cannot be used.
        return nullptr;
    }
    auto child = std::make_unique<H5Dataset>(dataset.release(), mode);
    child->format = std::move(format);
    H5Dataset* result = child.get();
    children.push_back(std::move(child));
    return result;
}

H5Dataset* H5Group::CreateDataset(const std::string& name, const DataView& view) {
    if (id < 0) {
        throw std::runtime_error("Cannot create dataset in invalid or closed object.");
    }
    if (mode == ReadOnly) {
        throw std::runtime_error("Cannot create dataset in read-only mode.");
    }
    H5Lock lock;
    TypeAndSpace described = MakeTypeAndSpace(view);
    if (!described.type.valid() || !described.space.valid()) {
        return nullptr;
    }
    const auto* compressed = dynamic_cast<const CompressedDataView*>(&view);
    const Common::CompressedChunks* chunks =
        compressed != nullptr && compressed->chunks ? compressed->chunks.get() : nullptr;

    H5Handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!properties.valid()) {
        return nullptr;
    }
    std::array<hsize_t, 2> chunk_dims{0, 0};
    int rank = 0;
    if (ChunkDimensions(view.format, chunks, chunk_dims, rank)) {
        if (H5Pset_chunk(properties.get(), rank, chunk_dims.data()) < 0) {
            return nullptr;
        }
        if (chunks != nullptr && H5Pset_deflate(properties.get(), static_cast<unsigned>(chunks->level)) < 0) {
            return nullptr;
        }
    }
    H5Handle dataset(H5Dcreate2(id, name.c_str(), described.type.get(), described.space.get(), H5P_DEFAULT,
                                properties.get(), H5P_DEFAULT),
                     H5Dclose);
    properties.reset();
    if (!dataset.valid()) {
        return nullptr;
    }
    auto child = std::make_unique<H5Dataset>(dataset.release(), mode);
    H5Dataset* result = child.get();
    children.push_back(std::move(child));
    result->format = GetDataFormat(result->id, described.type.get(), described.space.get());
    result->WriteData(view, described.type.get());
    return result;
}

}  // namespace DataAPI::H5Wrapper
