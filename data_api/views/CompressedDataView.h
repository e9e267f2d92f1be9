#pragma once
// A data view with a zlib-compressed copy of its data, cut into chunks of a
// fixed number of elements, so the file layer can write each chunk directly
// as a compressed chunk of a chunked data set without compressing again.
// Unlike the plain view it owns something: the compressed bytes and the
// chunk list over them.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/CompressedChunks.h"
#include "data_api/views/DataView.h"

namespace skua::data_wrappers {

class CompressedDataView : public DataView {
public:
    CompressedDataView() = default;
    using DataView::DataView;

    // The chunks point into compressed_bytes, so a copy could not share
    // them; moving keeps the vector's storage and with it the chunks.
    CompressedDataView(const CompressedDataView&) = delete;
    CompressedDataView& operator=(const CompressedDataView&) = delete;
    CompressedDataView(CompressedDataView&&) = default;
    CompressedDataView& operator=(CompressedDataView&&) = default;
    ~CompressedDataView() override = default;

    // As DataView::Clear, and drops the compression (the byte vector keeps
    // its capacity for the next Compress).
    void Clear() override;

    // Compresses the viewed data in chunks of chunk elements at zlib level
    // level, replacing any earlier compression. For a matrix the chunk must
    // be a multiple of the column count, so every chunk but the last holds
    // whole rows. May be called again after the data changes.
    void Compress(std::uint64_t chunk, int level);

    // Set by Compress; null while the view is uncompressed.
    std::unique_ptr<Common::CompressedChunks> chunks;
    // The memory the chunks are packed into.
    std::vector<std::uint8_t> compressed_bytes;
};

}  // namespace skua::data_wrappers
