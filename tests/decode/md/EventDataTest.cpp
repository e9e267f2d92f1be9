/*
 * Checks the event table in both of its forms: Deep, which owns its four columns, and Shallow,
 * which views the columns of another table through a pointer and a stride. Most cases start from
 * FourEvents and run removal, slicing, reversal or resizing on one or both forms. Shallow results
 * are copied out with Values, so they are compared in view order. A Shallow table depends on the
 * storage of the Deep table it was built from, which must outlive it.
 */
#include "decode/md/EventData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using Common::Deep;
using Common::EventData;
using Common::Shallow;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Four events tiling 18 samples, lengths 5, 3, 4, 6.
EventData<Deep> FourEvents() {
    EventData<Deep> events;
    events.mean = {1.0f, 2.0f, 3.0f, 4.0f};
    events.stdv = {0.1f, 0.2f, 0.3f, 0.4f};
    // Each start is the previous start plus the previous length: 0 + 5 = 5, 5 + 3 = 8, 8 + 4 = 12.
    // Removals between kept events must preserve this.
    events.start = {0, 5, 8, 12};
    events.length = {5, 3, 4, 6};
    return events;
}

template <typename T>
std::vector<T> Values(const skua::data_wrappers::VecView<T>& view) {
    // Iterating follows the stride, so a reversed view comes out in reversed order.
    return std::vector<T>(view.begin(), view.end());
}

// Event indices to remove from FourEvents, and the columns expected afterwards. The deviations
// have no expected values here; only their count is checked, on the Deep form.
struct RemovalCase {
    std::vector<std::int32_t> removed;
    std::vector<float> mean;
    std::vector<std::int64_t> start;
    std::vector<std::int64_t> length;
};

class EventRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(EventRemoval, DeepAndShallowAgree) {
    const RemovalCase& c = GetParam();

    EventData<Deep> deep = FourEvents();
    deep.RemoveEvents(c.removed);
    EXPECT_EQ(deep.size(), c.mean.size());
    EXPECT_THAT(deep.mean, ElementsAreArray(c.mean));
    EXPECT_THAT(deep.start, ElementsAreArray(c.start));
    EXPECT_THAT(deep.length, ElementsAreArray(c.length));
    EXPECT_EQ(deep.stdv.size(), c.mean.size());

    EventData<Deep> storage = FourEvents();
    // The views refer to `storage`, so it has to be a named table that lives as long as they do.
    EventData<Shallow> shallow(storage);
    shallow.RemoveEvents(c.removed);
    EXPECT_EQ(shallow.size(), c.mean.size());
    EXPECT_THAT(Values(shallow.mean), ElementsAreArray(c.mean));
    EXPECT_THAT(Values(shallow.start), ElementsAreArray(c.start));
    EXPECT_THAT(Values(shallow.length), ElementsAreArray(c.length));
    // A table emptied by removal must look like one built empty: null data and a stride of 1.
    if (c.mean.empty()) {
        EXPECT_EQ(shallow.mean.data(), nullptr);
        EXPECT_EQ(shallow.length.data(), nullptr);
        EXPECT_EQ(shallow.length.stride(), 1);
    }
}

// In the first case event 0 takes over lengths 3 and 4 and grows from 5 to 12. With {2, 1}, event
// 2 is removed and its 4 samples go to event 1, making 7; the 1 is then behind the scan and has no
// effect. With {7, 1}, the scan waits for 7 and removes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, EventRemoval,
                         ::testing::Values(
                             // A run between kept events goes to the kept event before it.
                             RemovalCase{{1, 2}, {1, 4}, {0, 12}, {12, 6}},
                             // Runs at either end give their samples to nobody.
                             RemovalCase{{0, 1}, {3, 4}, {8, 12}, {4, 6}},
                             RemovalCase{{2, 3}, {1, 2}, {0, 5}, {5, 3}},
                             RemovalCase{{1, 3}, {1, 3}, {0, 8}, {8, 4}},
                             RemovalCase{{}, {1, 2, 3, 4}, {0, 5, 8, 12}, {5, 3, 4, 6}},
                             RemovalCase{{0, 1, 2, 3}, {}, {}, {}},
                             // Matching stops at a number out of order or past the end.
                             RemovalCase{{2, 1}, {1, 2, 4}, {0, 5, 12}, {5, 7, 6}},
                             RemovalCase{{7, 1}, {1, 2, 3, 4}, {0, 5, 8, 12}, {5, 3, 4, 6}},
                             RemovalCase{{-1, 1}, {1, 2, 3, 4}, {0, 5, 8, 12}, {5, 3, 4, 6}}));

