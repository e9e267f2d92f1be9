#pragma once
// Aligns one read with a front end and turns the reply into an
// AlignmentResult, replacing alignments of too little coverage by the
// unmapped result.

#include <string>

#include "alignment/ExtAlignCaller.h"
#include "alignment/types/AlignmentResult.h"

namespace ThirdPartyAlignment {

// With `reverse` the bases are aligned in reversed order (not complemented).
// A parsed coverage above 1e-7 but not above `minCoverage`, or one that is
// not a finite number, gives the caller's unmapped result; the parse of an
// unmapped record (coverage 0) is kept. Errors of the front end and of the
// parser propagate.
AlignmentResult AlignSequence(ExtAlignCaller& caller, const std::string& sequence,
                              const std::string& readName, bool reverse, float minCoverage);

}  // namespace ThirdPartyAlignment
