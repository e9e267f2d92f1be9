#include "data_api/hdf5/H5Dataset.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_api/hdf5/H5DataFormat.h"
#include "data_api/hdf5/H5Handle.h"
#include "data_api/hdf5/H5Mutex.h"
#include "data_source/views/CompressedDataView.h"

namespace DataAPI::H5Wrapper {

namespace {

using skua::data_wrappers::CompressedDataView;
using skua::data_wrappers::DataFormat;
using skua::data_wrappers::DataType;
using skua::data_wrappers::DataView;

// Field order matters here: DataFormat's own equality compares the same
// members, tables field by field.
bool FormatsMatch(const DataFormat& stored, const DataFormat& wanted) {
  if (stored.type == DataType::String && wanted.type == DataType::String) {
    return true;
  }
  return stored == wanted;
}

void AssignText(DataView& view, const char* text, std::size_t max_length) {
  if (view.string_target == nullptr) {
    throw std::runtime_error("Cannot read a string dataset into a view without a target string.");
  }
  const std::size_t length = text != nullptr ? strnlen(text, max_length) : 0;
  view.string_target->assign(text != nullptr ? text : "", length);
  view.data = view.string_target->data();
  view.format.element_size = view.string_target->size();
}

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
  const uint64_t chunk_count = (total + chunks.chunkSize - 1) / chunks.chunkSize;
  if (chunks.chunkSizes.size() < chunk_count) {
    throw std::runtime_error("Compressed data holds fewer chunks than the dataset needs.");
  }
  const uint8_t* packed = chunks.compressed.data();
  const uint64_t packed_size = chunks.compressed.size();
  uint64_t packed_offset = 0;
  for (uint64_t k = 0; k < chunk_count; ++k) {
    const uint64_t chunk_bytes = chunks.chunkSizes[k];
    if (chunk_bytes > packed_size - packed_offset) {
      throw std::runtime_error("Compressed chunk sizes exceed the compressed data.");
    }
    const uint64_t begin = k * chunks.chunkSize;
    const std::array<hsize_t, 2> offset{matrix ? begin / row_bytes : begin / format.element_size, 0};
    if (H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, offset.data(), chunk_bytes, packed + packed_offset) < 0) {
      throw std::runtime_error("Could not write compressed chunk to dataset.");
    }
    packed_offset += chunk_bytes;
  }
}

} // namespace

H5Dataset::~H5Dataset() {
  H5Dataset::Close();
}

void H5Dataset::Close() {
  if (id >= 0) {
    std::lock_guard<std::mutex> lock(H5Mutex);
    H5Dclose(id);
    id = -1;
  }
  mode = Closed;
}

void H5Dataset::WriteData(const DataView& view, hid_t type) {
  const auto* compressed = dynamic_cast<const CompressedDataView*>(&view);
  if (compressed != nullptr && compressed->chunks) {
    WriteChunks(id, view, *compressed->chunks);
    return;
  }
  if (view.format.count == 0 || view.format.element_size == 0) {
    return;
  }
  if (view.data == nullptr) {
    throw std::runtime_error("Cannot write dataset from a view without data.");
  }
  if (H5Dwrite(id, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, view.data) < 0) {
    throw std::runtime_error("Could not write data to dataset.");
  }
}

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
  std::lock_guard<std::mutex> lock(H5Mutex);
  if (view.format.type == DataType::String) {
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
    AssignText(view, buffer.data(), size);
    return true;
  }
  TypeAndSpace memory = MakeTypeAndSpace(view);
  if (!memory.type.valid()) {
    return false;
  }
  if (view.format.count == 0) {
    return true;
  }
  return H5Dread(id, memory.type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, view.data) >= 0;
}

uint64_t H5Dataset::StoredBytes() const {
  std::lock_guard<std::mutex> lock(H5Mutex);
  return id < 0 ? 0 : static_cast<uint64_t>(H5Dget_storage_size(id));
}

} // namespace DataAPI::H5Wrapper
