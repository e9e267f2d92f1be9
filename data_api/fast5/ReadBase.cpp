/*
 * Does the layout-independent work of a fast5 read on group pointers and fields that a derived
 * class sets. When loading, takeReadAttributes fills the fields, applyLoadedMetaData turns them
 * and the attribute groups into calibration and run data, and listAnalyses fills the list that
 * later lookups are checked against. When writing, acceptNewMetaData has to come before the raw
 * data, since scaling and the write check depend on it. Signal reads go through ReadStoredSignal,
 * which bounds the length before allocating, and the scaled calls are thin conversions around the
 * raw ones.
 */
#include "data_api/fast5/ReadBase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <boost/any.hpp>

#include "common/views/VecView.h"
#include "data_api/hdf5/H5Dataset.h"
#include "data_api/types/MetadataField.h"
#include "data_api/views/CompressedDataView.h"

namespace DataAPI::Fast5 {

namespace {

using skua::data_wrappers::DataFormat;
using skua::data_wrappers::DataType;

// The signal is stored in chunks of 1024 samples at the fastest zlib level.
constexpr uint64_t kSignalChunk = 1024;
constexpr int kSignalLevel = 1;
// 2^28 samples: more than seven hours at 10 kHz, far beyond any read.
constexpr uint64_t kMaxSignalSamples = uint64_t{1} << 28;
// Deflate's best case; a stored signal cannot expand further.
constexpr uint64_t kMaxCompressionRatio = 1032;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The low 16 bits of the value truncated toward zero, as a signed sample.
// fmod is exact, so this holds for every finite value without the undefined
// conversion of an out-of-range double; a value that is no number gives 0.
int16_t LowSixteenBits(double value) {
    if (!std::isfinite(value)) {
        return 0;
    }
    // For 40000.7 the steps give 40000 and then, as 16 signed bits, -25536; -70000 leaves a
    // remainder of -4464, whose low bits read back as -4464.
    const double low = std::fmod(std::trunc(value), 65536.0);
    const auto bits = static_cast<uint16_t>(static_cast<int32_t>(low) & 0xFFFF);
    return static_cast<int16_t>(bits);
}

}  // namespace

std::vector<NamedPath> ReadBase::GetAnalysisList() { return analysis_list_; }

std::shared_ptr<DataAPI::AnalysisData> ReadBase::GetAnalysisData(const NamedPath& entry) {
    lifetime_.Check();
    bool listed = false;
    // Entries match by path alone, and a path outside the list is refused before HDF5 is asked to
    // open it.
    for (const auto& known : analysis_list_) {
        if (known.path == entry.path) {
            listed = true;
            break;
        }
    }
    if (!listed) {
        throw std::runtime_error("Specified analysis not found in read data.");
    }
    H5Wrapper::H5Group* group = analyses_group_ != nullptr ? analyses_group_->OpenGroup(entry.path) : nullptr;
    if (group == nullptr) {
        throw std::runtime_error("Could not open analysis group.");
    }
    return makeAnalysis(group, entry);
}

std::vector<int16_t> ReadBase::GetRawData(uint32_t start, uint32_t count) {
    lifetime_.Check();
    if (signal_group_ == nullptr || duration == 0) {
        return {};
    }
    // The full signal is read even for a short range. The range is clipped to duration before the
    // iterators are formed, as they must stay inside the vector.
    std::vector<int16_t> samples = ReadStoredSignal().Samples();
    ClipSampleRange(duration, start, count);
    if (start != 0 || count < duration) {
        samples = std::vector<int16_t>(samples.begin() + start, samples.begin() + start + count);
    }
    return samples;
}

StoredSignal ReadBase::ReadStoredSignal() {
    lifetime_.Check();
    StoredSignal signal;
    if (signal_group_ == nullptr) {
        return signal;
    }
    if (duration == 0) {
        // Nothing is read, but samples stored under a duration of 0 are
        // counted, so that the read is not left uncalled without a word.
        if (H5Wrapper::H5Dataset* dataset = signal_group_->OpenDataset("Signal")) {
            signal.unread_samples = dataset->format.count;
            dataset->Close();
        }
        return signal;
    }
    H5Wrapper::H5Dataset* dataset = signal_group_->OpenDataset("Signal");
    if (dataset == nullptr) {
        throw std::runtime_error("Could not open raw dataset.");
    }
    // Closed on every way out: the read may be kept after a failure.
    struct Closer {
        H5Wrapper::H5Dataset* dataset;
        ~Closer() { dataset->Close(); }
    } closer{dataset};

    // The data set's own extent must match "duration" before anything is
    // allocated: a corrupt attribute must not ask for gigabytes.
    DataFormat expected;
    expected.type = DataType::Int16;
    expected.element_size = sizeof(int16_t);
    expected.count = duration;
    if (dataset->format != expected) {
        throw std::runtime_error("Data to be read does not match format of dataset.");
    }
    // A small corrupt file can declare billions of samples: the length must
    // be one the stored (at best deflate-compressed) bytes can give, and
    // below a fixed cap.
    const uint64_t stored = dataset->StoredBytes();
    // 1000 stored bytes can inflate to at most 1,032,000 bytes, so a duration above 516,000
    // samples is refused for them. No stored bytes at all is refused as well, since duration is
    // not 0 here.
    if (duration > kMaxSignalSamples || stored == 0 ||
        uint64_t{duration} * sizeof(int16_t) > stored * kMaxCompressionRatio) {
        throw std::runtime_error("Signal of " + std::to_string(duration) +
                                 " samples cannot be read: the file holds " + std::to_string(stored) +
                                 " bytes for it, and at most " + std::to_string(kMaxSignalSamples) +
                                 " samples are read.");
    }
    signal.duration = duration;
    skua::data_wrappers::DataView view;
    view.format = expected;
    // When the chunks can be taken as stored, they are handed on deflated and inflating them is
    // left to Samples(). Otherwise the data set is read here into plain samples.
    if (dataset->ReadStoredChunks(view, signal.chunks)) {
        signal.deflated = true;
        return signal;
    }
    signal.samples.resize(duration);
    skua::data_wrappers::DataView into(signal.samples);
    if (!dataset->ReadData(into)) {
        throw std::runtime_error("Could not read raw dataset.");
    }
    return signal;
}

std::vector<float> ReadBase::GetScaledRawData(uint32_t start, uint32_t count) {
    const std::vector<int16_t> samples = GetRawData(start, count);
    // The calibration was loaded or accepted together with the metadata. With offset 5, range 1200
    // and digitisation 2400, sample 35 becomes (35 + 5) * 0.5 = 20.
    const double scale = range_ / digitisation_;
    std::vector<float> values;
    values.reserve(samples.size());
    for (const int16_t sample : samples) {
        values.push_back(static_cast<float>((static_cast<double>(sample) + offset_) * scale));
    }
    return values;
}

void ReadBase::SetScaledRawData(const std::vector<float>& values) {
    if (metadata.empty()) {
        throw std::runtime_error("Cannot set data for a read until after metadata has been set.");
    }
    // Inverse of GetScaledRawData, with a truncated result: at offset 5, range 1200 and
    // digitisation 2400, 20 gives 20 * 2 - 5 = 35, and 20.3 gives about 35.6, stored as 35. The
    // factor and the product are single precision; the offset is subtracted in double.
    const auto factor = static_cast<float>(digitisation_ / range_);
    std::vector<int16_t> samples;
    samples.reserve(values.size());
    for (const float value : values) {
        const float product = value * factor;
        samples.push_back(LowSixteenBits(static_cast<double>(product) - offset_));
    }
    SetRawData(samples);
}

std::shared_ptr<DataAPI::AnalysisData> ReadBase::AddAnalysisData(const std::string& name,
                                                                 const AttributeMap& analysis_attributes) {
    lifetime_.Check();
    // Only groups named exactly <name>_### count; others that merely begin
    // with the name ("Basecall_1D2_000" for "Basecall_1D", or the bare name)
    // are someone else's.
    int highest = -1;
    // The new number is one above the highest found, and gaps are not filled: 000 and 002 lead to
    // 003. The length test n + 4 comes first, which keeps the digit accesses within the string.
    for (const auto& entry : analysis_list_) {
        const std::string& existing = entry.name;
        const std::size_t n = name.size();
        if (existing.size() == n + 4 && existing.compare(0, n, name) == 0 && existing[n] == '_' &&
            IsDigit(existing[n + 1]) && IsDigit(existing[n + 2]) && IsDigit(existing[n + 3])) {
            const int index =
                (existing[n + 1] - '0') * 100 + (existing[n + 2] - '0') * 10 + (existing[n + 3] - '0');
            highest = std::max(highest, index);
        }
    }
    std::string group_name = name + "_000";
    if (highest >= 0) {
        const int next = highest + 1;
        // Three digits are the whole range: after 999 the call throws, because a fourth digit
        // would no longer match the pattern counted above.
        if (next > 999) {
            throw std::runtime_error("Could not produce valid analysis group index.");
        }
        char digits[16];
        std::snprintf(digits, sizeof(digits), "%03d", next);
        group_name = name + "_" + digits;
    }
    if (analyses_group_ == nullptr) {
        analyses_group_ = createAnalysesGroup();
        if (analyses_group_ == nullptr) {
            throw std::runtime_error("Could not create 'Analyses' group.");
        }
    }
    H5Wrapper::H5Group* group = analyses_group_->CreateGroup(group_name, analysis_attributes);
    if (group == nullptr) {
        throw std::runtime_error("Could not create analysis group.");
    }
    NamedPath entry{group_name, group_name};
    // Listed at once, so GetAnalysisData finds it and the next call with this name counts on from
    // it.
    analysis_list_.push_back(entry);
    return makeAnalysis(group, entry);
}

void ReadBase::takeReadAttributes(const AttributeMap& read_attributes) {
    auto find = [&](const std::string& attribute) -> const boost::any& {
        const auto it = read_attributes.find(attribute);
        if (it == read_attributes.end()) {
            throw std::runtime_error("Fast5 read file is invalid. Read is missing '" + attribute +
                                     "' metadata.");
        }
        return it->second;
    };
    // The read attributes become the group "raw_data"; errors say so.
    const auto number = [&](const char* attribute, auto kind) {
        // The argument kind carries only a type: uint32_t{} selects the conversion, and its value
        // is not used.
        return MetadataValueAs<decltype(kind)>(find(attribute), "raw_data", attribute);
    };
    duration = number("duration", uint32_t{});
    read_number = number("read_number", uint32_t{});
    start_time = number("start_time", uint64_t{});
    read_id = MetadataValueAs<std::string>(find("read_id"), "raw_data", "read_id");
    start_mux_ = number("start_mux", uint32_t{});
    median_before_ = number("median_before", double{});
}

void ReadBase::applyLoadedMetaData() {
    // The group is rebuilt from the converted fields, so its values have fixed types whatever the
    // file stored, and anything else under that name is dropped. start_time as unsigned long and
    // duration as unsigned int are exactly what acceptNewMetaData casts to when this group is
    // given to another read.
    AttributeMap& raw = metadata["raw_data"];
    raw.clear();
    raw["read_id"] = read_id;
    raw["start_time"] = static_cast<unsigned long>(start_time);
    raw["duration"] = static_cast<unsigned int>(duration);
    raw["start_mux"] = static_cast<unsigned int>(start_mux_);
    raw["read_number"] = static_cast<unsigned int>(read_number);
    raw["median_before"] = median_before_;

    // Calibration values are 64-bit floats in this layout.
    const auto calibration = [this](const char* name) {
        return MetadataFieldAs<double>(metadata, "channel_id", name, true);
    };
    digitisation_ = calibration("digitisation");
    offset_ = calibration("offset");
    range_ = calibration("range");
    sampling_rate = calibration("sampling_rate");

    run_id = MetadataFieldAs<std::string>(metadata, "tracking_id", "run_id");
    flow_cell_id = MetadataFieldAs<std::string>(metadata, "tracking_id", "flow_cell_id");
    // sample_id may be absent from a loaded file and becomes "unknown"; acceptNewMetaData, by
    // contrast, throws without it.
    const AttributeMap& tracking = metadata.at("tracking_id");
    sample_id = tracking.count("sample_id") != 0
                    ? MetadataFieldAs<std::string>(metadata, "tracking_id", "sample_id")
                    : "unknown";
}

void ReadBase::listAnalyses() {
    for (const auto& group_name : analyses_group_->ListGroups()) {
        // Paths are relative to analyses_group_, from which GetAnalysisData opens them, so name
        // and path are the same.
        analysis_list_.push_back(NamedPath{group_name, group_name});
    }
}

void ReadBase::acceptNewMetaData(const AttributeGroups& new_metadata) {
    lifetime_.Check();
    // Metadata goes in once per read; a read loaded from a file already has some and is refused
    // here.
    if (!metadata.empty()) {
        throw std::runtime_error("This API does not support modification of data already in a fast5 file.");
    }
    metadata = new_metadata;
    const AttributeMap& raw = metadata.at("raw_data");
    const AttributeMap& channel = metadata.at("channel_id");
    const AttributeMap& tracking = metadata.at("tracking_id");

    // any_cast needs the exact stored type: a duration held as int throws bad_any_cast even if its
    // value would fit. Only read_number goes through a numeric conversion.
    start_time = boost::any_cast<unsigned long>(raw.at("start_time"));
    duration = boost::any_cast<unsigned int>(raw.at("duration"));
    read_number = AnyToNumber<uint32_t>(raw.at("read_number"));
    run_id = boost::any_cast<std::string>(tracking.at("run_id"));
    flow_cell_id = boost::any_cast<std::string>(tracking.at("flow_cell_id"));
    sample_id = boost::any_cast<std::string>(tracking.at("sample_id"));
    digitisation_ = boost::any_cast<double>(channel.at("digitisation"));
    offset_ = boost::any_cast<double>(channel.at("offset"));
    range_ = boost::any_cast<double>(channel.at("range"));
    sampling_rate = boost::any_cast<double>(channel.at("sampling_rate"));
}

// Fixes the order of writing: metadata first, then the signal once, since a set signal_group_
// means the read already has its group.
void ReadBase::checkRawDataWritable() const {
    lifetime_.Check();
    if (metadata.empty()) {
        throw std::runtime_error("Cannot set data for a read until after metadata has been set.");
    }
    if (signal_group_ != nullptr) {
        throw std::runtime_error("Raw data cannot be set if it is already present.");
    }
}

void ReadBase::writeSignal(H5Wrapper::H5Group* signal_group, const std::vector<int16_t>& samples) {
    skua::data_wrappers::CompressedDataView view{skua::data_wrappers::VecView<const int16_t>(samples)};
    // The samples are compressed before the data set is created, so CreateDataset gets them ready
    // to store; 2500 samples span three chunks of 1024.
    view.Compress(kSignalChunk, kSignalLevel);
    H5Wrapper::H5Dataset* dataset = signal_group->CreateDataset("Signal", view);
    if (dataset == nullptr) {
        throw std::runtime_error("Could not create raw dataset.");
    }
    dataset->Close();
}

}  // namespace DataAPI::Fast5
