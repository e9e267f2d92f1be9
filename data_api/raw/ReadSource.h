#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data_api/ReadSource.h"
#include "data_api/raw/ReadData.h"

namespace DataAPI::SimpleRaw {

// A read source over one raw read file, holding at most one read. Mode 4
// opens and loads the file at once; modes 1 (truncate) and 2 (new file)
// only record the name, and CreateRead makes the file.
class ReadSource : public DataAPI::ReadSource {
public:
    ReadSource(const std::string& file_name, int open_mode);
    ~ReadSource() override;

    const std::vector<std::string>& GetReadIds() override;
    std::shared_ptr<DataAPI::ReadData> GetRead(const std::string& read_id) override;
    std::shared_ptr<DataAPI::ReadData> CreateRead(const std::string& read_id) override;
    void Close() override;

private:
    // Recorded once a read was created, so that a CreateRead after Close
    // cannot silently truncate the file just written.
    static constexpr int kCreated = 8;

    std::shared_ptr<ReadData> read_;
    int mode_ = 0;
};

}  // namespace DataAPI::SimpleRaw
