#pragma once
// The substitution table of the paired-read aligner: 64 x 64 label pairs,
// row 64 i + j the probability of strand-2 label j against strand-1 label
// i, as integer scores.

#include <cstdint>
#include <string>
#include <vector>

namespace AsyncCaller {

// Reads the column "prob" of a tab-separated table with a header line;
// every probability p becomes int(100 ln p), truncated toward zero. Throws
// std::runtime_error "Unexpected size of mismatch data." unless there are
// 4096 rows, and for a table without "prob" or a cell that is empty, not a
// number or not above 0 (which has no finite score), naming its row.
std::vector<std::int32_t> LoadMismatchData(const std::string& path);

}  // namespace AsyncCaller
