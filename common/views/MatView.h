#pragma once
// Non-owning strided view of a matrix. Element (r, c) lies at
// data + r * row_stride + c * col_stride; strides are in elements and may be
// negative (a transposed view swaps them). Like VecView it never owns memory.

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/views/VecView.h"

namespace skua::data_wrappers {

namespace detail {

[[noreturn]] inline void ThrowZeroStrides(std::int64_t row_stride, std::int64_t col_stride) {
    // Both strides are shown as unsigned numbers.
    throw std::runtime_error("Strides (" + std::to_string(static_cast<std::uint64_t>(row_stride)) + "," +
                             std::to_string(static_cast<std::uint64_t>(col_stride)) + ") cannot be zero.");
}

// Lowest and highest element address of a non-empty matrix view, as plain
// integers. Worked out in 128-bit arithmetic so that absurd counts or
// strides are reported rather than wrapping around; false on overflow.
struct AddressRange {
    __int128 lowest = 0;
    __int128 highest = 0;
};

inline bool ComputeAddressRange(std::uintptr_t base, std::uint64_t rows, std::uint64_t cols,
                                std::int64_t row_stride, std::int64_t col_stride, std::size_t element_size,
                                AddressRange& range) {
    __int128 row_extent = 0;
    __int128 col_extent = 0;
    const __int128 row_step = static_cast<__int128>(row_stride) * static_cast<__int128>(element_size);
    const __int128 col_step = static_cast<__int128>(col_stride) * static_cast<__int128>(element_size);
    if (__builtin_mul_overflow(static_cast<__int128>(rows - 1), row_step, &row_extent) ||
        __builtin_mul_overflow(static_cast<__int128>(cols - 1), col_step, &col_extent)) {
        return false;
    }
    range.lowest = static_cast<__int128>(base);
    range.highest = static_cast<__int128>(base);
    __int128& row_end = row_extent > 0 ? range.highest : range.lowest;
    __int128& col_end = col_extent > 0 ? range.highest : range.lowest;
    return !__builtin_add_overflow(row_end, row_extent, &row_end) &&
           !__builtin_add_overflow(col_end, col_extent, &col_end);
}

// Address of element (r, c); false when it cannot be represented.
inline bool ElementAddress(std::uintptr_t base, std::uint64_t r, std::uint64_t c, std::int64_t row_stride,
                           std::int64_t col_stride, std::size_t element_size, __int128& address) {
    __int128 row_offset = 0;
    __int128 col_offset = 0;
    const __int128 row_step = static_cast<__int128>(row_stride) * static_cast<__int128>(element_size);
    const __int128 col_step = static_cast<__int128>(col_stride) * static_cast<__int128>(element_size);
    if (__builtin_mul_overflow(static_cast<__int128>(r), row_step, &row_offset) ||
        __builtin_mul_overflow(static_cast<__int128>(c), col_step, &col_offset)) {
        return false;
    }
    return !__builtin_add_overflow(static_cast<__int128>(base), row_offset, &address) &&
           !__builtin_add_overflow(address, col_offset, &address);
}

inline std::string AddressText(__int128 address) {
    std::ostringstream out;
    out << reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));
    return out.str();
}

}  // namespace detail

template <typename T>
class MatView {
public:
    using value_type = std::remove_cv_t<T>;
    using element_type = T;
    using size_type = std::uint64_t;

    // The empty matrix (null, 0, 0, 1, 1).
    MatView() = default;

    // The pointer is not tested here; row() and col() test it through the
    // VecView they build.
    MatView(T* data, size_type rows, size_type cols, std::int64_t row_stride, std::int64_t col_stride)
        : m_data(data), m_rows(rows), m_cols(cols), m_row_stride(row_stride), m_col_stride(col_stride) {
        if (row_stride == 0 || col_stride == 0) {
            detail::ThrowZeroStrides(row_stride, col_stride);
        }
    }

    // A row-major contiguous block.
    MatView(T* data, size_type rows, size_type cols)
        : MatView(data, rows, cols, cols > 1 ? static_cast<std::int64_t>(cols) : 1, 1) {}

    template <typename U>
    requires(std::is_const_v<T>&& std::is_same_v<U, value_type>)
        MatView(const MatView<U>& other)  // NOLINT(google-explicit-constructor)
        : m_data(other.data()),
          m_rows(other.rows()),
          m_cols(other.cols()),
          m_row_stride(other.row_stride()),
          m_col_stride(other.col_stride()) {}

    T* data() const { return m_data; }
    size_type rows() const { return m_rows; }
    size_type cols() const { return m_cols; }
    std::int64_t row_stride() const { return m_row_stride; }
    std::int64_t col_stride() const { return m_col_stride; }

