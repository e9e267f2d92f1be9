#pragma once
// Non-owning strided view of a vector of numbers. A view never allocates or
// frees: whoever owns the memory keeps it alive while views of it are used.
// Views are small values; copying one copies pointer, size and stride only.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace skua::data_wrappers {

// Random-access iterator that steps through memory by a fixed stride. It
// keeps the base pointer and an element index rather than a moving pointer,
// so the end of a strided range is never formed as an address.
template <typename T>
class StridedIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = std::remove_cv_t<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    StridedIterator() = default;
    StridedIterator(T* base, std::int64_t stride, difference_type index)
        : m_base(base), m_stride(stride), m_index(index) {}

    reference operator*() const { return m_base[m_index * m_stride]; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return m_base[(m_index + n) * m_stride]; }

    StridedIterator& operator++() {
        ++m_index;
        return *this;
    }
    StridedIterator operator++(int) {
        auto old = *this;
        ++m_index;
        return old;
    }
    StridedIterator& operator--() {
        --m_index;
        return *this;
    }
    StridedIterator operator--(int) {
        auto old = *this;
        --m_index;
        return old;
    }
    StridedIterator& operator+=(difference_type n) {
        m_index += n;
        return *this;
    }
    StridedIterator& operator-=(difference_type n) {
        m_index -= n;
        return *this;
    }

    friend StridedIterator operator+(StridedIterator it, difference_type n) { return it += n; }
    friend StridedIterator operator+(difference_type n, StridedIterator it) { return it += n; }
    friend StridedIterator operator-(StridedIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const StridedIterator& a, const StridedIterator& b) {
        return a.m_index - b.m_index;
    }
    friend bool operator==(const StridedIterator& a, const StridedIterator& b) {
        return a.m_index == b.m_index;
    }
    friend auto operator<=>(const StridedIterator& a, const StridedIterator& b) {
        return a.m_index <=> b.m_index;
    }

private:
    T* m_base = nullptr;
    std::int64_t m_stride = 1;
    difference_type m_index = 0;
};

template <typename T>
class VecView {
public:
    using value_type = std::remove_cv_t<T>;
    using element_type = T;
    using size_type = std::uint64_t;
    using iterator = StridedIterator<T>;

    // The empty view (null, 0, 1).
    VecView() = default;

    // The stride is tested before the pointer, so (null, n, 0) reports the
    // stride.
    VecView(T* data, size_type size, std::int64_t stride = 1) : m_data(data), m_size(size), m_stride(stride) {
        if (stride == 0) {
            throw std::runtime_error("Stride cannot be zero.");
        }
        if (data == nullptr && size > 0) {
            throw std::runtime_error("Cannot view nullptr with size > 0");
        }
    }

    // A contiguous view of a vector (any allocator). An empty vector gives
    // the empty view whatever storage it has reserved.
    template <typename Alloc>
    requires(!std::is_const_v<T>) VecView(std::vector<T, Alloc>& vec)  // NOLINT(google-explicit-constructor)
        : VecView(vec.empty() ? nullptr : vec.data(), vec.size(), 1) {}

    template <typename Alloc>
    requires std::is_const_v<T> VecView(
        const std::vector<value_type, Alloc>& vec)  // NOLINT(google-explicit-constructor)
        : VecView(vec.empty() ? nullptr : vec.data(), vec.size(), 1) {}

    // A view of mutable elements converts to a view of const elements.
    template <typename U>
    requires(std::is_const_v<T>&& std::is_same_v<U, value_type>)
        VecView(const VecView<U>& other)  // NOLINT(google-explicit-constructor)
        : m_data(other.data()), m_size(other.size()), m_stride(other.stride()) {}

    T* data() const { return m_data; }
    size_type size() const { return m_size; }
    std::int64_t stride() const { return m_stride; }

    // No bounds test: element access is on the hot paths of the engine.
    T& operator[](size_type i) const { return m_data[static_cast<std::int64_t>(i) * m_stride]; }

    iterator begin() const { return iterator(m_data, m_stride, 0); }
    iterator end() const { return iterator(m_data, m_stride, static_cast<std::ptrdiff_t>(m_size)); }

    // Elements [start, start + count) of this view, with the same stride.
    VecView Slice(size_type start, size_type count) const {
        if (start > m_size || count > m_size - start) {
            throw std::out_of_range("Slice out of bounds.");
        }
        return VecView(m_data + static_cast<std::int64_t>(start) * m_stride, count, m_stride);
    }

    // Shrinks the view in place; the first n elements stay where they are.
    void Resize(size_type n) {
        if (n == m_size) {
            return;
        }
        if (n == 0) {
            *this = VecView();
            return;
        }
        if (n > m_size) {
            throw std::runtime_error("Cannot enlarge VecView");
        }
        *this = VecView(m_data, n, m_stride);
    }

private:
    T* m_data = nullptr;
    size_type m_size = 0;
    std::int64_t m_stride = 1;
};

}  // namespace skua::data_wrappers
