#pragma once
// One alignment of a called read against a reference, as parsed from the
// aligner's SAM reply. A fresh record means "unmapped".

#include <cstdint>
#include <string>

namespace ThirdPartyAlignment {

struct AlignmentResult {
    std::string genome = "*";        // RNAME, "_rc" appended on the reverse strand
    std::int32_t genome_start = 0;   // POS as written (1-based); -1 when unmapped
    std::int32_t genome_end = -1;    // POS + aligned + deleted
    std::int32_t strand_start = -1;  // leading clip of the read
    std::int32_t strand_end = -1;    // strand_start + aligned + inserted
    std::int32_t sequence_length = -1;
    std::int32_t num_insertions = -1;
    std::int32_t num_deletions = -1;
    std::int32_t num_aligned = -1;
    std::int32_t num_correct = -1;  // aligned + inserted + deleted - NM
    float coverage = 0.0f;          // aligned / min(reference length, read length)
    float identity = -1.0f;         // correct / aligned
    float accuracy = -1.0f;         // correct / (aligned + inserted + deleted)
    std::int32_t score = -1;        // AS tag
    std::string sam;                // the SAM text the record was parsed from
};

}  // namespace ThirdPartyAlignment
