/*
 * Checks how a two-dimensional view with separate row and column strides maps an index pair to
 * memory, and which requests it refuses. Most tests view a buffer holding 0, 1, 2 and so on, so a
 * value equals its offset and a wrong stride shows up as a wrong number. Rows and columns come
 * back as one-dimensional views, and submatrices as further matrix views over the same buffer. A
 * submatrix is bounded by the memory its parent spans, not by the parent's row and column counts.
 * CopyFrom runs from the object it is called on into its argument.
 */
#include "common/views/MatView.h"

#include <numeric>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace skua::data_wrappers {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Takes const void* so that the stream prints an address whatever the element type; the result is
// compared with addresses inside an exception message.
std::string Address(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

std::vector<int> Iota(int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

TEST(MatViewTest, ConstructionAndStrides) {
    auto v = Iota(6);
    const MatView<int> m(v.data(), 2, 3);
    // Without explicit strides the layout is row-major: the row stride is the column count, so (1,
    // 2) reads offset 1*3 + 2*1 = 5.
    EXPECT_EQ(m.row_stride(), 3);
    EXPECT_EQ(m.col_stride(), 1);
    EXPECT_EQ(m(1, 2), 5);

    // Swapped strides view the same buffer as its transpose: (2, 1) reads offset 2*1 + 1*3 = 5.
    const MatView<int> transposed(v.data(), 3, 2, 1, 3);
    EXPECT_EQ(transposed(2, 1), 5);
    EXPECT_EQ(transposed(2, 0), 2);

    // A row stride taken from zero columns would be 0, which the constructor refuses, so 1 is
    // expected instead.
    const MatView<int> no_cols(v.data(), 5, 0);
    EXPECT_EQ(no_cols.row_stride(), 1);
    EXPECT_EQ(no_cols.col_stride(), 1);
    EXPECT_EQ(MatView<int>(v.data(), 5, 1).row_stride(), 1);

    EXPECT_THAT([&] { MatView<int>(v.data(), 2, 2, 0, 1); },
                ThrowsMessage<std::runtime_error>(StrEq("Strides (0,1) cannot be zero.")));
    // Negative strides are shown as unsigned numbers.
    EXPECT_THAT([&] { MatView<int>(v.data(), 2, 2, -1, 0); },
                ThrowsMessage<std::runtime_error>(StrEq("Strides (18446744073709551615,0) cannot be zero.")));
}

TEST(MatViewTest, RowsAndColumns) {
    auto v = Iota(6);
    const MatView<int> m(v.data(), 2, 3);
    const auto r1 = m.row(1);
    EXPECT_THAT(std::vector<int>(r1.begin(), r1.end()), ElementsAre(3, 4, 5));
    const auto c2 = m.col(2);
    // Neighbours in a column are one row apart, so the column view takes over the matrix's row
    // stride: offsets 2 and 2 + 3 = 5.
    EXPECT_EQ(c2.stride(), 3);
    EXPECT_THAT(std::vector<int>(c2.begin(), c2.end()), ElementsAre(2, 5));

    EXPECT_THAT([&] { (void)m.row(2); }, ThrowsMessage<std::out_of_range>(StrEq("row index out of bounds.")));
    EXPECT_THAT([&] { (void)m.col(3); },
                ThrowsMessage<std::out_of_range>(StrEq("column index out of bounds.")));

    // A null matrix is accepted; its rows are refused through VecView.
    const MatView<float> null_matrix(nullptr, 3, 3, 3, 1);
    EXPECT_THAT([&] { (void)null_matrix.row(0); },
                ThrowsMessage<std::runtime_error>(StrEq("Cannot view nullptr with size > 0")));
}

TEST(MatViewTest, SubmatrixSelectsStepsAndChecksStrides) {
    auto v = Iota(20);
    const MatView<int> m(v.data(), 4, 5);
    const auto sub = m.Submatrix(1, 1, 2, 2, 2, 3);  // rows 1, 3; cols 1, 4
    // Steps multiply the parent's strides: 2*5 = 10 and 3*1 = 3. The origin is 1*5 + 1 = 6, so (1,
    // 1) reads 6 + 10 + 3 = 19, the parent's last element.
    EXPECT_EQ(sub.row_stride(), 10);
    EXPECT_EQ(sub.col_stride(), 3);
    EXPECT_EQ(sub(0, 0), 6);
    EXPECT_EQ(sub(0, 1), 9);
    EXPECT_EQ(sub(1, 0), 16);
    EXPECT_EQ(sub(1, 1), 19);

    // A step of zero gives a stride of 0*5 = 0 and ends in the same message as a direct
    // construction with that stride.
    EXPECT_THAT([&] { (void)m.Submatrix(0, 0, 1, 1, 0, 1); },
                ThrowsMessage<std::runtime_error>(StrEq("Strides (0,1) cannot be zero.")));

    // Index ranges may exceed the parent's as long as memory stays inside:
    // 2 rows x 10 columns over a 4 x 5 parent.
    EXPECT_NO_THROW((void)m.Submatrix(0, 0, 2, 10));
}

TEST(MatViewTest, SubmatrixOutsideParentMemoryReportsRanges) {
    auto v = Iota(20);
    const MatView<int> m(v.data(), 4, 5);
    // The vector goes on to element 19, but top ends at 9, so the refusals below come from the
    // parent view's extent and not from the buffer's.
    const MatView<int> top = m.Submatrix(0, 0, 2, 5);  // elements 0..9
    // Ends one element past the parent's last element.
    const std::string expected =
        "MatView submatrix cannot access wider memory than parent matrix: full range is " +
        Address(v.data()) + ".." + Address(v.data() + 9) + ", sub-range is " + Address(v.data() + 1) + ".." +
        Address(v.data() + 10) + ".";
    // Starting at offset 1, the last element is 1 + 1*5 + 4 = 10.
    EXPECT_THAT([&] { (void)top.Submatrix(0, 1, 2, 5); }, ThrowsMessage<std::out_of_range>(StrEq(expected)));
    EXPECT_THROW((void)top.Submatrix(2, 0, 1, 1), std::out_of_range);

    // Reversed views: the lowest address comes from the last row.
    const MatView<int> flipped(v.data() + 15, 4, 5, -5, 1);
    // Row 3 of the flipped view starts at 15 - 3*5 = 0 and covers elements 0..4, still inside
    // 0..19.
    EXPECT_NO_THROW((void)flipped.Submatrix(3, 0, 1, 5));
    // Columns 1..5 of row 0 are elements 16..20, one past the upper end.
    EXPECT_THROW((void)flipped.Submatrix(0, 1, 1, 5), std::out_of_range);
    // A fifth row would start at 15 - 4*5 = -5, below the lower end.
    EXPECT_THROW((void)flipped.Submatrix(0, 0, 5, 1), std::out_of_range);

    // Absurd counts or steps are refused instead of wrapping around.
    EXPECT_THROW((void)m.Submatrix(0, 0, ~std::uint64_t{0}, 1), std::out_of_range);
    // A step of 2^62 times the parent's row stride of 5 does not fit into 64 bits.
    EXPECT_THROW((void)m.Submatrix(0, 0, 2, 1, std::int64_t{1} << 62, 1), std::out_of_range);
    EXPECT_THROW((void)m.Submatrix(~std::uint64_t{0} / 2, 0, 1, 1), std::out_of_range);
}

TEST(MatViewTest, CopyFromWritesIntoDestination) {
    auto src = Iota(6);
    const MatView<int> a(src.data(), 2, 3);

    std::vector<int> row_major(6, -1);
    // The destination starts as -1, a value the source never holds, so an element that was not
    // written would show.
    a.CopyFrom(MatView<int>(row_major.data(), 2, 3));
    EXPECT_EQ(row_major, src);

    // Destination stored column-major (row stride 1).
    std::vector<int> col_major(6, -1);
    a.CopyFrom(MatView<int>(col_major.data(), 2, 3, 1, 2));
    // Element (r, c) lands at r + 2*c: the source's 3 at (1, 0) goes to index 1, and its 1 at (0,
    // 1) to index 2.
    EXPECT_THAT(col_major, ElementsAre(0, 3, 1, 4, 2, 5));

    std::vector<int> other(6);
    // Both sides hold six elements; it is the shape that has to match, not the total.
    EXPECT_THAT([&] { a.CopyFrom(MatView<int>(other.data(), 3, 2)); },
                ThrowsMessage<std::runtime_error>(StrEq("MatView sizes don't match.")));
    EXPECT_NO_THROW(MatView<int>().CopyFrom(MatView<int>()));
    EXPECT_EQ(src, Iota(6));
}

}  // namespace
}  // namespace skua::data_wrappers
