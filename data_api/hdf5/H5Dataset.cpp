/*
 * Reads and writes the contents of one data set through a view. A read first compares the view's
 * format with the data set's and then takes one of three ways: text is assigned to the view's
 * target string, deflated one-dimensional numbers are fetched as raw chunks and inflated after the
 * lock is released, and the rest goes through H5Dread once its storage has been checked.
 * ReadStoredChunks stops before inflating and leaves that to its caller. Writing either stores
 * ready-made compressed chunks as they are or hands the view's buffer to HDF5.
 */
#include "data_api/hdf5/H5Dataset.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "data_api/hdf5/H5Attributes.h"
#include "data_api/hdf5/H5DataFormat.h"
#include "data_api/hdf5/H5Handle.h"
#include "data_api/hdf5/H5Lock.h"
#include "data_api/hdf5/StoredChunks.h"
#include "data_api/views/CompressedDataView.h"

namespace DataAPI::H5Wrapper {

namespace {

using skua::data_wrappers::CompressedDataView;
using skua::data_wrappers::DataFormat;
using skua::data_wrappers::DataType;
using skua::data_wrappers::DataView;

// Field order matters here: DataFormat's own equality compares the same
// members, tables field by field.
bool FormatsMatch(const DataFormat& stored, const DataFormat& wanted) {
    // Text lengths may differ, because reading sizes the target string by what it finds in the
    // file.
    if (stored.type == DataType::String && wanted.type == DataType::String) {
        return true;
    }
    return stored == wanted;
}

// Copies up to the first NUL, or max_length bytes if there is none, and then points the view at
// the target string's own buffer. Changing that string later can leave view.data dangling. The
// text "abc" in a 10-byte field gives an element_size of 3, without a terminator.
void AssignText(DataView& view, const char* text, std::size_t max_length) {
    if (view.string_target == nullptr) {
        throw std::runtime_error("Cannot read a string dataset into a view without a target string.");
    }
    const std::size_t length = text != nullptr ? strnlen(text, max_length) : 0;
    view.string_target->assign(text != nullptr ? text : "", length);
    view.data = view.string_target->data();
    view.format.element_size = view.string_target->size();
}

// HDF5's file driver records the system's reason for a failed write ("No
// space left on device") in the error stack of the call that failed; it is
// what the user must act on, so a failed write names it.
std::runtime_error WriteFailure(const std::string& what) {
    // Has to run right after the failed call, since the next ordinary HDF5 call clears the error
    // stack.
    std::string reason;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_DOWNWARD,
        [](unsigned, const H5E_error2_t* error, void* found) -> herr_t {
            constexpr std::string_view kMarker = "error message = '";
            const std::string_view desc = error->desc == nullptr ? std::string_view() : error->desc;
            const std::size_t at = desc.find(kMarker);
            if (at == std::string_view::npos) {
                return 0;
            }
            // From "error message = 'No space left on device'" the part between the quotes is
            // kept. A description without a closing quote is passed over.
            const std::size_t begin = at + kMarker.size();
            const std::size_t end = desc.find('\'', begin);
            if (end == std::string_view::npos) {
                return 0;
            }
            *static_cast<std::string*>(found) = std::string(desc.substr(begin, end - begin));
            // A nonzero result ends the walk, so the first quoted reason found is the one
            // reported.
            return 1;
        },
        &reason);
    // Gives "Could not write data to dataset: No space left on device." or, without a reason,
    // "Could not write data to dataset."
    return std::runtime_error(reason.empty() ? what + "." : what + ": " + reason + ".");
}

// Stores chunks that are compressed already, so HDF5 runs no filter on them. They lie back to back
// in `compressed`, each as long as its entry in `chunkSizes`, while `chunkSize` is the
// uncompressed size they share.
void WriteChunks(hid_t dataset, const DataView& view, const Common::CompressedChunks& chunks) {
    const DataFormat& format = view.format;
    const uint64_t total = format.count * format.element_size;
    if (total == 0) {
        return;
    }
    const bool matrix = format.rows != 0 && format.columns != 0;
    const uint64_t row_bytes = matrix ? format.element_size * format.columns : format.element_size;
    // The data set's chunks are cut at whole elements (rows); compressed
    // chunks of another size would be stored under the wrong offsets.
    if (chunks.chunkSize == 0 || chunks.chunkSize % row_bytes != 0) {
        throw std::runtime_error("Compressed chunk size does not match the dataset's chunking.");
    }
    // Rounds up so that a partial last chunk counts: 10,000 bytes in chunks of 4,096 need 3, the
    // last of them holding 1,808 bytes of data.
    const uint64_t chunk_count = (total + chunks.chunkSize - 1) / chunks.chunkSize;
    if (chunks.chunkSizes.size() < chunk_count) {
        throw std::runtime_error("Compressed data holds fewer chunks than the dataset needs.");
    }
    const uint8_t* packed = chunks.compressed.data();
    const uint64_t packed_size = chunks.compressed.size();
    uint64_t packed_offset = 0;
    for (uint64_t k = 0; k < chunk_count; ++k) {
        const uint64_t chunk_bytes = chunks.chunkSizes[k];
        // Compared by subtraction because a sum could wrap around. packed_offset stays at or below
        // packed_size, so the difference cannot wrap either.
        if (chunk_bytes > packed_size - packed_offset) {
            throw std::runtime_error("Compressed chunk sizes exceed the compressed data.");
        }
        const uint64_t begin = k * chunks.chunkSize;
        // HDF5 wants the chunk's position in elements, not bytes. For a matrix of 100 two-byte
        // columns in chunks of 4,000 bytes, the chunk with k = 2 begins at byte 8,000, which is
        // row 40. The column is 0 because chunks are taken to span whole rows.
        const std::array<hsize_t, 2> offset{matrix ? begin / row_bytes : begin / format.element_size, 0};
        // The filter mask of 0 records that no filter was skipped, so a reader runs the data set's
        // full filter pipeline on these bytes.
        if (H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, offset.data(), chunk_bytes, packed + packed_offset) < 0) {
            throw WriteFailure("Could not write compressed chunk to dataset");
        }
        packed_offset += chunk_bytes;
    }
}

