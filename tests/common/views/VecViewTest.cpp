/*
 * Checks a one-dimensional view that reads and writes elements owned elsewhere, at a fixed stride
 * that may be negative. The views lie over small local buffers, so the values reached prove which
 * offsets were used. Slice returns a new view with the same stride, while Resize shrinks the view
 * in place; neither may reach beyond the current size. An empty view built from a vector or by
 * Resize(0) takes the same form as a default-constructed one: null data, size 0 and stride 1.
 */
#include "common/views/VecView.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace skua::data_wrappers {
namespace {

using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

// Calls f and requires a std::runtime_error whose whole message equals text. Slice throws
// std::out_of_range, which is not derived from runtime_error, so its tests use the matcher
// directly.
template <typename F>
void ExpectRuntimeError(F&& f, const char* text) {
    EXPECT_THAT(f, ThrowsMessage<std::runtime_error>(::testing::StrEq(text)));
}

// Lets standard algorithms index and subtract the iterators; losing the property stops the build
// instead of failing a test.
static_assert(std::random_access_iterator<VecView<float>::iterator>);

TEST(VecViewTest, ConstructionTestsStrideBeforePointer) {
    EXPECT_NO_THROW(VecView<float>(nullptr, 0, 5));
    // Stride and pointer are both invalid here, and the stride message has to win.
    ExpectRuntimeError([] { VecView<float>(nullptr, 3, 0); }, "Stride cannot be zero.");
    ExpectRuntimeError([] { VecView<float>(nullptr, 3, 1); }, "Cannot view nullptr with size > 0");
    float x = 0;
    ExpectRuntimeError([&] { VecView<float>(&x, 1, 0); }, "Stride cannot be zero.");

    const VecView<int> empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0U);
    EXPECT_EQ(empty.stride(), 1);
}

TEST(VecViewTest, EmptyVectorWithReservedStorageGivesEmptyView) {
    std::vector<std::int16_t> v;
    // After reserve the vector has storage although it is empty, so a view that simply copied its
    // pointer would not be null.
    v.reserve(100);
    const VecView<std::int16_t> view(v);
    EXPECT_EQ(view.data(), nullptr);
    EXPECT_EQ(view.size(), 0U);
    EXPECT_EQ(view.stride(), 1);
    EXPECT_EQ(view.begin(), view.end());
}

TEST(VecViewTest, StridedAccessIterationAndAlgorithms) {
    std::vector<int> v{0, 1, 2, 3, 4, 5, 6, 7};
    VecView<int> evens(v.data(), 4, 2);
    // Index 3 at stride 2 reads offset 6; the sum below is 0 + 2 + 4 + 6 = 12.
    EXPECT_EQ(evens[3], 6);
    EXPECT_EQ(std::accumulate(evens.begin(), evens.end(), 0), 12);
    // Iterator distance counts viewed elements, not the ints stepped over.
    EXPECT_EQ(evens.end() - evens.begin(), 4);
    EXPECT_EQ(*std::find(evens.begin(), evens.end(), 4), 4);

    // Reversed view over the odd elements.
    VecView<int> odds_reversed(v.data() + 7, 4, -2);
    std::vector<int> copied(odds_reversed.begin(), odds_reversed.end());
    EXPECT_THAT(copied, ElementsAre(7, 5, 3, 1));

    // Writes go through to the owner; a const view reads the same memory.
    std::fill(evens.begin(), evens.end(), -1);
    EXPECT_THAT(v, ElementsAre(-1, 1, -1, 3, -1, 5, -1, 7));
    const VecView<const int> ro(evens);
    EXPECT_EQ(ro[1], -1);
    const std::vector<int>& cref = v;
    EXPECT_EQ(VecView<const int>(cref).size(), 8U);
}

TEST(VecViewTest, Slice) {
    std::vector<float> v{0, 1, 2, 3, 4, 5};
    VecView<float> view(v.data(), 3, 2);  // 0, 2, 4

    const auto mid = view.Slice(1, 2);
    // The offset is start times stride, 1*2 = 2, so mid[1] reads v[4].
    EXPECT_EQ(mid.data(), v.data() + 2);
    EXPECT_EQ(mid.size(), 2U);
    EXPECT_EQ(mid.stride(), 2);
    EXPECT_EQ(mid[1], 4.0F);

    // A start equal to the size is allowed with a count of zero. The pointer, 3*2 = 6, is one past
    // the vector and must not be read.
    const auto at_end = view.Slice(3, 0);
    EXPECT_EQ(at_end.data(), v.data() + 6);
    EXPECT_EQ(at_end.size(), 0U);

    EXPECT_THAT([&] { (void)view.Slice(2, 2); },
                ThrowsMessage<std::out_of_range>(::testing::StrEq("Slice out of bounds.")));
    // start + count must not wrap around to pass the test.
    EXPECT_THROW((void)view.Slice(1, ~std::uint64_t{0}), std::out_of_range);
    // A start beyond the size is refused even when nothing is asked for.
    EXPECT_THROW((void)view.Slice(4, 0), std::out_of_range);
    EXPECT_NO_THROW((void)VecView<float>().Slice(0, 0));
}

TEST(VecViewTest, Resize) {
    std::vector<double> v{1, 2, 3, 4};
    VecView<double> view(v);

    view.Resize(4);
    EXPECT_EQ(view.size(), 4U);

    ExpectRuntimeError([&] { view.Resize(5); }, "Cannot enlarge VecView");
    // A refused Resize leaves the view as it was.
    EXPECT_EQ(view.size(), 4U);

    VecView<double> strided(v.data(), 2, 2);
    strided.Resize(1);
    EXPECT_EQ(strided.data(), v.data());
    EXPECT_EQ(strided.size(), 1U);
    EXPECT_EQ(strided.stride(), 2);

    view.Resize(0);
    EXPECT_EQ(view.data(), nullptr);
    EXPECT_EQ(view.size(), 0U);
    EXPECT_EQ(view.stride(), 1);
}

TEST(VecViewTest, ResizeKeepsLargeStride) {
    // A stride beyond 32 bits must survive a shrink unchanged.
    static std::int8_t cell = 7;
    // Cut to 32 bits this stride would become 0. The view's second element lies far outside cell,
    // so only index 0 may be read.
    const std::int64_t big = std::int64_t{1} << 32;
    VecView<std::int8_t> view(&cell, 2, big);
    view.Resize(1);
    EXPECT_EQ(view.stride(), big);
    EXPECT_EQ(view[0], 7);
}

}  // namespace
}  // namespace skua::data_wrappers