TEST(EventData, RemoveEventsRefusesColumnsOfDifferentSizes) {
    EventData<Deep> events = FourEvents();
    // One column is now shorter than the others, which must be refused before any index is applied
    // to it.
    events.length.pop_back();
    EXPECT_THROW(events.RemoveEvents({0}), std::runtime_error);
}

TEST(EventData, EmptyTableHasNullShallowViews) {
    EventData<Deep> empty;
    EXPECT_EQ(empty.size(), 0u);
    EventData<Shallow> view(empty);
    EXPECT_EQ(view.size(), 0u);
    EXPECT_EQ(view.mean.data(), nullptr);
    EXPECT_EQ(view.start.data(), nullptr);
    EXPECT_EQ(view.stdv.stride(), 1);
}

TEST(EventData, SliceBoundsOnBothForms) {
    EventData<Deep> events = FourEvents();
    EventData<Shallow> tail = events.Slice(2, 2);
    EXPECT_THAT(Values(tail.length), ElementsAre(4, 6));
    // The arguments are a first index and a count: 2 + 3 = 5 exceeds the four events. Both are
    // signed, so negative values can be passed and must be refused too.
    EXPECT_THROW(events.Slice(2, 3), std::out_of_range);
    EXPECT_THROW(events.Slice(-1, 2), std::out_of_range);
    EXPECT_THROW(events.Slice(1, -1), std::out_of_range);

    EventData<Shallow> all(events);
    all.Reverse();
    // Slicing counts in view order: the reversed means are 4, 3, 2, 1, so two from index 1 are 3
    // and 2. The slice keeps the stride of -1.
    EventData<Shallow> middle = all.Slice(1, 2);
    EXPECT_THAT(Values(middle.mean), ElementsAre(3.0f, 2.0f));
    EXPECT_EQ(middle.mean.stride(), -1);
    EXPECT_THROW(all.Slice(3, 2), std::out_of_range);
}

TEST(EventData, ReverseTwiceRestoresShallowViews) {
    EventData<Deep> events = FourEvents();
    EventData<Shallow> view(events);
    const float* data = view.mean.data();
    view.Reverse();
    EXPECT_THAT(Values(view.start), ElementsAre(12, 8, 5, 0));
    view.Reverse();
    // Reversing twice must restore the pointer and stride themselves, not just the order of the
    // values.
    EXPECT_EQ(view.mean.data(), data);
    EXPECT_EQ(view.mean.stride(), 1);

    events.Reverse();
    EXPECT_THAT(events.length, ElementsAre(6, 4, 3, 5));
}

TEST(EventData, ResizeGrowsDeepAndOnlyShrinksShallow) {
    EventData<Deep> events = FourEvents();
    EventData<Shallow> view(events);
    // A view owns no storage to grow into, so 5 is refused, while its present size of 4 is
    // accepted.
    EXPECT_THROW(view.Resize(5), std::runtime_error);
    view.Resize(4);
    EXPECT_EQ(view.size(), 4u);
    view.Resize(2);
    EXPECT_THAT(Values(view.length), ElementsAre(5, 3));
    view.Resize(0);
    EXPECT_EQ(view.mean.data(), nullptr);

    // New rows of a Deep table are zero. Growing a vector can move its elements, so views taken
    // earlier must not be read afterwards; `view` is already empty here.
    events.Resize(5);
    EXPECT_EQ(events.mean[4], 0.0f);
    EXPECT_EQ(events.length[4], 0);
}

TEST(EventData, DeepFromShallowFollowsStride) {
    EventData<Deep> events = FourEvents();
    EventData<Shallow> view(events);
    view.Reverse();
    // The copy takes the elements in view order, so the reversal becomes the real order of the new
    // columns.
    EventData<Deep> copy(view);
    EXPECT_THAT(copy.mean, ElementsAre(4.0f, 3.0f, 2.0f, 1.0f));
    EXPECT_THAT(copy.start, ElementsAre(12, 8, 5, 0));
}

}  // namespace
