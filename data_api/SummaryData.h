#pragma once

#include "data_api/ReturnStatus.h"
#include "data_api/types/AttributeMap.h"

namespace DataAPI {

// The summary of an analysis: its outcome and named groups of attributes.
struct SummaryData {
    ReturnStatus status = 0;
    AttributeGroups groups;

    // A summary with status 0 and no groups has not been set yet.
    bool IsSet() const { return status != 0 || !groups.empty(); }
};

}  // namespace DataAPI
