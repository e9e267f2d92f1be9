/*
 * Hands out the one read of a raw read file, loaded by the constructor or made by CreateRead, and
 * shares its ownership with callers. The list of ids and read_ are filled and cleared together,
 * and mode_ decides whether a file may still be created.
 */
#include "data_api/raw/ReadSource.h"

#include <stdexcept>

namespace DataAPI::SimpleRaw {

ReadSource::ReadSource(const std::string& file_name, int open_mode)
    : DataAPI::ReadSource(file_name), mode_(open_mode) {
    if (open_mode == RawReadFile::kRead) {
        read_ = std::make_shared<ReadData>(file_name, open_mode);
        read_ids.push_back(read_->read_id);
    }
    is_open = true;
}

// The qualified call names this class's own Close, as virtual dispatch does not reach further
// derived classes during destruction.
ReadSource::~ReadSource() { ReadSource::Close(); }

const std::vector<std::string>& ReadSource::GetReadIds() { return read_ids; }

std::shared_ptr<DataAPI::ReadData> ReadSource::GetRead(const std::string& read_id) {
    if (read_ids.empty() || read_ids.front() != read_id || !read_) {
        throw std::runtime_error("Read id '" + read_id + "' not found in source.");
    }
    return read_;
}

std::shared_ptr<DataAPI::ReadData> ReadSource::CreateRead(const std::string& read_id) {
    if (!read_ids.empty()) {
        throw std::runtime_error("Cannot create second read in single-read file.");
    }
    // Built before any member changes, so a failed open leaves the source as it was.
    auto read = std::make_shared<ReadData>(file_name, mode_);
    if (mode_ == RawReadFile::kCreate || mode_ == RawReadFile::kCreateNew) {
        read->read_id = read_id;
    }
    is_open = true;
    read_ = std::move(read);
    // After Close the id list is empty again, so this mode is what stops another creation:
    // RawReadFile::Open rejects it as unrecognized.
    mode_ = kCreated;
    read_ids.push_back(read_id);
    return read_;
}

void ReadSource::Close() {
    // Drops this source's share; a caller still holding the read can go on using it.
    read_.reset();
    is_open = false;
    read_ids.clear();
}

}  // namespace DataAPI::SimpleRaw
