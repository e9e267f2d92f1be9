#pragma once
// Maps every k-mer state to its k bases as a 0/1 matrix, so that the
// per-base quality data of a whole chunk is one matrix product of the
// posterior matrix with the table.

#include <vector>

#include "common/Allocator.h"
#include "common/views/MatView.h"

namespace BasecallCore {

class KmerStateTable {
public:
    // Fills the table for num_states = 4^k states (0 gives an empty table).
    // Row s has a one at column 4p + ((s >> 2p) & 3) for every position p
    // counted back from the newest base; rows are padded with zeros to a
    // multiple of 8 floats so that each starts on a 32-byte boundary.
    void BuildStateTable(int numStates);

    // quality[r][4p + b] = probability that base p (0 newest) of event r's
    // k-mer is b. Both views must be dense and row-major; posteriors have
    // num_states columns and quality 4k columns and as many rows.
    void GetQualityData(const skua::data_wrappers::MatView<const float>& posteriors,
                        const skua::data_wrappers::MatView<float>& quality) const;

    std::vector<float, Common::Allocator<float, 32>> table;
    int num_states = 0;
    int kmer_length = 0;
    int row_width = 0;
};

}  // namespace BasecallCore
