/*
 * Removes a barcode from the front or rear of a read by cutting its sequence and quality string by
 * the same amount. Both trim functions work out a requested length with saturatingSum, pass it
 * through CheckTrimLengthValid and cut the clamped length, yet return the unclamped request, so a
 * caller must not take the return value as the number of bases removed.
 */
#include "barcoding/BarcodeTrimmer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/logger/Log.h"

namespace Common {

namespace {

// The positions come from a read's windows and the extra bases from a
// checked option, but their sum must not wrap around in int.
int saturatingSum(std::int64_t a, std::int64_t b, std::int64_t c) {
    // The callers pass int-sized values, and three of those cannot overflow 64 bits, so only the
    // narrowing needs a clamp.
    const std::int64_t sum = a + b + c;
    return static_cast<int>(
        std::clamp<std::int64_t>(sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

int BarcodeTrimmer::CheckTrimLengthValid(int length, const std::string& sequence,
                                         const std::string& qstring) {
    if (sequence.size() != qstring.size()) {
        throw std::runtime_error(
            "Mismatching sequence and qstring lengths passed to "
            "BarcodeTrimmer::CheckTrimLengthValid");
    }
    const std::int64_t size = static_cast<std::int64_t>(sequence.size());
    if (length < 0) {
        QLOG_INFO << "Cannot trim a negative number, so will trim 0, Trim length: " << length
                  << " Sequence length: " << size << "\n";
        length = 0;
    }
    if (length < size) {
        return length;
    }
    QLOG_INFO << "Cannot trim more than the size of the FastQ Record sequence, so keeping one "
                 "base to stop the read being completely empty. Trim length: "
              << length << " Sequence length: " << size << "\n";
    // A read of 10 bases with a request of 10 or 12 gives 9. Size 0 would give -1, which the trim
    // functions avoid by returning early on an empty read.
    return static_cast<int>(size - 1);
}

int BarcodeTrimmer::TrimFrontBarcode(int begin_index, int found_length, int extra_bases,
                                     std::string& sequence, std::string& qstring) {
    const int requested = saturatingSum(begin_index, found_length, extra_bases);
    if (sequence.empty() && qstring.empty()) {
        return requested;  // nothing to cut, and no base to keep
    }
    const int cut = CheckTrimLengthValid(requested, sequence, qstring);
    sequence.erase(0, static_cast<std::size_t>(cut));
    qstring.erase(0, static_cast<std::size_t>(cut));
    return requested;
}

int BarcodeTrimmer::TrimRearBarcode(int window_length, int rear_index, int extra_bases, std::string& sequence,
                                    std::string& qstring) {
    // Cuts the window's tail from rear_index on: a window of 150 with index 120 and 5 extra bases
    // gives 35. Widening before the negation keeps the lowest int from overflowing.
    const int requested = saturatingSum(extra_bases, window_length, -static_cast<std::int64_t>(rear_index));
    if (sequence.empty() && qstring.empty()) {
        return requested;
    }
    const int cut = CheckTrimLengthValid(requested, sequence, qstring);
    const std::size_t keep = sequence.size() - static_cast<std::size_t>(cut);
    sequence.resize(keep);
    qstring.resize(keep);
    return requested;
}

}  // namespace Common
