#pragma once
// The results of one chunk call: network output, decoded path, moves, quality
// data and score. The Deep record owns its vectors and is what a runner
// keeps; the Shallow record has the same fields as strided views over storage
// owned elsewhere and is how callers read a runner's results without a copy.

#include <cstdint>
#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"

namespace Common {

// Depth tags shared by the record templates of the engine (the event table
// uses the same two): Deep owns its columns, Shallow views columns owned
// elsewhere. Only declared: they pick a form and are never instantiated.
struct Deep;
struct Shallow;

}  // namespace Common

namespace BasecallCore {

using Common::Deep;
using Common::Shallow;

template <typename Depth>
class PosteriorData;

template <>
class PosteriorData<Shallow>;

template <>
class PosteriorData<Deep> {
public:
    PosteriorData(int k, int alphabetSize, std::vector<int> canNmods);
    explicit PosteriorData(const PosteriorData<Shallow>& other);
    PosteriorData(const PosteriorData&) = default;
    PosteriorData(PosteriorData&&) noexcept = default;
    PosteriorData& operator=(const PosteriorData&) = default;
    PosteriorData& operator=(PosteriorData&&) noexcept = default;
    ~PosteriorData() = default;

    // Empties every per-event vector (capacity kept) and the posterior view;
    // the scalars and the modified-base counts stay.
    void Reset();
    // Sizes the per-event vectors for the posterior's row count; new
    // elements are zero. flipflop gives the eight state bytes per event.
    void Resize(bool flipflop);
    // Column and value of the largest posterior of every row; ties go to
    // the lowest column.
    void FindRowMaxima();

    std::vector<float> weights;
    std::vector<std::uint8_t> moves;
    std::vector<int> states;
    std::vector<float> stateProbs;
    std::vector<int> bestStates;
    std::vector<float> bestProbs;
    std::vector<float> qdata;
    std::vector<std::uint8_t> flipflopProbs;
    std::vector<std::uint8_t> auxBytes0;
    std::vector<std::uint8_t> auxBytes1;
    std::vector<std::uint8_t> auxBytes2;
    skua::data_wrappers::MatView<float> posterior;
    int auxValue = 0;
    float score = 0.0f;
    int k = 0;
    int alphabetSize = 0;
    std::vector<int> canNmods;
    std::vector<int> canNmodsOffsets;
};

template <>
class PosteriorData<Shallow> {
public:
    PosteriorData(int k, int alphabetSize, std::vector<int> canNmods);
    // Views with stride 1 over the Deep record's vectors. They stay valid
    // only while that record is left unchanged. The record is taken const
    // so that a runner can hand out its results read-only, but the views
    // allow writing: the callers own the record they view.
    explicit PosteriorData(const PosteriorData<Deep>& deep);
    PosteriorData(const PosteriorData&) = default;
    PosteriorData& operator=(const PosteriorData&) = default;
    ~PosteriorData() = default;

    void Reset();
    // Views can only shrink: a view smaller than a non-zero target throws
    // "Cannot enlarge VecView".
    void Resize(bool flipflop);
    void FindRowMaxima();

    template <typename T>
    using View = skua::data_wrappers::VecView<T>;

    View<float> weights;
    View<std::uint8_t> moves;
    View<int> states;
    View<float> stateProbs;
    View<int> bestStates;
    View<float> bestProbs;
    View<float> qdata;
    View<std::uint8_t> flipflopProbs;
    View<std::uint8_t> auxBytes0;
    View<std::uint8_t> auxBytes1;
    View<std::uint8_t> auxBytes2;
    skua::data_wrappers::MatView<float> posterior;
    int auxValue = 0;
    float score = 0.0f;
    int k = 0;
    int alphabetSize = 0;
    std::vector<int> canNmods;
    std::vector<int> canNmodsOffsets;
};

}  // namespace BasecallCore