    // No bounds test, like VecView::operator[].
    T& operator()(size_type r, size_type c) const {
        return m_data[static_cast<std::int64_t>(r) * m_row_stride +
                      static_cast<std::int64_t>(c) * m_col_stride];
    }

    VecView<T> row(size_type i) const {
        if (i >= m_rows) {
            throw std::out_of_range("row index out of bounds.");
        }
        return VecView<T>(m_data + static_cast<std::int64_t>(i) * m_row_stride, m_cols, m_col_stride);
    }

    VecView<T> col(size_type j) const {
        if (j >= m_cols) {
            throw std::out_of_range("column index out of bounds.");
        }
        return VecView<T>(m_data + static_cast<std::int64_t>(j) * m_col_stride, m_rows, m_row_stride);
    }

    // Every row_step-th row and col_step-th column from (first_row,
    // first_col). Only memory is checked, not indices: the result may index
    // past the parent's rows or columns as long as every element it reaches
    // lies within the parent's lowest..highest element addresses.
    MatView Submatrix(size_type first_row, size_type first_col, size_type row_count, size_type col_count,
                      std::int64_t row_step = 1, std::int64_t col_step = 1) const {
        std::int64_t new_row_stride = 0;
        std::int64_t new_col_stride = 0;
        const bool row_overflow = __builtin_mul_overflow(row_step, m_row_stride, &new_row_stride);
        const bool col_overflow = __builtin_mul_overflow(col_step, m_col_stride, &new_col_stride);
        if (!row_overflow && !col_overflow && (new_row_stride == 0 || new_col_stride == 0)) {
            detail::ThrowZeroStrides(new_row_stride, new_col_stride);
        }

        const auto base = reinterpret_cast<std::uintptr_t>(m_data);
        __int128 start = 0;
        const bool start_ok =
            detail::ElementAddress(base, first_row, first_col, m_row_stride, m_col_stride, sizeof(T), start);

        // A view with no elements reaches no memory; nothing to test.
        if (row_count == 0 || col_count == 0) {
            if (!start_ok) {
                start = static_cast<__int128>(base);
            }
            if (row_overflow || col_overflow) {
                new_row_stride = 1;
                new_col_stride = 1;
            }
            return MatView(AddressToPointer(start), row_count, col_count, new_row_stride, new_col_stride);
        }

        detail::AddressRange parent;
        const bool parent_ok =
            m_rows > 0 && m_cols > 0 &&
            detail::ComputeAddressRange(base, m_rows, m_cols, m_row_stride, m_col_stride, sizeof(T), parent);
        if (!parent_ok) {
            parent.lowest = parent.highest = static_cast<__int128>(base);
        }
        detail::AddressRange sub;
        const bool sub_ok =
            start_ok && !row_overflow && !col_overflow && start >= 0 &&
            start <= static_cast<__int128>(UINTPTR_MAX) &&
            detail::ComputeAddressRange(static_cast<std::uintptr_t>(start), row_count, col_count,
                                        new_row_stride, new_col_stride, sizeof(T), sub);
        if (!parent_ok || !sub_ok || sub.lowest < parent.lowest || sub.highest > parent.highest) {
            std::string text =
                "MatView submatrix cannot access wider memory than parent matrix: full range is " +
                detail::AddressText(parent.lowest) + ".." + detail::AddressText(parent.highest) +
                ", sub-range is ";
            if (sub_ok) {
                text += detail::AddressText(sub.lowest) + ".." + detail::AddressText(sub.highest) + ".";
            } else {
                text += "outside the address space.";
            }
            throw std::out_of_range(text);
        }
        return MatView(AddressToPointer(start), row_count, col_count, new_row_stride, new_col_stride);
    }

    // Writes every element of this view into the same position of dest. The
    // loop order follows dest's layout (column by column when its row stride
    // is 1), which decides the result when the two views overlap.
    void CopyFrom(MatView<value_type> dest) const {
        if (dest.rows() != m_rows || dest.cols() != m_cols) {
            throw std::runtime_error("MatView sizes don't match.");
        }
        if (dest.row_stride() == 1) {
            for (size_type c = 0; c < m_cols; ++c) {
                for (size_type r = 0; r < m_rows; ++r) {
                    dest(r, c) = (*this)(r, c);
                }
            }
        } else {
            for (size_type r = 0; r < m_rows; ++r) {
                for (size_type c = 0; c < m_cols; ++c) {
                    dest(r, c) = (*this)(r, c);
                }
            }
        }
    }

private:
    static T* AddressToPointer(__int128 address) {
        return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
    }

    T* m_data = nullptr;
    size_type m_rows = 0;
    size_type m_cols = 0;
    std::int64_t m_row_stride = 1;
    std::int64_t m_col_stride = 1;
};

}  // namespace skua::data_wrappers
