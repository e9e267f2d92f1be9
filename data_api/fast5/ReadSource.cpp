/*
 * Opens one fast5 file, works out its layout and hands out its reads. The layout settled in open
 * decides the path of later calls: a multi-read file stays in file_ and each request builds a new
 * read object over its groups, while a single-read file has one shared legacy_read_. Reads of a
 * multi-read file are bound to token_, which Close drops before the file. After Close, GetRead and
 * CreateRead throw.
 */
#include "data_api/fast5/ReadSource.h"

#include <stdexcept>

#include "data_api/fast5/LegacyReadData.h"
#include "data_api/fast5/Lifetime.h"
#include "data_api/fast5/ReadData.h"

namespace DataAPI::Fast5 {

namespace {

// GetReadIds compares and cuts this prefix with a literal length of 5, so a prefix of another
// length needs a change there too.
constexpr const char* kReadPrefix = "read_";

// Read ids become part of an HDF5 path; one holding '/' would reach into
// another group, so it never names a read of this file.
bool UsableInPath(const std::string& read_id) { return read_id.find('/') == std::string::npos; }

}  // namespace

ReadSource::ReadSource(const std::string& file_name, int mode, bool single_read)
    : DataAPI::ReadSource(file_name), mode_(mode) {
    open(mode, single_read);
}

void ReadSource::open(int mode, bool single_read) {
    if (mode == H5Wrapper::ReadOnly || mode == H5Wrapper::ReadWrite) {
        file_ = std::make_unique<H5Wrapper::H5File>(file_name, static_cast<H5Wrapper::AccessMode>(mode));
        if (file_->Exists("Raw")) {
            // The open file moves into the legacy read, so file_ is null from here on and
            // single-read paths must go through legacy_read_.
            legacy_read_ = std::make_shared<Legacy::ReadData>(file_name, mode, std::move(file_), "");
            multi_read_ = false;
            // A file mode of 0 leaves the source closed with no id listed.
            is_open = legacy_read_->FileMode() != 0;
            if (is_open) {
                read_ids.push_back(legacy_read_->read_id);
            }
        } else {
            multi_read_ = true;
            token_ = MakeLifetimeToken();
            is_open = true;
        }
        return;
    }
    // Only creating modes get this far; for an existing file the layout is detected above and
    // `single_read` has no effect. file_ stays null here, and is_open is set so that CreateRead
    // accepts the first read.
    if (single_read) {
        multi_read_ = false;
        is_open = true;
        return;
    }
    multi_read_ = true;
    file_ = std::make_unique<H5Wrapper::H5File>(file_name, static_cast<H5Wrapper::AccessMode>(mode));
    token_ = MakeLifetimeToken();
    is_open = true;
}

ReadSource::~ReadSource() { ReadSource::Close(); }

const std::vector<std::string>& ReadSource::GetReadIds() {
    // An empty list means the index has not been walked yet. A root group "read_ab12" gives the id
    // "ab12", while "summary" goes to others_.
    if (is_open && multi_read_ && read_ids.empty()) {
        // A damaged part of the index must not take the rest of the reads
        // with it; what it hid is counted for the caller to report.
        for (const auto& name : file_->ListGroupsAsFarAsReadable(unlisted_)) {
            if (name.compare(0, 5, kReadPrefix) == 0) {
                read_ids.push_back(name.substr(5));
            } else {
                others_.push_back(name);
            }
        }
    }
    return read_ids;
}

std::shared_ptr<DataAPI::ReadData> ReadSource::GetRead(const std::string& read_id) {
    if (!is_open) {
        throw std::runtime_error("Cannot get read from closed file.");
    }
    if (multi_read_) {
        const std::string group_name = kReadPrefix + read_id;
        // The slash test comes first, so an id that would form a deeper path is never looked up in
        // the file.
        if (!UsableInPath(read_id) || !file_->Exists(group_name)) {
            throw std::runtime_error("Read id '" + read_id + "' not found in multi-read fast5 file.");
        }
        H5Wrapper::H5Group* group = file_->OpenGroup(group_name);
        if (group == nullptr) {
            throw std::runtime_error("Could not open read group '" + group_name + "'.");
        }
        return std::make_shared<ReadData>(group, read_id, true, Lifetime().Extend(token_));
    }
    if (!read_ids.empty() && read_id == read_ids.front()) {
        return legacy_read_;
    }
    throw std::runtime_error("Read id '" + read_id + "' not found in legacy fast5 file.");
}

std::shared_ptr<DataAPI::ReadData> ReadSource::CreateRead(const std::string& read_id) {
    if (!is_open) {
        throw std::runtime_error("Cannot add read to closed file.");
    }
    if (multi_read_) {
        const std::string group_name = kReadPrefix + read_id;
        if (!UsableInPath(read_id)) {
            throw std::runtime_error("Cannot create read '" + read_id + "'. Read ids cannot contain '/'.");
        }
        if (file_->Exists(group_name)) {
            throw std::runtime_error("Cannot create read '" + read_id + "'. Read id already exists in file.");
        }
        H5Wrapper::H5Group* group = file_->CreateGroup(group_name);
        if (group == nullptr) {
            throw std::runtime_error("Cannot create read '" + read_id +
                                     "'. Could not create its read group.");
        }
        auto read = std::make_shared<ReadData>(group, read_id, false, Lifetime().Extend(token_));
        // An unlisted file keeps its empty list, so that a later GetReadIds walks the index and
        // finds this read with the others. Adding the id now would make the list look complete and
        // hide them.
        if (!read_ids.empty()) {
            read_ids.push_back(read_id);
        }
        return read;
    }
    if (!read_ids.empty()) {
        throw std::runtime_error("Cannot create second read in single-read file.");
    }
    legacy_read_ = std::make_shared<Legacy::ReadData>(file_name, mode_, read_id);
    is_open = legacy_read_->FileMode() != 0;
    if (is_open) {
        // The file exists from now on, so Mode() reports read-write instead of the creating mode.
        mode_ = H5Wrapper::ReadWrite;
        read_ids.push_back(read_id);
    }
    return legacy_read_;
}

void ReadSource::Close() {
    // This drops only the source's share; a caller still holding the legacy read keeps it alive.
    legacy_read_.reset();
    // Reads still held elsewhere see the token gone and leave the freed
    // groups alone.
    token_.reset();
    file_.reset();
    is_open = false;
    mode_ = 0;
    unlisted_ = 0;
    others_.clear();
    read_ids.clear();
}

}  // namespace DataAPI::Fast5
