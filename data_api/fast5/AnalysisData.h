#pragma once

#include <memory>
#include <string>

#include "data_api/AnalysisData.h"
#include "data_api/NamedPath.h"
#include "data_api/fast5/Lifetime.h"
#include "data_api/hdf5/H5Dataset.h"
#include "data_api/hdf5/H5Group.h"

namespace DataAPI::Fast5 {

// What the analyses of both fast5 layouts share: an analysis group with its
// attributes, its optional "Summary" group and every data set below it,
// loaded once at construction.
class AnalysisBase : public DataAPI::AnalysisData {
public:
    std::shared_ptr<DataAPI::DataSet> GetDataSet(const NamedPath& entry) override;
    void SetSummaryData(const SummaryData& new_summary) override;
    std::shared_ptr<DataAPI::DataSet> AddDataSet(const std::string& path,
                                                 const skua::data_wrappers::DataView& view,
                                                 const AttributeMap& data_set_attributes) override;

protected:
    AnalysisBase(H5Wrapper::H5Group* group, const NamedPath& entry, Lifetime lifetime);

    virtual std::shared_ptr<DataAPI::DataSet> makeDataSet(H5Wrapper::H5Dataset* dataset,
                                                          const NamedPath& entry) = 0;

    // Bounds the data sets handed out: they die with this analysis.
    Lifetime childLifetime() const { return lifetime_.Extend(token_); }

    H5Wrapper::H5Group* group_;  // owned by the read's file tree
    Lifetime lifetime_;
    std::shared_ptr<const void> token_ = MakeLifetimeToken();

private:
    void loadSummary();
    void collectDataSets(H5Wrapper::H5Group* group, const std::string& prefix);
};

// An analysis of a multi-read file; closing its group when destroyed closes
// every group and data set opened through it.
class AnalysisData : public AnalysisBase {
public:
    AnalysisData(H5Wrapper::H5Group* group, const NamedPath& entry, Lifetime lifetime)
        : AnalysisBase(group, entry, std::move(lifetime)) {}
    ~AnalysisData() override;

protected:
    std::shared_ptr<DataAPI::DataSet> makeDataSet(H5Wrapper::H5Dataset* dataset,
                                                  const NamedPath& entry) override;
};

namespace Legacy {

// An analysis of a single-read file; its group stays open until the read's
// file is closed.
class AnalysisData : public AnalysisBase {
public:
    AnalysisData(H5Wrapper::H5Group* group, const NamedPath& entry, Lifetime lifetime)
        : AnalysisBase(group, entry, std::move(lifetime)) {}

protected:
    std::shared_ptr<DataAPI::DataSet> makeDataSet(H5Wrapper::H5Dataset* dataset,
                                                  const NamedPath& entry) override;
};

}  // namespace Legacy

}  // namespace DataAPI::Fast5
