/*
 * Turns posteriors over k-mer states into base probabilities for each k-mer position by
 * multiplying them with a lookup matrix kept in the object. BuildStateTable has to run first,
 * because GetQualityData checks both views against the stored state count and k-mer length and
 * hands the padded row width to the product as a stride. Layout and size errors throw before
 * quality is written.
 */
#include "decode/basecall/KmerStateTable.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "nn/layers/VectorMath.h"

namespace BasecallCore {

namespace {

using skua::data_wrappers::MatView;

template <typename T>
bool IsDenseRowMajor(const MatView<T>& view) {
    // A negative row stride is refused before the cast, since as an unsigned number it would look
    // huge and pass the width test.
    if (view.col_stride() != 1 || view.row_stride() < 0 ||
        static_cast<std::uint64_t>(view.row_stride()) < view.cols()) {
        return false;
    }
    // A matrix with elements must have memory behind it, and the product
    // takes its sizes as int.
    constexpr auto intMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    if (view.rows() > 0 && view.cols() > 0 && view.data() == nullptr) {
        return false;
    }
    return view.rows() <= intMax && view.cols() <= intMax &&
           static_cast<std::uint64_t>(view.row_stride()) <= intMax;
}

}  // namespace

void KmerStateTable::BuildStateTable(int numStates) {
    num_states = numStates;
    if (numStates == 0) {
        table.clear();
        kmer_length = 0;
        row_width = 0;
        return;
    }
    int k = 0;
    int quotient = numStates;
    // Counts the factors of 4: 64 goes 16, 4, 1 and gives k = 3, while 48 stops at 3 and is
    // refused below.
    while (quotient >= 4 && quotient % 4 == 0) {
        quotient /= 4;
        ++k;
    }
    if (numStates < 4 || quotient != 1) {
        throw std::runtime_error("Unsupported number of states: " + std::to_string(numStates) +
                                 ". State count should be a positive power of 4.");
    }
    kmer_length = k;
    // For k = 3 the 12 used columns are padded to 16.
    row_width = (4 * k + 7) / 8 * 8;

    // A table rebuilt for another count must not keep ones of the old one.
    table.assign(static_cast<std::size_t>(numStates) * static_cast<std::size_t>(row_width), 0.0f);
    // With k = 3, state 27 has the base codes 3, 2, 1 from the newest back, so its ones stand at
    // columns 3, 6 and 9.
    for (int s = 0; s < numStates; ++s) {
        float* row = table.data() + static_cast<std::size_t>(s) * row_width;
        for (int p = 0; p < k; ++p) {
            row[4 * p + ((s >> (2 * p)) & 3)] = 1.0f;
        }
    }
}

void KmerStateTable::GetQualityData(const MatView<const float>& posteriors,
                                    const MatView<float>& quality) const {
    if (!IsDenseRowMajor(posteriors)) {
        throw std::runtime_error("Posteriors must be dense and row-major for GetQualityData() function.");
    }
    if (!IsDenseRowMajor(quality)) {
        throw std::runtime_error("Data must be dense and row-major for GetQualityData() function.");
    }
    const auto columns = static_cast<std::uint64_t>(4) * static_cast<std::uint64_t>(kmer_length);
    if (posteriors.cols() != static_cast<std::uint64_t>(num_states) || quality.cols() != columns ||
        quality.rows() != posteriors.rows()) {
        throw std::runtime_error("Size mismatch in GetQualityData() function.");
    }
    // The first 4k columns of the table; a table built for no states has
    // row width 0, which the view refuses.
    const MatView<const float> bases(table.data(), static_cast<std::uint64_t>(num_states), columns, row_width,
                                     1);
    if (posteriors.rows() == 0 || columns == 0) {
        return;
    }
    // Each output sums the posteriors of the states that have that base at that position; the
    // table's stride skips its padding.
    VectorMath::Product(static_cast<int>(posteriors.rows()), static_cast<int>(columns), num_states,
                        posteriors.data(), posteriors.row_stride(), bases.data(), bases.row_stride(),
                        quality.data(), quality.row_stride());
}

}  // namespace BasecallCore
