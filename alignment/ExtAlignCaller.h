#pragma once
// The abstract aligner front end: one read (bases and a name) in, the SAM
// text of its alignment out.

#include <memory>
#include <string>

#include "alignment/types/AlignmentResult.h"

namespace ThirdPartyAlignment {

class ExtAlignCaller {
public:
    virtual std::string Call(const std::string& sequence, const std::string& readName) = 0;
    virtual ~ExtAlignCaller() = default;
    // A new front end of the same kind on the same reference.
    virtual std::shared_ptr<ExtAlignCaller> Copy() const = 0;
    // What stands for a read without an acceptable alignment: a fresh result
    // whose SAM text is the read's unmapped record.
    virtual AlignmentResult MakeUnmappedResult(const std::string& readName);
    // Call, and the reply parsed (SamHandler::Parse) for a read of
    // `readLength` bases. Front ends that know their reply's header override
    // it to spare the parser reading the header again.
    virtual AlignmentResult CallAndParse(const std::string& sequence, const std::string& readName,
                                         int readLength);

protected:
    ExtAlignCaller() = default;
    ExtAlignCaller(const ExtAlignCaller&) = default;
    ExtAlignCaller& operator=(const ExtAlignCaller&) = default;
};

// The unmapped SAM record of a read: flag 4, no reference, no sequence.
std::string UnmappedSamRecord(const std::string& readName);

}  // namespace ThirdPartyAlignment
