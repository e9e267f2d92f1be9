#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data_api/DataSet.h"
#include "data_api/NamedPath.h"
#include "data_api/SummaryData.h"
#include "data_api/types/AttributeMap.h"
#include "data_api/views/DataView.h"

namespace DataAPI {

// One analysis stored with a read (a segmentation, a basecall, ...).
// A data set handed out must not be used after its analysis is destroyed.
class AnalysisData {
public:
    virtual ~AnalysisData() = default;

    // The data set whose path equals `path.path`, with format and attributes.
    virtual std::shared_ptr<DataSet> GetDataSet(const NamedPath& path) = 0;

    // Stores the summary once.
    virtual void SetSummaryData(const SummaryData& summary) = 0;

    // Stores the view's data at `path` below the analysis, creating the groups
    // on the way, with the given attributes.
    virtual std::shared_ptr<DataSet> AddDataSet(const std::string& path,
                                                const skua::data_wrappers::DataView& view,
                                                const AttributeMap& attributes) = 0;

    std::string name;
    std::vector<NamedPath> data_sets;
    SummaryData summary;
    AttributeMap attributes;
};

}  // namespace DataAPI
