/*
 * Presents a raw read file as a read with named fields and calibrated samples. When reading, the
 * constructor passes the file's metadata through LoadMetaData and ApplyMetaData, and sample
 * requests then go to the file object. When writing, SetMetaData must come before either sample
 * setter, because it supplies both the file's layout and the calibration values that
 * SetScaledRawData divides by. ApplyMetaData is shared by both directions, so the fields are
 * filled in the same way.
 */
#include "data_api/raw/ReadData.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/any.hpp>

#include "common/logger/Log.h"
#include "data_api/types/MetadataField.h"

namespace DataAPI::SimpleRaw {

namespace {

// Calibrated value back to a sample: truncated toward zero and clamped to
// the 16-bit range, so out-of-range values saturate instead of wrapping.
int16_t ToSample(double value) {
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= std::numeric_limits<int16_t>::max()) {
        return std::numeric_limits<int16_t>::max();
    }
    if (value <= std::numeric_limits<int16_t>::min()) {
        return std::numeric_limits<int16_t>::min();
    }
    return static_cast<int16_t>(value);
}

template <typename T>
T FieldAs(const AttributeGroups& groups, const char* group, const char* name) {
    // Calibration values are stored as reals; an integer there means the
    // file was written by something that does not know the format.
    return MetadataFieldAs<T>(groups, group, name, std::is_same_v<T, double>);
}

}  // namespace

ReadData::ReadData(const std::string& file_name, int open_mode)
    : file_name_(file_name), file_(file_name, open_mode) {
    if (open_mode != RawReadFile::kCreate && open_mode != RawReadFile::kCreateNew) {
        LoadMetaData();
    }
}

void ReadData::LoadMetaData() {
    ApplyMetaData(file_.ReadMetaData(), false);
    // Taken here and not in ApplyMetaData, so that when writing, the id assigned by
    // ReadSource::CreateRead is not replaced by the metadata's.
    read_id = FieldAs<std::string>(metadata, "raw_data", "read_id");
    // More samples declared than stored (or none) leaves nothing sound to
    // read: such a file is refused. Fewer declared than stored is the read's
    // own length; the samples after it are not part of the read.
    const auto declared = FieldAs<int64_t>(metadata, "raw_data", "duration");
    const std::size_t held = file_.SampleCount();
    // The sign is tested before the cast, as a negative count would become a huge unsigned one.
    // Passing this check also shows that the 32-bit duration set by ApplyMetaData lost nothing,
    // since the samples held fit a file with a 32-bit size.
    if (declared <= 0 || static_cast<uint64_t>(declared) > held) {
        throw std::runtime_error(
            "Raw read file is invalid: its meta data declare " + std::to_string(declared) +
            " samples ('raw_data/duration'), its data holds " + std::to_string(held) + ".");
    }
    // With 100 samples declared and 120 held, the read stays usable and its last 20 stored samples
    // are left out.
    if (static_cast<uint64_t>(declared) < held) {
        QLOG_WARNING << "Read " << Common::logging::EscapeForLog("'" + read_id + "'") << " of raw read file "
                     << Common::logging::EscapeForLog(file_name_) << " declares " << declared
                     << " samples ('raw_data/duration'), its data holds " << held << ": only the first "
                     << declared << " are read.";
    }
}

void ReadData::ApplyMetaData(const AttributeGroups& groups, bool write) {
    metadata = groups;
    start_time = static_cast<uint64_t>(FieldAs<int64_t>(metadata, "raw_data", "start_time"));
    duration = static_cast<uint32_t>(FieldAs<int64_t>(metadata, "raw_data", "duration"));
    read_number = static_cast<uint32_t>(FieldAs<int64_t>(metadata, "raw_data", "read_number"));
    run_id = FieldAs<std::string>(metadata, "tracking_id", "run_id");
    flow_cell_id = FieldAs<std::string>(metadata, "tracking_id", "flow_cell_id");
    sample_id = FieldAs<std::string>(metadata, "tracking_id", "sample_id");
    digitisation_ = FieldAs<double>(metadata, "channel_id", "digitisation");
    offset_ = FieldAs<double>(metadata, "channel_id", "offset");
    range_ = FieldAs<double>(metadata, "channel_id", "range");
    sampling_rate = FieldAs<double>(metadata, "channel_id", "sampling_rate");

    // Writing comes after the lookups, so an exception from one of them leaves the file without a
    // header or metadata.
    if (write) {
        file_.WriteMetaData(metadata);
    }
}

std::vector<NamedPath> ReadData::GetAnalysisList() { return {}; }

std::shared_ptr<AnalysisData> ReadData::GetAnalysisData(const NamedPath& /*path*/) {
    throw std::runtime_error("GetAnalysisData() method is not supported by this implementation.");
}

std::vector<int16_t> ReadData::GetRawData(uint32_t start, uint32_t count) {
    // The limit is the read's declared duration, not the number of samples stored; ReadRawData
    // then checks the resulting range against what is held.
    ClipSampleRange(duration, start, count);
    return file_.ReadRawData(start, count);
}

std::vector<float> ReadData::GetScaledRawData(uint32_t start, uint32_t count) {
    const std::vector<int16_t> raw = GetRawData(start, count);
    const double scale = range_ / digitisation_;
    std::vector<float> scaled(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // With range 1000, digitisation 2000 and offset 10, a sample of 90 becomes (90 + 10) * 0.5
        // = 50. The offset is in sample units and so is added before scaling.
        scaled[i] = static_cast<float>((raw[i] + offset_) * scale);
    }
    return scaled;
}

void ReadData::SetMetaData(const AttributeGroups& groups) {
    // Non-empty metadata means either a file opened for reading or a second call while writing;
    // both are refused.
    if (!metadata.empty()) {
        throw std::runtime_error(
            "This API does not support modification of data already in a raw data file.");
    }
    ApplyMetaData(groups, true);
}

void ReadData::SetRawData(const std::vector<int16_t>& samples) { file_.WriteRawData(samples); }

void ReadData::SetScaledRawData(const std::vector<float>& samples) {
    // With the values used for GetScaledRawData, the factor is 2 and 50 turns back into 50 * 2 -
    // 10 = 90. The factor and product are float while the offset is subtracted in double, so
    // changing either type can shift results that lie close to a whole number, given that ToSample
    // truncates.
    const auto factor = static_cast<float>(digitisation_ / range_);
    std::vector<int16_t> raw(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float product = samples[i] * factor;
        raw[i] = ToSample(static_cast<double>(product) - offset_);
    }
    SetRawData(raw);
}

std::shared_ptr<AnalysisData> ReadData::AddAnalysisData(const std::string& /*name*/,
                                                        const AttributeMap& /*attributes*/) {
    throw std::runtime_error("AddAnalysisData() method is not supported by this implementation.");
}

}  // namespace DataAPI::SimpleRaw
