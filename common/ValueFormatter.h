#pragma once
// How one summary value becomes text. The summary formatter (Summary())
// prints floats with "%f", not-a-number and infinities as "0", flags as
// "TRUE"/"FALSE" and strings unchanged.

#include <string>

namespace Common {

class ValueFormatter {
public:
    virtual ~ValueFormatter() = default;

    // The formatter of the sequencing summary.
    static ValueFormatter Summary();

    std::string Format(float value) const;
    std::string Format(const std::string& value) const;
    std::string Format(const char* value) const { return Format(std::string(value)); }
    std::string Format(bool flag) const;
    // A double would otherwise silently pick the flag overload.
    std::string Format(double value) const = delete;

    int precision = -1;  // negative: "%f"
    std::string nanText;
    std::string posInfText;
    std::string negInfText;
    std::string emptyText;
    std::string trueText;
    std::string falseText;
    bool fixed = false;  // fixed notation when precision is not negative
};

}  // namespace Common
