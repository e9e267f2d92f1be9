#pragma once
// Turns the SAM text of one aligned read into an AlignmentResult: the first
// record with its CIGAR, NM and AS tags, and the length of its reference
// from the header (only that reference's "@SQ" line is read, so a header of
// many references costs little). Stateless; safe on any number of threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "alignment/types/AlignmentResult.h"

namespace ThirdPartyAlignment {

class SamHandler {
public:
    // read_length is the length of the sequence that was sent to the aligner.
    // Every problem is raised as an exception; no partial record is returned.
    static AlignmentResult Parse(std::string&& sam, int read_length);

    // Reference name -> length, as the "@SQ" lines of a header give them (the
    // last line of a name wins).
    using ReferenceLengths = std::unordered_map<std::string, std::int32_t>;
    static ReferenceLengths HeaderReferenceLengths(std::string_view header);

    // A text that begins with header lines the caller made itself: `size`
    // bytes of whole lines whose references `lengths` holds
    // (HeaderReferenceLengths of them).
    struct KnownHeader {
        std::size_t size = 0;
        const ReferenceLengths* lengths = nullptr;
    };
    // The same result as Parse(sam, read_length), without reading the known
    // header again: for front ends whose header is large and fixed. Takes the
    // text over (the caller's string is left empty).
    static AlignmentResult Parse(std::string&& sam, int read_length, const KnownHeader& header);

    // Sets strand_start, num_insertions, num_deletions and num_aligned from a
    // CIGAR of H, S, I, D and M items.
    static void ParseCigar(const std::string& cigar, AlignmentResult& result);

    // One CIGAR item (count, operation) at the cursor; the cursor moves past
    // it. A malformed item gives the operation '\0'.
    static std::pair<std::int32_t, char> NextCigarOp(std::string_view& cursor);

private:
    static AlignmentResult parse(std::string&& sam, int read_length, const KnownHeader* known);
};

}  // namespace ThirdPartyAlignment
