#pragma once

#include <hdf5.h>

#include "data_api/hdf5/H5Object.h"
#include "data_api/hdf5/StoredChunks.h"
#include "data_api/views/DataFormat.h"
#include "data_api/views/DataView.h"

namespace DataAPI::H5Wrapper {

// An HDF5 data set with the data format it was opened or created with.
// Owned by the group it came from.
class H5Dataset : public H5Object {
public:
    H5Dataset(hid_t dataset_id, AccessMode dataset_mode) : H5Object(dataset_id, dataset_mode) {}
    ~H5Dataset() override;

    void Close() override;

    // Reads the whole data set into `view`, whose format must equal `format`
    // (any two String formats match) and whose memory the caller allocated
    // from it. A String view gets its text assigned. True when HDF5 read the
    // data.
    // A chunk the file does not hold (it would read as zeros) throws, and so
    // do declared chunks larger than ChunkSizeAccepted allows (before
    // anything is allocated for them).
    bool ReadData(skua::data_wrappers::DataView& view);
    // The stored chunks of a one-dimensional, deflated data set of the
    // view's format, as ReadData would inflate them; false (and nothing
    // read) for any other layout. Throws as ReadData does for a chunk the
    // file does not hold or cannot give, or declared too large.
    bool ReadStoredChunks(const skua::data_wrappers::DataView& view, StoredChunks& chunks);

    // Writes the view's data with `type` as memory type, or its precompressed
    // chunks as they are for a compressed view. Throws when a write fails.
    // Used by H5Group::CreateDataset with H5Mutex held.
    void WriteData(const skua::data_wrappers::DataView& view, hid_t type);

    // Bytes the file holds for the data set (compressed, as stored); 0 when
    // nothing was written or HDF5 cannot tell.
    uint64_t StoredBytes() const;

    skua::data_wrappers::DataFormat format;

private:
    // With H5Mutex held.
    bool readStoredChunks(hid_t memory_type, std::uint64_t total_bytes, StoredChunks& chunks);
};

}  // namespace DataAPI::H5Wrapper
