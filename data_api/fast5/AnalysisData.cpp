/*
 * Maps one analysis to an HDF5 group. Construction reads the group's attributes, its summary and a
 * flat list of the data sets at any depth below it; GetDataSet serves only paths from that list,
 * while SetSummaryData and AddDataSet write into the group. AnalysisBase does this work and leaves
 * the concrete data set type to makeDataSet in the two derived classes. Public calls check
 * lifetime_ before they touch group_.
 */
#include "data_api/fast5/AnalysisData.h"

#include <stdexcept>

#include <boost/any.hpp>

#include "data_api/ReturnStatus.h"
#include "data_api/fast5/DataSet.h"

namespace DataAPI::Fast5 {

namespace {

constexpr const char* kSummary = "Summary";

// The code whose text is `text`; "Unknown error" is code 9 and any text
// that names no code counts as status unknown (0).
ReturnStatus StatusFromText(const std::string& text) {
    constexpr ReturnStatus kUnknownError = 9;
    for (ReturnStatus code = 0; code < kUnknownError; ++code) {
        if (ReturnStatusText(code) == text) {
            return code;
        }
    }
    // Codes outside 0..8 are all written as the same text, so a stored status of 12 or -1 reads
    // back as 9.
    return ReturnStatusText(kUnknownError) == text ? kUnknownError : 0;
}

// The empty prefix stands for the analysis group itself and adds no slash: ("", "Moves") gives
// "Moves", ("A", "Moves") gives "A/Moves". A leading slash would make GetDataSet look for a group
// with an empty name.
std::string JoinPath(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
}

}  // namespace

AnalysisBase::AnalysisBase(H5Wrapper::H5Group* group, const NamedPath& entry, Lifetime lifetime)
    : group_(group), lifetime_(std::move(lifetime)) {
    lifetime_.Check();
    name = entry.name;
    attributes = group_->GetAttributes();
    loadSummary();
    collectDataSets(group_, "");
}

void AnalysisBase::loadSummary() {
    // Without the group the summary keeps status 0 and no groups, which IsSet reports as not set,
    // so SetSummaryData is still allowed.
    if (!group_->Exists(kSummary)) {
        return;
    }
    H5Wrapper::H5Group* summary_group = group_->OpenGroup(kSummary);
    if (summary_group == nullptr) {
        throw std::runtime_error("Failed to open 'Summary' group for analysis '" + name + "'.");
    }
    const AttributeMap summary_attributes = summary_group->GetAttributes();
    // Construction fails if the attribute is missing or is not a std::string. The reference points
    // into summary_attributes, which must therefore outlive it.
    const auto& status_text = boost::any_cast<const std::string&>(summary_attributes.at("return_status"));
    summary.status = StatusFromText(status_text);
    for (const auto& child_name : summary_group->ListGroups()) {
        H5Wrapper::H5Group* child = summary_group->OpenGroup(child_name);
        if (child == nullptr) {
            continue;
        }
        summary.groups[child_name] = child->GetAttributes();
        child->Close();
    }
    summary_group->Close();
}

// Depth first, the data sets of a group before those of its subgroups.
void AnalysisBase::collectDataSets(H5Wrapper::H5Group* group, const std::string& prefix) {
    for (const auto& data_set_name : group->ListDatasets()) {
        data_sets.push_back(NamedPath{data_set_name, JoinPath(prefix, data_set_name)});
    }
    for (const auto& child_name : group->ListGroups()) {
        H5Wrapper::H5Group* child = group->OpenGroup(child_name);
        // Data sets below a group that cannot be opened are not listed, so GetDataSet later
        // rejects their paths.
        if (child == nullptr) {
            continue;
        }
        collectDataSets(child, JoinPath(prefix, child_name));
        child->Close();
    }
}

std::shared_ptr<DataAPI::DataSet> AnalysisBase::GetDataSet(const NamedPath& entry) {
    lifetime_.Check();
    bool listed = false;
    for (const auto& known : data_sets) {
        if (known.path == entry.path) {
            listed = true;
            break;
        }
    }
    if (!listed) {
        throw std::runtime_error("Specified data set not found in analysis data.");
    }
    // Opens one group per slash and keeps the remainder: "A/B/Moves" opens A, then B, and leaves
    // "Moves" as the data set to open in B. A path without a slash is opened in the analysis group
    // directly.
    H5Wrapper::H5Group* current = group_;
    std::string rest = entry.path;
    for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
        current = current->OpenGroup(rest.substr(0, slash));
        if (current == nullptr) {
            throw std::runtime_error("Could not navigate to dataset '" + entry.path + "'.");
        }
        rest = rest.substr(slash + 1);
    }
    H5Wrapper::H5Dataset* dataset = current->OpenDataset(rest);
    if (dataset == nullptr) {
        throw std::runtime_error("Could not open dataset '" + entry.path + "'.");
    }
    return makeDataSet(dataset, entry);
}