// Whether the file holds all of the data set's data: a chunk it does not
// hold (never written, or lost to a damaged chunk index), or a contiguous
// data set never written, would read as HDF5's fill value, zeros no reader
// could tell from data. Throws naming the data set when not.
// Called with H5Mutex held.
void CheckEverythingStored(hid_t dataset) {
    const auto missing = [dataset]() {
        return std::runtime_error(
            "Data of '" + ObjectPath(dataset) +
            "' is missing from the file: its chunk index is damaged or the data was never "
            "written.");
    };
    H5Handle create(H5Dget_create_plist(dataset), H5Pclose);
    const H5D_layout_t layout = create.valid() ? H5Pget_layout(create.get()) : H5D_LAYOUT_ERROR;
    if (layout != H5D_CHUNKED) {
        // Without chunks there is no index to count, so the library's space status decides. A
        // layout that cannot be read is treated as missing data instead of being let through.
        H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
        if (layout == H5D_LAYOUT_ERROR || H5Dget_space_status(dataset, &status) < 0 ||
            status != H5D_SPACE_STATUS_ALLOCATED) {
            throw missing();
        }
        return;
    }
    // The library's space status miscounts chunked data sets; the chunks in
    // the index are counted against those the extent needs instead.
    H5Handle space(H5Dget_space(dataset), H5Sclose);
    const int rank = space.valid() ? H5Sget_simple_extent_ndims(space.get()) : -1;
    std::array<hsize_t, H5S_MAX_RANK> extent{};
    std::array<hsize_t, H5S_MAX_RANK> chunk{};
    if (rank < 1 || H5Sget_simple_extent_dims(space.get(), extent.data(), nullptr) != rank ||
        H5Pget_chunk(create.get(), rank, chunk.data()) != rank) {
        throw missing();
    }
    hsize_t expected = 1;
    for (std::size_t d = 0; d < static_cast<std::size_t>(rank); ++d) {
        if (chunk[d] == 0) {
            throw missing();
        }
        // Rounds up in each dimension: an extent of 100 by 30 in chunks of 40 by 30 needs 3 * 1 =
        // 3 chunks. A dimension of 0 makes the product 0, so an empty data set passes.
        expected *= (extent[d] + chunk[d] - 1) / chunk[d];
    }
    hsize_t stored = 0;
    // This HDF5 wants the data set's own space here, not H5S_ALL.
    if (H5Dget_num_chunks(dataset, space.get(), &stored) < 0 || stored < expected) {
        throw missing();
    }
}

