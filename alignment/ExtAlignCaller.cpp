#include "alignment/ExtAlignCaller.h"

namespace ThirdPartyAlignment {

std::string UnmappedSamRecord(const std::string& readName) {
  return readName + "\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n";
}

AlignmentResult ExtAlignCaller::MakeUnmappedResult(const std::string& readName) {
  AlignmentResult result;
  result.sam = UnmappedSamRecord(readName);
  return result;
}

} // namespace ThirdPartyAlignment
