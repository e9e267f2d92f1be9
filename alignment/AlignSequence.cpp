#include "alignment/AlignSequence.h"

#include <cmath>
#include <string>

#include "alignment/types/SamHandler.h"

namespace ThirdPartyAlignment {

AlignmentResult AlignSequence(ExtAlignCaller& caller, const std::string& sequence,
                              const std::string& readName, bool reverse, float minCoverage) {
  std::string text;
  if (reverse) {
    const std::string reversed(sequence.rbegin(), sequence.rend());
    text = caller.Call(reversed, readName);
  } else {
    text = caller.Call(sequence, readName);
  }
  AlignmentResult result = SamHandler::Parse(std::move(text), static_cast<int>(sequence.size()));
  // A reference without a length in the header gives an infinite coverage,
  // an empty alignment NaN: neither says the read covers the reference.
  const bool meaningless = !std::isfinite(result.coverage);
  if (meaningless || (static_cast<double>(result.coverage) > 1e-7 &&
                      !(result.coverage > minCoverage))) {
    return caller.MakeUnmappedResult(readName);
  }
  return result;
}

} // namespace ThirdPartyAlignment