// Refuses a chunked data set whose declared chunks are larger than
// ChunkSizeAccepted allows, before HDF5 or this layer allocates one: the
// data set is named with its chunk size and its own size.
// Called with H5Mutex held.
void CheckDeclaredChunkSize(hid_t dataset) {
    H5Handle create(H5Dget_create_plist(dataset), H5Pclose);
    // Other layouts declare no chunks to judge.
    if (!create.valid() || H5Pget_layout(create.get()) != H5D_CHUNKED) {
        return;
    }
    H5Handle space(H5Dget_space(dataset), H5Sclose);
    H5Handle type(H5Dget_type(dataset), H5Tclose);
    const int rank = space.valid() ? H5Sget_simple_extent_ndims(space.get()) : -1;
    std::array<hsize_t, H5S_MAX_RANK> extent{};
    std::array<hsize_t, H5S_MAX_RANK> chunk{};
    if (!type.valid() || rank < 1 || H5Sget_simple_extent_dims(space.get(), extent.data(), nullptr) != rank ||
        H5Pget_chunk(create.get(), rank, chunk.data()) != rank) {
        return;  // left to the reading, which fails on it
    }
    const std::uint64_t element_bytes = H5Tget_size(type.get());
    std::uint64_t chunk_elements = 1;
    std::uint64_t data_elements = 1;
    // Once this is set, the remaining multiplications are skipped and the data set is refused,
    // just as if its chunks were too large.
    bool overflow = false;
    for (int d = 0; d < rank; ++d) {
        overflow = overflow || __builtin_mul_overflow(chunk_elements, chunk[d], &chunk_elements);
        overflow = overflow || __builtin_mul_overflow(data_elements, extent[d], &data_elements);
    }
    std::uint64_t chunk_bytes = 0;
    std::uint64_t data_bytes = 0;
    overflow = overflow || __builtin_mul_overflow(chunk_elements, element_bytes, &chunk_bytes) ||
               __builtin_mul_overflow(data_elements, element_bytes, &data_bytes);
    if (overflow || !ChunkSizeAccepted(chunk_bytes, data_bytes)) {
        throw std::runtime_error(
            "Data set '" + ObjectPath(dataset) + "' declares chunks of " + std::to_string(chunk_elements) +
            " elements (" + std::to_string(chunk_bytes) + " bytes), larger than the data set itself (" +
            std::to_string(data_elements) + " elements): chunks larger than their data set are read up to " +
            std::to_string(kMaxChunkBytesBeyondData) + " bytes.");
    }
}

}  // namespace

// The qualified name calls this class's Close without virtual dispatch, which could not reach a
// derived class during destruction anyway.
H5Dataset::~H5Dataset() { H5Dataset::Close(); }

// Setting id to -1 makes a second call harmless, so the destructor has nothing left to close after
// an explicit Close. The lock is taken just when there is a handle to give back.
void H5Dataset::Close() {
    if (id >= 0) {
        H5Lock lock;
        H5Dclose(id);
        id = -1;
    }
    mode = Closed;
}

// Takes no lock itself, so locking is up to the caller. `type` describes the elements in memory,
// and the buffer must cover the data set's whole extent, because H5S_ALL selects all of it.
void H5Dataset::WriteData(const DataView& view, hid_t type) {
    // Tested before view.data is looked at, so a compressed view is written from its chunks
    // whether or not it also has plain data.
    const auto* compressed = dynamic_cast<const CompressedDataView*>(&view);
    if (compressed != nullptr && compressed->chunks) {
        WriteChunks(id, view, *compressed->chunks);
        return;
    }
    // Ahead of the null check, so an empty view needs no buffer.
    if (view.format.count == 0 || view.format.element_size == 0) {
        return;
    }
    if (view.data == nullptr) {
        throw std::runtime_error("Cannot write dataset from a view without data.");
    }
    if (H5Dwrite(id, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, view.data) < 0) {
        throw WriteFailure("Could not write data to dataset");
    }
}

