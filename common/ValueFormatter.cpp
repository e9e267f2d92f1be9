/*
 * Turns one value into text under the formatter's settings. The texts for not-a-number and the
 * infinities are tried first; an empty one switches its case off, and the value then takes the
 * normal number path.
 */
#include "common/ValueFormatter.h"

#include <cmath>
#include <ios>
#include <sstream>

#include "common/Utilities.h"

namespace Common {

ValueFormatter ValueFormatter::Summary() {
    ValueFormatter formatter;
    formatter.precision = -1;
    formatter.nanText = "0";
    formatter.posInfText = "0";
    formatter.negInfText = "0";
    formatter.trueText = "TRUE";
    formatter.falseText = "FALSE";
    formatter.fixed = false;
    return formatter;
}

std::string ValueFormatter::Format(float value) const {
    if (!nanText.empty() && std::isnan(value)) {
        return nanText;
    }
    if (value > 0 && !posInfText.empty() && std::isinf(value)) {
        return posInfText;
    }
    if (value < 0 && !negInfText.empty() && std::isinf(value)) {
        return negInfText;
    }
    if (precision < 0) {
        return StringFormat("%f", static_cast<double>(value));
    }
    std::ostringstream out;
    // Counts significant digits, or digits after the point once fixed is set: 3.14159 at 3 gives
    // "3.14" or "3.142".
    out.precision(precision);
    if (fixed) {
        out << std::fixed;
    }
    out << value;
    return out.str();
}

std::string ValueFormatter::Format(const std::string& value) const {
    return value.empty() ? emptyText : value;
}

std::string ValueFormatter::Format(bool flag) const {
    const std::string& text = flag ? trueText : falseText;
    // Without a text for the flag the result is "1" or "0".
    return text.empty() ? StringFormat("%d", flag ? 1 : 0) : text;
}

}  // namespace Common
