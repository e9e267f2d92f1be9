#pragma once
// Compact one-line text form of vectors and views for verbose records:
//   [size 3, capacity 4] {1; 2; 3}                      (a vector)
//   [type  float, size 12, stride 1] {0; 1; ...; 11}     (a plain view)
// Long vectors are cut after a fixed number of items so that a weight
// matrix stays one readable line. DeferredText lets a log statement carry
// such a text that is only built when the record is actually written.

#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/Utilities.h"
#include "common/views/VecView.h"

namespace skua::data_wrappers {

namespace detail {

template <typename T>
void WriteItem(std::ostream& out, const T& value) {
    if constexpr (sizeof(T) == 1 && std::is_integral_v<T>) {
        out << static_cast<int>(value);  // an 8-bit integer prints as a number
    } else {
        out << value;
    }
}

template <typename T>
std::string TypeNameOf() {
    const char* name = typeid(T).name();
    if (name[0] == '*') {
        ++name;
    }
    return Common::PrettyTypeName(name);
}

}  // namespace detail

// Writes the first `limit` items of the view (all of them when writeAll is
// set or the view has at most limit + 1 items), then "...; " and the last
// one. A capacity above 0 gives the vector header, otherwise the view header
// with the element type and stride.
template <typename T>
std::string ToString(const VecView<T>& view, bool writeAll, std::int32_t limit, std::int32_t capacity) {
    using Value = std::remove_cv_t<T>;
    std::ostringstream out;
    const std::uint64_t n = view.size();
    if (capacity > 0) {
        out << "[size " << n << ", capacity " << capacity << "] {";
    } else {
        out << "[type  " << detail::TypeNameOf<Value>() << ", size " << n << ", stride " << view.stride()
            << "] {";
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!writeAll && limit >= 0 && i == static_cast<std::uint64_t>(limit) && i + 1 < n) {
            out << "...; ";
            detail::WriteItem(out, view[n - 1]);
            break;
        }
        detail::WriteItem(out, view[i]);
        if (i + 1 < n) {
            out << "; ";
        }
    }
    out << "}";
    return out.str();
}

// The vector form: a stride-1 view over its elements with its capacity.
template <typename T, typename Alloc>
std::string ToString(const std::vector<T, Alloc>& vec, bool writeAll, std::int32_t limit) {
    const VecView<const T> view(vec.empty() ? nullptr : vec.data(), vec.size(), 1);
    const auto capacity = vec.capacity() > static_cast<std::size_t>(INT32_MAX)
                              ? INT32_MAX
                              : static_cast<std::int32_t>(vec.capacity());
    return ToString(view, writeAll, limit, capacity);
}

}  // namespace skua::data_wrappers

namespace BasecallCore {

// A text that is produced only when it is streamed. Streaming an empty one
// throws std::bad_function_call.
class DeferredText {
public:
    DeferredText() = default;
    explicit DeferredText(std::function<std::string()> make) : m_make(std::move(make)) {}

    std::string operator()() const { return m_make(); }

private:
    std::function<std::string()> m_make;
};

inline std::ostream& operator<<(std::ostream& out, const DeferredText& text) { return out << text(); }

// The vector printed with the given item limit. The vector is referred to,
// not copied: it must outlive every use of the text.
template <typename T, typename Alloc>
DeferredText DeferredVector(const std::vector<T, Alloc>& vec, std::int32_t limit) {
    return DeferredText([&vec, limit] { return skua::data_wrappers::ToString(vec, false, limit); });
}

}  // namespace BasecallCore
