#pragma once
// One barcode arrangement as loaded from an arrangement file: which barcode
// is expected at the front and at the rear of a read, under which names, for
// which kits.

#include <string>
#include <vector>

namespace Barcoding {

struct BarcodeArrangement {
    std::string id;             // arrangement name, with index and variant suffix
    std::string normalised_id;  // the name a read's barcode call reports
    std::string kit;
    std::string barcode1;                      // front barcode's name; empty for none
    std::string barcode2;                      // rear barcode's name; empty for none
    std::string scoring_function;              // "ADD" or "MAX", as written
    std::string variant;                       // "var1", "var2" or "n/a"
    std::string source_file;                   // the arrangement file's name, no folder
    std::vector<std::string> compatible_kits;  // the kits that select it

    bool operator==(const BarcodeArrangement&) const = default;
};

}  // namespace Barcoding
