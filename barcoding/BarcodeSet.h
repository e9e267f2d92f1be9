#pragma once
// The barcodes that detection aligns for one kit list: every barcode that
// the selected arrangements name at the front (rear), once each, sorted by
// name, with its encoded sequence.

#include <string>
#include <vector>

namespace Barcoding {

struct BarcodeSet {
    std::vector<std::string> front_ids;
    std::vector<std::vector<int>> front_sequences;  // in the order of front_ids
    std::vector<std::string> rear_ids;
    std::vector<std::vector<int>> rear_sequences;
};

}  // namespace Barcoding
