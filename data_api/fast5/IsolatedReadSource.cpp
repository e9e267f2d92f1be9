/*
 * Presents a fast5 file read by another process as an ordinary read source. Construction waits for
 * the listing; after that each read is one request ticket and one answer, and Prefetch may place
 * the request early and park the ticket in prefetched_ for GetRead to pick up. The answer becomes
 * a self-contained read object holding the signal as it was sent, which is turned into samples
 * again on each raw data call. Writing calls end in RefuseWriting.
 */
#include "data_api/fast5/IsolatedReadSource.h"

#include <stdexcept>
#include <utility>

#include "data_api/types/MetadataField.h"

namespace DataAPI::Fast5 {

namespace {

[[noreturn]] void RefuseWriting() {
    throw std::runtime_error("A fast5 file read through a reader process cannot be written.");
}

}  // namespace

IsolatedReadSource::IsolatedReadSource(std::shared_ptr<ReaderProcess> reader, const std::string& name,
                                       std::optional<ReaderProcess::Ticket> listing)
    : DataAPI::ReadSource(name), reader_(std::move(reader)) {
    // A listing requested earlier is used up here instead of asking the reader for the same file
    // twice.
    const ReaderProcess::Ticket ticket = listing ? *listing : reader_->RequestListing(name);
    ReadListing listed = reader_->TakeListing(ticket);
    read_ids = std::move(listed.ids);
    multi_read_ = listed.multi_read;
    unlisted_ = listed.unlisted;
    others_ = std::move(listed.others);
    is_open = true;
}

IsolatedReadSource::~IsolatedReadSource() { IsolatedReadSource::Close(); }

const std::vector<std::string>& IsolatedReadSource::GetReadIds() { return read_ids; }

std::shared_ptr<DataAPI::ReadData> IsolatedReadSource::GetRead(const std::string& read_id) {
    if (!is_open) {
        throw std::runtime_error("Cannot get read from closed file.");
    }
    std::optional<ReaderProcess::Ticket> ticket;
    {
        // The lock covers only the map, so waiting for the answer in TakeRead holds up no
        // Prefetch. The ticket leaves the map here, or Close would take the same answer again.
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = prefetched_.find(read_id); found != prefetched_.end()) {
            ticket = found->second;
            prefetched_.erase(found);
        }
    }
    if (!ticket) {
        ticket = reader_->RequestRead(file_name, read_id);
    }
    return std::make_shared<IsolatedReadData>(reader_->TakeRead(*ticket));
}

void IsolatedReadSource::Prefetch(const std::string& read_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An id already waiting is not asked for again: the map holds one ticket per id, so a second
    // ticket would be lost and its answer never taken.
    if (is_open && prefetched_.count(read_id) == 0) {
        prefetched_.emplace(read_id, reader_->RequestRead(file_name, read_id));
    }
}

std::shared_ptr<DataAPI::ReadData> IsolatedReadSource::CreateRead(const std::string& /*read_id*/) {
    RefuseWriting();
}

void IsolatedReadSource::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Answers asked for and never taken are taken now, so none is left
    // behind in the reader's queue.
    for (const auto& [id, ticket] : prefetched_) {
        // A failed answer is dropped so that the remaining tickets are still taken and its
        // exception does not escape the destructor, which also runs this.
        try {
            reader_->TakeRead(ticket);
        } catch (const std::exception&) {
        }
    }
    prefetched_.clear();
    read_ids.clear();
    is_open = false;
}

IsolatedReadData::IsolatedReadData(ReadRecord record) : signal_(std::move(record.signal)) {
    duration = record.duration;
    read_number = record.read_number;
    start_time = record.start_time;
    sampling_rate = record.sampling_rate;
    read_id = std::move(record.read_id);
    run_id = std::move(record.run_id);
    flow_cell_id = std::move(record.flow_cell_id);
    sample_id = std::move(record.sample_id);
    metadata = std::move(record.metadata);
    // GetRawData cuts by duration, so the sample count behind it has to agree.
    if (signal_.duration != duration) {
        throw std::runtime_error("The reader process sent a signal of another length than the read's.");
    }
}

std::vector<NamedPath> IsolatedReadData::GetAnalysisList() { return {}; }

std::shared_ptr<AnalysisData> IsolatedReadData::GetAnalysisData(const NamedPath& /*path*/) {
    throw std::runtime_error("Specified analysis not found in read data.");
}

std::vector<int16_t> IsolatedReadData::GetRawData(uint32_t start, uint32_t count) {
    if (duration == 0) {
        return {};
    }
    // The whole signal is restored first and cut afterwards: start 100 and count 50, once clipped,
    // keep samples 100 to 149.
    std::vector<int16_t> samples = signal_.Samples();
    ClipSampleRange(duration, start, count);
    if (start != 0 || count < duration) {
        samples = std::vector<int16_t>(samples.begin() + start, samples.begin() + start + count);
    }
    return samples;
}

std::vector<float> IsolatedReadData::GetScaledRawData(uint32_t start, uint32_t count) {
    const std::vector<int16_t> samples = GetRawData(start, count);
    const auto calibration = [this](const char* name) {
        return MetadataFieldAs<double>(metadata, "channel_id", name, true);
    };
    // With offset 10, range 1000 and digitisation 2000 the scale is 0.5, and a stored 90 becomes
    // (90 + 10) * 0.5 = 50.
    const double offset = calibration("offset");
    const double scale = calibration("range") / calibration("digitisation");
    std::vector<float> values;
    values.reserve(samples.size());
    for (const int16_t sample : samples) {
        values.push_back(static_cast<float>((static_cast<double>(sample) + offset) * scale));
    }
    return values;
}

void IsolatedReadData::SetMetaData(const AttributeGroups& /*metadata*/) { RefuseWriting(); }

void IsolatedReadData::SetRawData(const std::vector<int16_t>& /*samples*/) { RefuseWriting(); }

void IsolatedReadData::SetScaledRawData(const std::vector<float>& /*samples*/) { RefuseWriting(); }

std::shared_ptr<AnalysisData> IsolatedReadData::AddAnalysisData(const std::string& /*name*/,
                                                                const AttributeMap& /*attributes*/) {
    RefuseWriting();
}

}  // namespace DataAPI::Fast5
