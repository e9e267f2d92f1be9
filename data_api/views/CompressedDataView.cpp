#include "data_api/views/CompressedDataView.h"

#include <stdexcept>

namespace skua::data_wrappers {

void CompressedDataView::Clear() {
    DataView::Clear();
    chunks.reset();
    compressed_bytes.clear();
}

void CompressedDataView::Compress(std::uint64_t chunk, int level) {
    if (format.rows != 0 && format.columns != 0 && chunk % format.columns != 0) {
        throw std::runtime_error("Compression chunksize for 2d arrays must be a multiple of num columns.");
    }
    std::uint64_t chunkBytes = 0;
    std::uint64_t dataBytes = 0;
    if (__builtin_mul_overflow(chunk, format.element_size, &chunkBytes) ||
        __builtin_mul_overflow(format.count, format.element_size, &dataBytes)) {
        throw std::runtime_error("Data view too large to compress.");
    }
    if (chunkBytes == 0) {
        throw std::runtime_error("Compression chunk size cannot be zero.");
    }
    // Made before the byte vector is touched: a null data pointer with a
    // size is refused while the earlier compression is still intact.
    const VecView<const std::uint8_t> input(static_cast<const std::uint8_t*>(data), dataBytes, 1);

    const std::uint64_t count = Common::CompressedChunks::ChunkCount(dataBytes, chunkBytes);
    const std::uint64_t bound = Common::CompressedChunks::ChunkBound(chunkBytes);
    std::uint64_t bufferBytes = 0;
    if (__builtin_mul_overflow(count, bound, &bufferBytes)) {
        throw std::runtime_error("Data view too large to compress.");
    }

    // Resizing may move the bytes the earlier chunks point into, so they
    // go first; from here on the view is uncompressed until Compress ends.
    chunks.reset();
    compressed_bytes.resize(bufferBytes);
    const VecView<std::uint8_t> output(compressed_bytes);
    chunks = std::make_unique<Common::CompressedChunks>(input, output, chunkBytes, level);
}

}  // namespace skua::data_wrappers
