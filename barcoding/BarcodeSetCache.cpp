// The manager's barcode sets: built once per kit-list text on first use and
// kept for the manager's life, and the encoding of sequences for the aligner.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "barcoding/BarcodeManager.h"

namespace Barcoding {

namespace {

void sortUnique(std::vector<std::string>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

std::vector<int> BarcodeManager::EncodeSequence(const std::string& sequence) const {
    std::vector<int> codes(sequence.size());
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        const int code = alphabet_index[static_cast<unsigned char>(sequence[i])];
        codes[i] = code >= 0 ? code : OtherSymbolCode();
    }
    return codes;
}

int BarcodeManager::OtherSymbolCode() const {
    // One past the highest code in use: outside the score matrix, which the
    // aligner scores as its lowest entry.
    return *std::max_element(alphabet_index.begin(), alphabet_index.end()) + 1;
}

const BarcodeSet& BarcodeManager::GetBarcodeSet(const std::string& kits) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    auto found = barcode_set_cache.find(kits);
    if (found != barcode_set_cache.end()) {
        return found->second;
    }
    const std::vector<BarcodeArrangement>& selected =
        kits.empty() ? arrangements : SelectArrangementsForKits(kits);
    BarcodeSet set;
    for (const auto& arrangement : selected) {
        if (!arrangement.barcode1.empty()) {
            set.front_ids.push_back(arrangement.barcode1);
        }
        if (!arrangement.barcode2.empty()) {
            set.rear_ids.push_back(arrangement.barcode2);
        }
    }
    sortUnique(set.front_ids);
    sortUnique(set.rear_ids);
    for (const auto& id : set.front_ids) {
        set.front_sequences.push_back(EncodeSequence(barcode_sequences.at(id)));
    }
    for (const auto& id : set.rear_ids) {
        set.rear_sequences.push_back(EncodeSequence(barcode_sequences.at(id)));
    }
    return barcode_set_cache.emplace(kits, std::move(set)).first->second;
}

}  // namespace Barcoding