// Callers have two kinds of failure to handle. False means the data set cannot be described or a
// reading step failed; exceptions report a closed object, a format mismatch, missing or refused
// chunks, or a text view without a target string.
bool H5Dataset::ReadData(DataView& view) {
    if (id < 0) {
        throw std::runtime_error("Cannot read data from an invalid or closed object.");
    }
    if (!FormatsMatch(format, view.format)) {
        throw std::runtime_error("Data to be read does not match format of dataset.");
    }
    // A data set that cannot be described has nothing a view could hold.
    if (view.format.type == DataType::None) {
        return false;
    }
    H5Lock lock;
    if (view.format.type == DataType::String) {
        // The format does not tell variable-length text from fixed-length text, and the two are
        // read into different buffers, so the stored type is asked.
        H5Handle type(H5Dget_type(id), H5Tclose);
        if (!type.valid()) {
            return false;
        }
        if (H5Tis_variable_str(type.get()) > 0) {
            char* text = nullptr;
            if (H5Dread(id, type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &text) < 0) {
                return false;
            }
            // HDF5's buffer is released even when assigning the text throws.
            const std::unique_ptr<char, herr_t (*)(void*)> owned(text, H5free_memory);
            AssignText(view, text, text != nullptr ? std::strlen(text) : 0);
            return true;
        }
        const std::size_t size = H5Tget_size(type.get());
        H5Handle space(H5Dget_space(id), H5Sclose);
        const hssize_t elements = space.valid() ? H5Sget_simple_extent_npoints(space.get()) : -1;
        if (size == 0 || elements < 0) {
            return false;
        }
        // Room for every element, though a String data set holds at most one.
        std::vector<char> buffer(size * static_cast<std::size_t>(std::max<hssize_t>(elements, 1)), 0);
        if (H5Dread(id, type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data()) < 0) {
            return false;
        }
        // Bounded by the size of one element, since a text may fill its field without a NUL.
        AssignText(view, buffer.data(), size);
        return true;
    }
    TypeAndSpace memory = MakeTypeAndSpace(view);
    if (!memory.type.valid()) {
        return false;
    }
    // There is nothing to transfer, and an empty data set is spared the storage checks below.
    if (view.format.count == 0) {
        return true;
    }
    CheckDeclaredChunkSize(id);
    const std::uint64_t total_bytes = view.format.count * view.format.element_size;
    // Tables and fixed-length texts need HDF5 to convert them to the view's layout, so just plain
    // numbers try the raw chunks. When readStoredChunks says no, the ordinary read below still
    // does the work.
    if (view.format.type != DataType::Table && view.format.type != DataType::FixedString) {
        StoredChunks chunks;
        if (readStoredChunks(memory.type.get(), total_bytes, chunks)) {
            // Closing the type and space handles is HDF5 work, so it happens while the lock is
            // still held. The lock is then released because inflating needs no HDF5, and other
            // threads can use the library meanwhile.
            memory = TypeAndSpace{};
            lock.unlock();
            return InflateChunks(chunks, static_cast<std::uint8_t*>(view.data), total_bytes);
        }
    }
    // Reached by what the raw path turned down, such as matrices, contiguous data or numbers in
    // another byte order, which H5Dread converts to the memory type.
    CheckEverythingStored(id);
    return H5Dread(id, memory.type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, view.data) >= 0;
}

// False means that the data does not qualify and has to be read another way, for instance with
// ReadData; `chunks` may be partly filled by then and must not be used. A missing or unreadable
// chunk throws instead. The same format check as in ReadData applies.
bool H5Dataset::ReadStoredChunks(const DataView& view, StoredChunks& chunks) {
    if (id < 0) {
        throw std::runtime_error("Cannot read data from an invalid or closed object.");
    }
    if (!FormatsMatch(format, view.format)) {
        throw std::runtime_error("Data to be read does not match format of dataset.");
    }
    const DataType type = view.format.type;
    if (type == DataType::None || type == DataType::String || type == DataType::Table ||
        type == DataType::FixedString || view.format.count == 0) {
        return false;
    }
    H5Lock lock;
    CheckDeclaredChunkSize(id);
    TypeAndSpace memory = MakeTypeAndSpace(view);
    return memory.type.valid() &&
           readStoredChunks(memory.type.get(), view.format.count * view.format.element_size, chunks);
}