void AnalysisBase::SetSummaryData(const SummaryData& new_summary) {
    lifetime_.Check();
    if (summary.IsSet()) {
        throw std::runtime_error("Cannot set the summary data for an analysis if it is already set.");
    }
    summary = new_summary;
    H5Wrapper::H5Group* summary_group = group_->CreateGroup(kSummary);
    if (summary_group == nullptr) {
        throw std::runtime_error("Could not create 'Summary' group.");
    }
    // Stored as text, such as "Workflow Successful" for 1, which StatusFromText turns back into
    // the code on loading.
    summary_group->AddAttribute("return_status", ReturnStatusText(new_summary.status));
    for (const auto& [group_name, group_attributes] : new_summary.groups) {
        if (summary_group->CreateGroup(group_name, group_attributes) == nullptr) {
            summary_group->Close();
            throw std::runtime_error("Could not create summary subfolder.");
        }
    }
    summary_group->Close();
}

std::shared_ptr<DataAPI::DataSet> AnalysisBase::AddDataSet(const std::string& path,
                                                           const skua::data_wrappers::DataView& view,
                                                           const AttributeMap& data_set_attributes) {
    lifetime_.Check();
    H5Wrapper::H5Group* current = group_;
    std::string rest = path;
    for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
        const std::string component = rest.substr(0, slash);
        // Data sets can share a parent group: the first one creates it, and later ones have to
        // open the existing group.
        if (current->Exists(component)) {
            current = current->OpenGroup(component);
            if (current == nullptr) {
                throw std::runtime_error("Could not open intermediate group '" + component + "'.");
            }
        } else {
            current = current->CreateGroup(component);
            if (current == nullptr) {
                throw std::runtime_error("Could not create intermediate group '" + component + "'.");
            }
        }
        rest = rest.substr(slash + 1);
    }
    H5Wrapper::H5Dataset* dataset = current->CreateDataset(rest, view);
    if (dataset == nullptr) {
        throw std::runtime_error("Could not create dataset '" + path + "'.");
    }
    if (!data_set_attributes.empty()) {
        dataset->SetAttributes(data_set_attributes);
    }
    // The last component serves as the name and the full path as the path, the same form that
    // collectDataSets builds.
    return makeDataSet(dataset, NamedPath{rest, path});
}

AnalysisData::~AnalysisData() {
    // The lifetime is asked first, so that group_ is not used once it has ended.
    if (lifetime_.Alive() && group_ != nullptr) {
        group_->Close();
    }
}

std::shared_ptr<DataAPI::DataSet> AnalysisData::makeDataSet(H5Wrapper::H5Dataset* dataset,
                                                            const NamedPath& entry) {
    return std::make_shared<DataSet>(dataset, entry, childLifetime());
}

namespace Legacy {

std::shared_ptr<DataAPI::DataSet> AnalysisData::makeDataSet(H5Wrapper::H5Dataset* dataset,
                                                            const NamedPath& entry) {
    // Differs from the other makeDataSet only in the type it builds; lookup and creation in
    // AnalysisBase are shared.
    return std::make_shared<Legacy::DataSet>(dataset, entry, childLifetime());
}

}  // namespace Legacy

}  // namespace DataAPI::Fast5
