#pragma once

#include "data_api/DataSet.h"
#include "data_api/NamedPath.h"
#include "data_api/fast5/Lifetime.h"
#include "data_api/hdf5/H5Dataset.h"

namespace DataAPI::Fast5 {

// What the data sets of both fast5 layouts share: the format and attributes
// of one HDF5 data set, loaded at construction, and reading it into a view.
class DataSetBase : public DataAPI::DataSet {
public:
    void GetData(skua::data_wrappers::DataView& view) override;

protected:
    DataSetBase(H5Wrapper::H5Dataset* dataset, const NamedPath& entry, Lifetime lifetime);

    H5Wrapper::H5Dataset* dataset_;  // owned by the analysis group's tree
    Lifetime lifetime_;
};

// A data set of an analysis of a multi-read file; closes its HDF5 data set
// when destroyed.
class DataSet : public DataSetBase {
public:
    DataSet(H5Wrapper::H5Dataset* dataset, const NamedPath& entry, Lifetime lifetime)
        : DataSetBase(dataset, entry, std::move(lifetime)) {}
    ~DataSet() override;
};

namespace Legacy {

// A data set of an analysis of a single-read file; stays open until the
// read's file is closed.
class DataSet : public DataSetBase {
public:
    DataSet(H5Wrapper::H5Dataset* dataset, const NamedPath& entry, Lifetime lifetime)
        : DataSetBase(dataset, entry, std::move(lifetime)) {}
};

}  // namespace Legacy

}  // namespace DataAPI::Fast5
