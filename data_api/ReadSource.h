#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "data_api/ReadData.h"

namespace DataAPI {

// One open read file. A source has a single owner; the reads it hands out
// must not be used after it is closed or destroyed (unless a back end says
// otherwise). Every back end's destructor closes its file first.
class ReadSource {
public:
    virtual ~ReadSource() = default;

    ReadSource(const ReadSource&) = delete;
    ReadSource& operator=(const ReadSource&) = delete;

    // Every read id of the file once; empty after Close. The reference stays
    // valid until the next CreateRead or Close.
    virtual const std::vector<std::string>& GetReadIds() = 0;
    // The read with members and metadata loaded; throws std::runtime_error
    // when the source is closed or does not hold the id.
    virtual std::shared_ptr<ReadData> GetRead(const std::string& read_id) = 0;
    // A new read with only its id set; throws std::runtime_error when the id
    // exists or the file can hold no further read.
    virtual std::shared_ptr<ReadData> CreateRead(const std::string& read_id) = 0;
    // Releases the file; a second call does nothing.
    virtual void Close() = 0;

    std::string file_name;
    std::vector<std::string> read_ids;
    std::atomic<bool> is_open{false};

protected:
    explicit ReadSource(std::string name) : file_name(std::move(name)) {}
};

}  // namespace DataAPI
