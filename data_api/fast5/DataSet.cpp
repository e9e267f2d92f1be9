/*
 * Reads one HDF5 data set into a caller's view, working through a borrowed pointer that the
 * Lifetime checks guard.
 */
#include "data_api/fast5/DataSet.h"

#include <stdexcept>

namespace DataAPI::Fast5 {

DataSetBase::DataSetBase(H5Wrapper::H5Dataset* dataset, const NamedPath& entry, Lifetime lifetime)
    : dataset_(dataset), lifetime_(std::move(lifetime)) {
    lifetime_.Check();
    format = dataset_->format;
    attributes = dataset_->GetAttributes();
    name = entry.name;
}

void DataSetBase::GetData(skua::data_wrappers::DataView& view) {
    lifetime_.Check();
    if (dataset_ == nullptr || !dataset_->ReadData(view)) {
        throw std::runtime_error("Could not read data from dataset.");
    }
    // Text is cut at its first NUL, so "ACGT" padded to 8 bytes ends with size 4; data and
    // element_size must then follow the resized string.
    if (view.format.type == skua::data_wrappers::DataType::String && view.string_target != nullptr) {
        std::string& text = *view.string_target;
        const auto end = text.find('\0');
        if (end != std::string::npos) {
            text.resize(end);
        }
        view.data = text.data();
        view.format.element_size = text.size();
    }
}

DataSet::~DataSet() {
    // A freed dataset_ must not be dereferenced.
    if (lifetime_.Alive() && dataset_ != nullptr) {
        dataset_->Close();
    }
}

}  // namespace DataAPI::Fast5
