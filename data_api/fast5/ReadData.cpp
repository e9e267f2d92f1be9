/*
 * Loads or writes one read of a multi-read file through the groups below its root group. With load
 * set, construction takes the signal attributes, then the metadata groups, then the analyses if
 * there are any, and throws at the first required piece that is missing. A new read is written in
 * two steps: SetMetaData fills `metadata` and creates the groups beside the signal, then
 * SetRawData turns the "raw_data" entry into the "Raw" group.
 */
#include "data_api/fast5/ReadData.h"

#include <stdexcept>

#include <boost/any.hpp>

#include "data_api/fast5/AnalysisData.h"

namespace DataAPI::Fast5 {

ReadData::ReadData(H5Wrapper::H5Group* read_group, const std::string& id, bool load, Lifetime lifetime)
    : read_group_(read_group) {
    lifetime_ = std::move(lifetime);
    read_id = id;
    if (load) {
        LoadMetaData(id);
    }
}

ReadData::~ReadData() {
    if (!lifetime_.Alive()) {
        return;  // the file and every group in it are gone already
    }
    // The children come before the group that contains them. A read that was never loaded or
    // written still has null entries here. Close is called without delete because the file tree
    // owns the objects.
    for (H5Wrapper::H5Group* group : {signal_group_, analyses_group_, read_group_}) {
        if (group != nullptr) {
            group->Close();
        }
    }
}

void ReadData::LoadMetaData(const std::string& group_read_id) {
    signal_group_ = read_group_->OpenGroup("Raw");
    if (signal_group_ == nullptr) {
        throw std::runtime_error("Fast5 read file is invalid. 'Raw' group not found.");
    }
    // This also sets read_id from the file, so the check below compares the stored id with the one
    // taken from the group name.
    takeReadAttributes(signal_group_->GetAttributes());
    // The group name is how the read is found; an attribute naming another
    // read would send its results elsewhere, so such a read is refused here.
    if (read_id != group_read_id) {
        throw std::runtime_error("Fast5 read file is invalid. Read group 'read_" + group_read_id +
                                 "' holds the read id '" + read_id + "'.");
    }

    bool seen_channel = false;
    bool seen_tracking = false;
    for (const auto& name : read_group_->ListGroups()) {
        if (name != "channel_id" && name != "tracking_id" && name != "context_tags") {
            continue;
        }
        H5Wrapper::H5Group* group = read_group_->OpenGroup(name);
        if (group == nullptr) {
            throw std::runtime_error("Fast5 read file is invalid. Could not open '" + name + "' group.");
        }
        // The attributes are kept in `metadata`, so the group can close at once, while the signal
        // and analyses groups stay open until the destructor.
        metadata[name] = group->GetAttributes();
        group->Close();
        seen_channel = seen_channel || name == "channel_id";
        seen_tracking = seen_tracking || name == "tracking_id";
    }
    if (!seen_channel) {
        throw std::runtime_error("Fast5 read file is invalid. 'channel_id' group not found.");
    }
    if (!seen_tracking) {
        throw std::runtime_error("Fast5 read file is invalid. 'tracking_id' group not found.");
    }
    // Must follow the loop, since calibration and tracking members are taken from the "channel_id"
    // and "tracking_id" entries stored there.
    applyLoadedMetaData();

    if (read_group_->Exists("Analyses")) {
        analyses_group_ = read_group_->OpenGroup("Analyses");
        if (analyses_group_ == nullptr) {
            throw std::runtime_error("Fast5 read file is invalid. Could not open 'Analyses' group.");
        }
        listAnalyses();
    }
}

void ReadData::SetMetaData(const AttributeGroups& new_metadata) {
    acceptNewMetaData(new_metadata);
    // SetRawData stores the "raw_data" attributes as the read attributes; a
    // "read_id" naming another read would make the file unreadable.
    const AttributeMap& raw = metadata.at("raw_data");
    const auto stored_id = raw.find("read_id");
    if (stored_id != raw.end()) {
        // The pointer form of any_cast gives null for a value that is not a std::string, so a
        // wrongly typed id is refused like a different one. A missing id passes.
        const auto* text = boost::any_cast<std::string>(&stored_id->second);
        if (text == nullptr || *text != read_id) {
            throw std::runtime_error("Cannot set metadata of read '" + read_id +
                                     "': its 'raw_data' names another read id.");
        }
    }
    for (const auto& [name, attributes] : metadata) {
        if (name == "raw_data") {
            continue;  // written onto the signal group by SetRawData
        }
        H5Wrapper::H5Group* group = read_group_->CreateGroup(name, attributes);
        if (group == nullptr) {
            throw std::runtime_error("Could not create '" + name + "' group.");
        }
    }
}

void ReadData::SetRawData(const std::vector<int16_t>& samples) {
    checkRawDataWritable();
    const AttributeMap& raw = metadata.at("raw_data");
    signal_group_ = read_group_->CreateGroup("Raw", raw);
    if (signal_group_ == nullptr) {
        throw std::runtime_error("Could not create 'Raw' group.");
    }
    writeSignal(signal_group_, samples);
}

std::shared_ptr<DataAPI::AnalysisData> ReadData::makeAnalysis(H5Wrapper::H5Group* group,
                                                              const NamedPath& entry) {
    // The analysis is bound to this read's token as well as to the file, so it expires when either
    // goes.
    return std::make_shared<AnalysisData>(group, entry, childLifetime());
}

H5Wrapper::H5Group* ReadData::createAnalysesGroup() { return read_group_->CreateGroup("Analyses"); }

}  // namespace DataAPI::Fast5
