/*
 * Gives front ends their defaults: the text from Call goes straight to the parser, and a rejected
 * read gets a fresh result.
 */
#include "alignment/ExtAlignCaller.h"

#include "alignment/types/SamHandler.h"

namespace ThirdPartyAlignment {

std::string UnmappedSamRecord(const std::string& readName) {
    // These are SAM's eleven mandatory fields, with "*" or 0 for whatever is unknown.
    return readName + "\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n";
}

AlignmentResult ExtAlignCaller::MakeUnmappedResult(const std::string& readName) {
    AlignmentResult result;
    result.sam = UnmappedSamRecord(readName);
    return result;
}

AlignmentResult ExtAlignCaller::CallAndParse(const std::string& sequence, const std::string& readName,
                                             int readLength) {
    return SamHandler::Parse(Call(sequence, readName), readLength);
}

}  // namespace ThirdPartyAlignment