// Both callers hold the lock and have checked the declared chunk size. False sends the caller
// elsewhere without an error, whereas an exception means that the file lacks data it ought to
// hold.
bool H5Dataset::readStoredChunks(hid_t memory_type, std::uint64_t total_bytes, StoredChunks& chunks) {
    H5Handle file_type(H5Dget_type(id), H5Tclose);
    // The inflated bytes are used as they are, without conversion, so the stored type must equal
    // the memory type, byte order included.
    if (!file_type.valid() || H5Tequal(file_type.get(), memory_type) <= 0) {
        return false;
    }
    H5Handle space(H5Dget_space(id), H5Sclose);
    // In one dimension chunk k starts at element k * chunk_elements, and the chunks joined in
    // order are the data. Matrix chunks would have to be rearranged.
    if (!space.valid() || H5Sget_simple_extent_ndims(space.get()) != 1) {
        return false;
    }
    H5Handle create(H5Dget_create_plist(id), H5Pclose);
    // Deflate must be the sole filter: a second one, such as shuffle, would leave bytes that
    // inflating alone does not restore.
    if (!create.valid() || H5Pget_layout(create.get()) != H5D_CHUNKED || H5Pget_nfilters(create.get()) != 1) {
        return false;
    }
    unsigned int flags = 0;
    std::size_t values = 0;
    char name[16] = {};
    unsigned int config = 0;
    // The filter's parameters are not asked for, because inflating does not depend on the
    // compression level.
    if (H5Pget_filter2(create.get(), 0, &flags, &values, nullptr, sizeof(name), name, &config) !=
        H5Z_FILTER_DEFLATE) {
        return false;
    }
    hsize_t chunk_elements = 0;
    const std::size_t element_size = H5Tget_size(memory_type);
    if (H5Pget_chunk(create.get(), 1, &chunk_elements) != 1 || chunk_elements == 0 || element_size == 0) {
        return false;
    }
    chunks.chunk_bytes = static_cast<std::size_t>(chunk_elements) * element_size;
    // For 10,000 two-byte samples in chunks of 4,096 elements, chunk_bytes is 8,192 and 20,000
    // bytes need 3 chunks; the last holds 3,616 bytes of data.
    const std::uint64_t count = (total_bytes + chunks.chunk_bytes - 1) / chunks.chunk_bytes;
    chunks.stored.assign(count, {});
    // H5Dread_chunk fills in one mask for each chunk. A set bit means that the filter was skipped
    // when the chunk was stored, so its bytes are not deflated.
    chunks.filter_masks.assign(count, 0);
    for (std::uint64_t k = 0; k < count; ++k) {
        const hsize_t offset = k * chunk_elements;
        hsize_t stored_size = 0;
        // A chunk the index does not find would read as zeros.
        if (H5Dget_chunk_storage_size(id, &offset, &stored_size) < 0 || stored_size == 0) {
            throw std::runtime_error("Chunk " + std::to_string(k + 1) + " of the " + std::to_string(count) +
                                     " chunks of '" + ObjectPath(id) +
                                     "' is missing from the file: its chunk index is damaged or the data was "
                                     "never written.");
        }
        // One larger than deflate could make of it is left to HDF5.
        if (stored_size > 2 * chunks.chunk_bytes + 1024) {
            return false;
        }
        chunks.stored[k].resize(static_cast<std::size_t>(stored_size));
        if (H5Dread_chunk(id, H5P_DEFAULT, &offset, &chunks.filter_masks[k], chunks.stored[k].data()) < 0) {
            throw std::runtime_error("Chunk " + std::to_string(k + 1) + " of the " + std::to_string(count) +
                                     " chunks of '" + ObjectPath(id) + "' cannot be read from the file.");
        }
    }
    return true;
}

// Counts the bytes taken up in the file, so deflated data gives its compressed size and not count
// times element size. A closed data set gives 0.
uint64_t H5Dataset::StoredBytes() const {
    H5Lock lock;
    return id < 0 ? 0 : static_cast<uint64_t>(H5Dget_storage_size(id));
}

}  // namespace DataAPI::H5Wrapper
