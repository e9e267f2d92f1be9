#include "alignment/AlignSequence.h"

#include <cmath>
#include <string>

namespace ThirdPartyAlignment {

AlignmentResult AlignSequence(ExtAlignCaller& caller, const std::string& sequence,
                              const std::string& readName, bool reverse, float minCoverage) {
    const int readLength = static_cast<int>(sequence.size());
    AlignmentResult result =
        reverse ? caller.CallAndParse(std::string(sequence.rbegin(), sequence.rend()), readName, readLength)
                : caller.CallAndParse(sequence, readName, readLength);
    // A reference without a length in the header gives an infinite coverage,
    // an empty alignment NaN: neither says the read covers the reference.
    const bool meaningless = !std::isfinite(result.coverage);
    if (meaningless || (static_cast<double>(result.coverage) > 1e-7 && !(result.coverage > minCoverage))) {
        return caller.MakeUnmappedResult(readName);
    }
    return result;
}

}  // namespace ThirdPartyAlignment
