#pragma once
// A typed description of a block of data that lives elsewhere: the unit in
// which data sets move between the system and its fast5 files. The view
// never owns the data; whoever builds it keeps the data alive while the
// view is used. The attribute "_name_" names the data set it is written as.

#include <stdexcept>
#include <string>
#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"
#include "data_api/types/AttributeMap.h"
#include "data_api/views/DataFormat.h"
#include "data_api/views/DataType.h"

namespace skua::data_wrappers {

class DataView {
public:
    DataView() = default;

    template <ViewableNumber T, typename Alloc>
    explicit DataView(std::vector<T, Alloc>& values) {
        SetNumbers(values.empty() ? nullptr : values.data(), values.size());
    }

    // The view must be contiguous: a file describes count consecutive
    // elements, so a strided view would be read past its own elements.
    template <ViewableNumber T>
    explicit DataView(const VecView<T>& values) {
        if (values.stride() != 1 && values.size() > 1) {
            throw std::runtime_error("DataView needs a contiguous vector view (stride 1).");
        }
        SetNumbers(values.data(), values.size());
    }

    // A row-major contiguous matrix (row stride = columns, column stride 1).
    template <ViewableNumber T>
    explicit DataView(const MatView<T>& matrix) {
        const bool contiguous =
            matrix.rows() == 0 || matrix.cols() == 0 ||
            ((matrix.col_stride() == 1 || matrix.cols() == 1) &&
             (matrix.rows() == 1 || matrix.row_stride() == static_cast<std::int64_t>(matrix.cols())));
        if (!contiguous) {
            throw std::runtime_error("DataView needs a row-major contiguous matrix view.");
        }
        SetNumbers(matrix.data(), matrix.rows() * matrix.cols());
        format.rows = matrix.rows();
        format.columns = matrix.cols();
    }

    DataView(const DataView&) = default;
    DataView(DataView&&) = default;
    DataView& operator=(const DataView&) = default;
    DataView& operator=(DataView&&) = default;
    virtual ~DataView() = default;

    // Back to the empty state (nothing viewed, type None). The attributes
    // stay, so a view keeps its name when it is refilled.
    virtual void Clear();

    // Views one text: type String, element size length + 1 (the terminator
    // included), count 1. A reader of a String data set resizes and fills
    // this text, so it must outlive the view.
    void SetString(std::string& text);

    // First element; null when nothing is viewed.
    void* data = nullptr;
    // The text a String view refers to; null for every other view.
    std::string* string_target = nullptr;
    DataFormat format;
    DataAPI::AttributeMap attributes;

private:
    template <typename T>
    void SetNumbers(T* first, std::uint64_t count) {
        // Views of const data are only ever read (written to a file).
        data = const_cast<std::remove_const_t<T>*>(first);
        format.type = DataTypeOf<std::remove_cv_t<T>>::value;
        format.element_size = sizeof(T);
        format.count = count;
    }
};

}  // namespace skua::data_wrappers
