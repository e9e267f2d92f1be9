/*
 * Slices, reverses, resizes and thins a table of events held as four parallel columns. The deep
 * form owns its columns as vectors; the shallow form holds views, so its changes to elements reach
 * the storage behind them. Both forms share the column helpers and one compaction routine, and
 * each operation is applied to all four columns so that an index keeps naming one event. Slices
 * and shallow tables made from a deep one must not outlive its vectors or a reallocation of them.
 */
#include "decode/md/EventData.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Common {

using skua::data_wrappers::VecView;

namespace {

// The columns are public and filled by their users; a table whose columns
// disagree would make the walks below read past the shorter ones.
template <typename Table>
void CheckColumns(const Table& table) {
    const std::size_t n = table.mean.size();
    if (table.stdv.size() != n || table.start.size() != n || table.length.size() != n) {
        throw std::runtime_error("Event table columns differ in size: mean " + std::to_string(n) + ", stdv " +
                                 std::to_string(table.stdv.size()) + ", start " +
                                 std::to_string(table.start.size()) + ", length " +
                                 std::to_string(table.length.size()) + ".");
    }
}

// The sum is formed in 64 bits because two large 32-bit values would overflow. An empty slice at
// the very end passes, such as first = 5 and count = 0 in a column of 5.
void CheckSlice(std::int32_t first, std::int32_t count, std::size_t columnSize) {
    // Negative values would reach memory before the first event.
    if (first < 0 || count < 0 ||
        static_cast<std::int64_t>(first) + count > static_cast<std::int64_t>(columnSize)) {
        throw std::out_of_range("Slice out of bounds.");
    }
}

template <typename T>
VecView<T> SliceColumn(std::vector<T>& column, std::int32_t first, std::int32_t count) {
    CheckSlice(first, count, column.size());
    if (count == 0) {
        return VecView<T>();
    }
    return VecView<T>(column.data() + first, static_cast<std::size_t>(count), 1);
}

template <typename T>
VecView<T> SliceColumn(const VecView<T>& column, std::int32_t first, std::int32_t count) {
    CheckSlice(first, count, column.size());
    if (count == 0) {
        return VecView<T>();
    }
    return column.Slice(static_cast<std::size_t>(first), static_cast<std::size_t>(count));
}

template <typename T>
VecView<T> ViewOf(std::vector<T>& column) {
    return VecView<T>(column.empty() ? nullptr : column.data(), column.size(), 1);
}

template <typename T>
std::vector<T> CopyOf(const VecView<T>& view) {
    // Goes through the iterators because a view's elements need not be adjacent or ascending in
    // memory, as after ReverseView.
    return std::vector<T>(view.begin(), view.end());
}

// Reverses without moving elements: the view starts at its last element and steps backwards. Four
// elements at stride 1 become data + 3 with stride -1, and a second call restores the first state.
// An empty view is left alone, since last would be -1.
template <typename T>
void ReverseView(VecView<T>& view) {
    if (view.size() == 0) {
        return;
    }
    const std::int64_t last = static_cast<std::int64_t>(view.size()) - 1;
    view = VecView<T>(view.data() + last * view.stride(), view.size(), -view.stride());
}

// The compaction shared by both forms; returns the kept count. Listed
// numbers are matched in order only, so one that is out of order or past
// the end stops all further matching.
template <typename Table>
std::size_t CompactEvents(Table& table, const std::vector<std::int32_t>& indices) {
    const std::size_t n = table.size();
    std::size_t next = 0;  // next listed number to match
    std::size_t w = 0;
    std::int64_t removedLength = 0;
    bool pending = false;
    for (std::size_t r = 0; r < n; ++r) {
        // A negative number, or a repeat of one already matched, can no longer equal r, so next
        // stays on it and later numbers are not matched.
        if (next < indices.size() && indices[next] >= 0 && static_cast<std::size_t>(indices[next]) == r) {
            ++next;
            removedLength += table.length[r];
            pending = true;
            continue;
        }
        // Until the first removal r equals w and nothing needs copying. Take lengths 5, 3, 4, 6
        // with events 1 and 2 removed: event 3 moves to slot 1 and the 3 + 4 = 7 samples go to
        // slot 0, giving 12, 6.
        if (r != w) {
            table.mean[w] = table.mean[r];
            table.stdv[w] = table.stdv[r];
            table.start[w] = table.start[r];
            table.length[w] = table.length[r];
            if (pending) {
                // A run before the first kept event gives its samples to
                // nobody.
                if (w > 0) {
                    table.length[w - 1] += removedLength;
                }
                removedLength = 0;
                pending = false;
            }
        }
        ++w;
    }
    return w;
}

}  // namespace

// ---- Deep ----------------------------------------------------------------

EventData<Deep>::EventData(const EventData<Shallow>& other)
    : mean(CopyOf(other.mean)),
      stdv(CopyOf(other.stdv)),
      start(CopyOf(other.start)),
      length(CopyOf(other.length)) {}

EventData<Shallow> EventData<Deep>::Slice(std::int32_t first, std::int32_t count) {
    EventData<Shallow> slice;
    slice.mean = SliceColumn(mean, first, count);
    slice.stdv = SliceColumn(stdv, first, count);
    slice.start = SliceColumn(start, first, count);
    slice.length = SliceColumn(length, first, count);
    return slice;
}

// Moves the elements themselves, so existing views over the vectors see the new order.
void EventData<Deep>::Reverse() {
    std::reverse(mean.begin(), mean.end());
    std::reverse(stdv.begin(), stdv.end());
    std::reverse(start.begin(), start.end());
    std::reverse(length.begin(), length.end());
}

void EventData<Deep>::Resize(std::size_t n) {
    mean.resize(n);
    stdv.resize(n);
    start.resize(n);
    length.resize(n);
}

void EventData<Deep>::RemoveEvents(const std::vector<std::int32_t>& indices) {
    if (indices.empty()) {
        return;
    }
    // Checked before any element moves, so a throw leaves the table as it was. Resize then cuts
    // off the tail that the compaction left behind.
    CheckColumns(*this);
    Resize(CompactEvents(*this, indices));
}

// ---- Shallow -------------------------------------------------------------

EventData<Shallow>::EventData(EventData<Deep>& deep)
    : mean(ViewOf(deep.mean)),
      stdv(ViewOf(deep.stdv)),
      start(ViewOf(deep.start)),
      length(ViewOf(deep.length)) {}

EventData<Shallow> EventData<Shallow>::Slice(std::int32_t first, std::int32_t count) const {
    EventData<Shallow> slice;
    slice.mean = SliceColumn(mean, first, count);
    slice.stdv = SliceColumn(stdv, first, count);
    slice.start = SliceColumn(start, first, count);
    slice.length = SliceColumn(length, first, count);
    return slice;
}

void EventData<Shallow>::Reverse() {
    ReverseView(mean);
    ReverseView(stdv);
    ReverseView(start);
    ReverseView(length);
}

void EventData<Shallow>::Resize(std::size_t n) {
    mean.Resize(n);
    stdv.Resize(n);
    start.Resize(n);
    length.Resize(n);
}

void EventData<Shallow>::RemoveEvents(const std::vector<std::int32_t>& indices) {
    if (indices.empty()) {
        return;
    }
    CheckColumns(*this);
    // The compaction writes through the views into the underlying storage, while Resize is applied
    // to the views alone; a deep table behind them keeps its size.
    Resize(CompactEvents(*this, indices));
}

}  // namespace Common
