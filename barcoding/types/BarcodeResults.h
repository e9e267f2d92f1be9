#pragma once
// The outcome of barcode detection for one read: how one barcode matched one
// end of the read, and one candidate arrangement with its combined score.
// Plain values that own their strings; lists of candidates are vectors of
// ArrangementDetectResult, best first.

#include <cstdint>
#include <string>

namespace Barcoding {

// Placeholder shown in text outputs for an end whose barcode id is empty.
inline constexpr const char* NO_BARCODE_ID = "[none]";

struct BarcodeEndResult {
    std::string id;          // barcode name in the read's barcode set; empty when absent
    std::string refseq;      // the barcode's reference sequence
    std::string foundseq;    // read bases covered by the barcode's alignment
    float score = 0.0f;      // normalised alignment score; -inf for an absent end
    std::int32_t index = 0;  // where foundseq begins in the end's window; -1 when none

    // The value an arrangement without a barcode at this end gets.
    static BarcodeEndResult Absent();

    // One line: indent blanks, id, " scored ", score, ", begin index: ", index.
    std::string ToString(int indent) const;
};

struct ArrangementDetectResult {
    std::string id;             // full arrangement name
    std::string normalised_id;  // the read's barcode call; "unclassified" when none
    std::string kit;
    std::string variant;  // "var1", "var2" or "n/a"
    float score = 0.0f;   // combined score of the two ends
    BarcodeEndResult front;
    BarcodeEndResult rear;

    // Nine lines joined by '\n', no newline after the last.
    std::string ToString() const;
};

}  // namespace Barcoding
