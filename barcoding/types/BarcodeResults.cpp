/*
 * Builds the value for an end without a barcode and the text forms of the results. The
 * arrangement's text embeds the one-line text of each end.
 */
#include "barcoding/types/BarcodeResults.h"

#include <limits>
#include <sstream>

namespace Barcoding {

BarcodeEndResult BarcodeEndResult::Absent() {
    BarcodeEndResult end;
    // Minus infinity ranks below every finite score, so an absent end cannot win a comparison for
    // the highest.
    end.score = -std::numeric_limits<float>::infinity();
    end.index = -1;
    return end;
}

std::string BarcodeEndResult::ToString(int indent) const {
    std::ostringstream out;
    // A negative indent counts as 0; cast directly to size_t it would become a huge length.
    out << std::string(indent > 0 ? static_cast<std::size_t>(indent) : 0u, ' ') << id << " scored " << score
        << ", begin index: " << index;
    return out.str();
}

std::string ArrangementDetectResult::ToString() const {
    std::ostringstream out;
    out << "ID:             " << id << '\n'
        << "normalised ID:  " << normalised_id << '\n'
        << "kit:            " << kit << '\n'
        << "variant:        " << variant << '\n'
        << "score:          " << score << '\n'
        << "front barcode:" << '\n'
        << front.ToString(2) << '\n'
        << "rear barcode:" << '\n'
        << rear.ToString(2);
    return out.str();
}

}  // namespace Barcoding
