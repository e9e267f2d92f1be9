/*
 * Empties a view or points it at one caller-owned text, clearing first so no earlier matrix shape
 * or table fields remain.
 */
#include "data_api/views/DataView.h"

namespace skua::data_wrappers {

void DataView::Clear() {
    data = nullptr;
    string_target = nullptr;
    format = DataFormat{};
}

void DataView::SetString(std::string& text) {
    Clear();
    data = text.data();
    string_target = &text;
    format.type = DataType::String;
    format.element_size = text.size() + 1;
    format.count = 1;
}

}  // namespace skua::data_wrappers
