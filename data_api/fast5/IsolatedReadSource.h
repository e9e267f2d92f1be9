#pragma once
// A fast5 file read through a reader process (ReaderProcess): a read source
// like any other to its users, whose reads arrive with their metadata and
// stored signal and are inflated here. It reads only: it has no analyses
// and writes nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data_api/ReadSource.h"
#include "data_api/fast5/ReaderProcess.h"

namespace DataAPI::Fast5 {

class IsolatedReadSource : public DataAPI::ReadSource {
public:
    // Lists the reads of `file_name`, from the answer to `listing` when it
    // was requested before. Throws ReaderFault when reading the file faulted
    // the reader, std::runtime_error when it cannot be opened or listed.
    IsolatedReadSource(std::shared_ptr<ReaderProcess> reader, const std::string& file_name,
                       std::optional<ReaderProcess::Ticket> listing = std::nullopt);
    ~IsolatedReadSource() override;

    const std::vector<std::string>& GetReadIds() override;
    // Throws ReaderFault when reading the read faulted the reader.
    std::shared_ptr<DataAPI::ReadData> GetRead(const std::string& read_id) override;
    std::shared_ptr<DataAPI::ReadData> CreateRead(const std::string& read_id) override;
    void Close() override;

    // Asks for a read ahead of its GetRead, so the reader works on it while
    // earlier reads are used. Any thread; each id once.
    void Prefetch(const std::string& read_id);

    bool IsMultiRead() const { return multi_read_; }
    // Entries of a damaged index of reads that could not be listed.
    uint64_t UnlistedEntries() const { return unlisted_; }
    // Root groups not named as reads are (multi-read layout).
    const std::vector<std::string>& OtherGroups() const { return others_; }

private:
    std::shared_ptr<ReaderProcess> reader_;
    bool multi_read_ = true;
    uint64_t unlisted_ = 0;
    std::vector<std::string> others_;
    std::mutex mutex_;
    std::map<std::string, ReaderProcess::Ticket> prefetched_;
};

// One read as the reader process sent it.
class IsolatedReadData : public DataAPI::ReadData {
public:
    explicit IsolatedReadData(ReadRecord record);

    std::vector<NamedPath> GetAnalysisList() override;
    std::shared_ptr<AnalysisData> GetAnalysisData(const NamedPath& path) override;
    std::vector<int16_t> GetRawData(uint32_t start, uint32_t count) override;
    std::vector<float> GetScaledRawData(uint32_t start, uint32_t count) override;
    void SetMetaData(const AttributeGroups& metadata) override;
    void SetRawData(const std::vector<int16_t>& samples) override;
    void SetScaledRawData(const std::vector<float>& samples) override;
    std::shared_ptr<AnalysisData> AddAnalysisData(const std::string& name,
                                                  const AttributeMap& attributes) override;

    // Samples the file stores for the read beyond its "duration" of 0.
    uint64_t UnreadSamples() const { return signal_.unread_samples; }

private:
    StoredSignal signal_;
};

}  // namespace DataAPI::Fast5
