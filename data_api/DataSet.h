#pragma once

#include <string>

#include "data_api/types/AttributeMap.h"
#include "data_api/views/DataView.h"

namespace DataAPI {

// One typed block of data stored inside an analysis.
class DataSet {
public:
    virtual ~DataSet() = default;

    // Reads the stored data into `view`, whose format must equal `format`
    // (the caller allocates the memory from it). A `String` data set fills
    // the text that the view refers to.
    virtual void GetData(skua::data_wrappers::DataView& view) = 0;

    skua::data_wrappers::DataFormat format;
    std::string name;
    AttributeMap attributes;
};

}  // namespace DataAPI
