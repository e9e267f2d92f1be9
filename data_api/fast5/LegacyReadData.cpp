/*
 * Loads or creates a fast5 file that holds a single read, and keeps that file open as long as the
 * read lives. Opening an existing file walks Raw/Reads, then UniqueGlobalKey, then the root
 * attributes and Analyses, and throws at the first required part that is absent. A created file is
 * filled in a fixed order: SetMetaData first, then SetRawData, which takes the group name and
 * attributes from the metadata. The handles signal_group_ and analyses_group_ found or made here
 * are what the base class reads and writes through.
 */
#include "data_api/fast5/LegacyReadData.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <boost/any.hpp>

#include "data_api/fast5/AnalysisData.h"
#include "data_api/types/MetadataField.h"

namespace DataAPI::Fast5::Legacy {

namespace {

constexpr const char* kUniqueGlobalKey = "UniqueGlobalKey";

// "file_version" as a number, or as the text of one ("2.0"), as some
// writers store it.
double StoredFileVersion(const AttributeMap& root) {
    const auto found = root.find("file_version");
    if (found == root.end()) {
        throw std::runtime_error("Fast5 read file is invalid. The file has no 'file_version' attribute.");
    }
    if (const auto* text = boost::any_cast<std::string>(&found->second)) {
        try {
            std::size_t used = 0;
            const double version = std::stod(*text, &used);
            // The whole text has to be a finite number: for "2.0x" stod uses 3 of 4 characters,
            // and "inf" parses but is not finite, so both are refused.
            if (used == text->size() && std::isfinite(version)) {
                return version;
            }
        } catch (const std::exception&) {
        }
        throw std::runtime_error(
            "Fast5 read file is invalid. Its 'file_version' attribute is not a number: it "
            "holds " +
            DescribeValueKind(found->second) + ".");
    }
    try {
        return AnyToNumber<double>(found->second);
    } catch (const std::exception&) {
        throw std::runtime_error(
            "Fast5 read file is invalid. Its 'file_version' attribute is not a number: it "
            "holds " +
            DescribeValueKind(found->second) + ".");
    }
}

}  // namespace

ReadData::ReadData(const std::string& file_name, int mode, std::unique_ptr<H5Wrapper::H5File> file,
                   const std::string& id)
    : file_name_(file_name), file_mode_(mode), file_(std::move(file)) {
    setUp(id);
}

ReadData::ReadData(const std::string& file_name, int mode, const std::string& id)
    : file_name_(file_name),
      file_mode_(mode),
      file_(std::make_unique<H5Wrapper::H5File>(file_name, static_cast<H5Wrapper::AccessMode>(mode))) {
    setUp(id);
}

ReadData::~ReadData() {
    // Only the read's own handles; closing the file closes every group and
    // data set opened in it.
    token_.reset();
    // The token goes before the file, so that analyses and data sets still held elsewhere count as
    // expired by the time their tree is freed.
    file_.reset();
}

// Without a file the read is an empty shell with mode 0, and the writing methods refuse it. A file
// just created has nothing to load, so the id comes from the caller; in the other modes it comes
// from the file.
void ReadData::setUp(const std::string& id) {
    if (file_ == nullptr) {
        file_mode_ = 0;
        return;
    }
    if (file_mode_ == H5Wrapper::CreateExclusive || file_mode_ == H5Wrapper::CreateTruncate) {
        read_id = id;
        file_version_ = 1.0;
        file_->AddAttribute("file_version", 1.0);
    } else {
        LoadMetaData();
    }
}

void ReadData::LoadMetaData() {
    H5Wrapper::H5Group* raw = file_->OpenGroup("Raw");
    if (raw == nullptr) {
        throw std::runtime_error("Fast5 read file is invalid. 'Raw' group not found.");
    }
    H5Wrapper::H5Group* reads = raw->OpenGroup("Reads");
    if (reads == nullptr) {
        throw std::runtime_error("Fast5 read file is invalid. 'Raw/Reads' group not found.");
    }
    const auto read_groups = reads->ListGroups();
    // Exactly one group is accepted: "Read_12" alone passes, while an empty list, a second group
    // or another prefix is refused. The size test comes first because front() needs a non-empty
    // list.
    if (read_groups.size() != 1 || read_groups.front().compare(0, 5, "Read_") != 0) {
        throw std::runtime_error("Fast5 read file is invalid. Read group could not be determined.");
    }
    signal_group_ = reads->OpenGroup(read_groups.front());
    if (signal_group_ == nullptr) {
        throw std::runtime_error("Fast5 read file is invalid. 'Raw/Reads/Read_###' group not found.");
    }
    takeReadAttributes(signal_group_->GetAttributes());

    H5Wrapper::H5Group* global_key = file_->OpenGroup(kUniqueGlobalKey);
    if (global_key == nullptr) {
        throw std::runtime_error("Fast5 read file is invalid. 'UniqueGlobalKey' group not found.");
    }
    bool seen_channel = false;
    bool seen_tracking = false;
    for (const auto& name : global_key->ListGroups()) {
        H5Wrapper::H5Group* group = global_key->OpenGroup(name);
        if (group == nullptr) {
            global_key->Close();
            throw std::runtime_error("Fast5 read file is invalid. Could not open 'UniqueGlobalKey/" + name +
                                     "' group.");
        }
        // Each child is kept as a metadata group under its own name; applyLoadedMetaData later
        // takes the calibration and run fields from there, so the HDF5 group can be closed at
        // once.
        metadata[name] = group->GetAttributes();
        group->Close();
        seen_channel = seen_channel || name == "channel_id";
        seen_tracking = seen_tracking || name == "tracking_id";
    }
    global_key->Close();
    if (!seen_channel) {
        throw std::runtime_error("Fast5 read file is invalid. 'UniqueGlobalKey/channel_id' group not found.");
    }
    if (!seen_tracking) {
        throw std::runtime_error(
            "Fast5 read file is invalid. 'UniqueGlobalKey/tracking_id' group not found.");
    }
    // Needs both halves loaded: the read attributes from signal_group_ and the channel_id and
    // tracking_id groups just checked.
    applyLoadedMetaData();

    file_version_ = StoredFileVersion(file_->GetAttributes());

    // A file without analyses is valid; analyses_group_ then stays null until AddAnalysisData
    // creates the group.
    if (file_->Exists("Analyses")) {
        analyses_group_ = file_->OpenGroup("Analyses");
        if (analyses_group_ == nullptr) {
            throw std::runtime_error("Fast5 read file is invalid. Could not open 'Analyses' group.");
        }
        listAnalyses();
    }
}

void ReadData::SetMetaData(const AttributeGroups& new_metadata) {
    if (file_ == nullptr) {
        throw std::runtime_error("Cannot write to a single-read fast5 read without a file.");
    }
    // Throws when metadata is already present, before any group is created in the file.
    acceptNewMetaData(new_metadata);
    H5Wrapper::H5Group* global_key = file_->CreateGroup(kUniqueGlobalKey);
    if (global_key == nullptr) {
        throw std::runtime_error("Could not create 'UniqueGlobalKey' group.");
    }
    for (const auto& [name, attributes] : metadata) {
        if (name == "raw_data") {
            continue;  // written onto the read-number group by SetRawData
        }
        if (global_key->CreateGroup(name, attributes) == nullptr) {
            global_key->Close();
            throw std::runtime_error("Failed to create group 'UniqueGlobalKey/" + name + "'.");
        }
    }
    global_key->Close();
}

void ReadData::SetRawData(const std::vector<int16_t>& samples) {
    checkRawDataWritable();
    if (file_ == nullptr) {
        throw std::runtime_error("Cannot write to a single-read fast5 read without a file.");
    }
    H5Wrapper::H5Group* raw = file_->CreateGroup("Raw");
    if (raw == nullptr) {
        throw std::runtime_error("Could not create 'Raw' group.");
    }
    H5Wrapper::H5Group* reads = raw->CreateGroup("Reads");
    if (reads == nullptr) {
        raw->Close();
        throw std::runtime_error("Could not create 'Raw/Reads' group.");
    }
    // Read number 12 gives "Raw/Reads/Read_12". The raw_data lookup relies on acceptNewMetaData,
    // which requires that group.
    const std::string group_name = "Read_" + std::to_string(read_number);
    const AttributeMap& raw_data = metadata.at("raw_data");
    signal_group_ = reads->CreateGroup(group_name, raw_data);
    if (signal_group_ == nullptr) {
        reads->Close();
        raw->Close();
        throw std::runtime_error("Could not create 'Raw/Reads/Read_###' group.");
    }
    // On success raw and reads stay open, since closing a group also closes what was opened
    // through it, signal_group_ included.
    writeSignal(signal_group_, samples);
}

std::shared_ptr<DataAPI::AnalysisData> ReadData::makeAnalysis(H5Wrapper::H5Group* group,
                                                              const NamedPath& entry) {
    return std::make_shared<Legacy::AnalysisData>(group, entry, childLifetime());
}

H5Wrapper::H5Group* ReadData::createAnalysesGroup() {
    // A null result makes AddAnalysisData throw, which covers a read without a file.
    return file_ != nullptr ? file_->CreateGroup("Analyses") : nullptr;
}

}  // namespace DataAPI::Fast5::Legacy
