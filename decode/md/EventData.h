#pragma once
// The event table: a signal cut into events, one row per event with the
// mean and standard deviation of its samples, the index of its first sample
// and its number of samples. EventData<Deep> owns its four columns;
// EventData<Shallow> views columns owned elsewhere, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/views/VecView.h"

namespace Common {

// Depth tags shared by the record templates of the engine. They only pick a
// form, so a declaration is all the table needs.
struct Deep;
struct Shallow;

template <typename Depth>
class EventData;

template <>
class EventData<Deep> {
public:
    EventData() = default;
    // Each column's elements, read in view order, become the owning column.
    explicit EventData(const EventData<Shallow>& other);

    std::size_t size() const { return mean.size(); }

    // Views of events first .. first + count - 1. Throws std::out_of_range
    // "Slice out of bounds." when the range does not lie within every column.
    EventData<Shallow> Slice(std::int32_t first, std::int32_t count);

    void Reverse();

    // New events are all zero; surplus events are dropped.
    void Resize(std::size_t n);

    // Removes the listed events (ascending, no repeats). The samples of a run
    // of removed events between two kept ones go to the kept event before
    // the run; start values never change.
    void RemoveEvents(const std::vector<std::int32_t>& indices);

    std::vector<float> mean;
    std::vector<float> stdv;
    std::vector<std::int64_t> start;
    std::vector<std::int64_t> length;
};

template <>
class EventData<Shallow> {
public:
    EventData() = default;
    // Stride-1 views over the table's columns; an empty column gives the
    // empty view. The views stay valid while the table keeps its storage.
    explicit EventData(EventData<Deep>& deep);

    std::size_t size() const { return mean.size(); }

    // Same as the Deep form; each view keeps its stride.
    EventData<Shallow> Slice(std::int32_t first, std::int32_t count) const;

    // Reverses each non-empty view without moving data (negated stride).
    void Reverse();

    // Views can only shrink: a larger n throws "Cannot enlarge VecView".
    void Resize(std::size_t n);

    // As for the Deep form, moving elements through the views, which are
    // then shrunk to the kept count.
    void RemoveEvents(const std::vector<std::int32_t>& indices);

    skua::data_wrappers::VecView<float> mean;
    skua::data_wrappers::VecView<float> stdv;
    skua::data_wrappers::VecView<std::int64_t> start;
    skua::data_wrappers::VecView<std::int64_t> length;
};

}  // namespace Common
