// Kit selection of BarcodeManager: which arrangements a read's kit list asks
// for, and which kits the loaded files accept.

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "barcoding/BarcodeManager.h"

namespace Barcoding {

// The returned reference points into arrangements or a cache entry and outlives the lock, so
// removing that entry or altering arrangements could leave a caller with a dangling reference.
const std::vector<BarcodeArrangement>& BarcodeManager::SelectArrangementsForKits(const std::string& kits) {
    std::lock_guard<std::mutex> lock(selection_mutex);
    // Every read asks with one of a few texts: a hit is one look-up.
    const auto cached = selection_cache.find(kits);
    if (cached != selection_cache.end()) {
        return cached->second;
    }
    if (kits.empty()) {
        return arrangements;
    }

    // A set counts a repeated kit once, as the size comparison below needs: "A A B" gives two.
    std::set<std::string> requested;
    std::istringstream words(kits);
    for (std::string word; words >> word;) {
        requested.insert(word);
    }

    std::vector<BarcodeArrangement> selected;
    std::set<std::string> matched;
    for (const BarcodeArrangement& entry : arrangements) {
        bool take = false;
        // No early exit: an arrangement may serve several requested kits, and each must reach
        // matched or it would be reported as missing.
        for (const std::string& kit : entry.compatible_kits) {
            if (requested.count(kit) != 0) {
                matched.insert(kit);
                take = true;
            }
        }
        if (take) {
            selected.push_back(entry);
        }
    }
    // Text of whitespace alone also ends here, since it yields no requested kit.
    if (selected.empty()) {
        throw std::runtime_error("Could not match any specified kit(s) \"" + kits +
                                 "\" with any compatible kits in the loaded configurations.");
    }
    // matched holds only requested kits, so comparing sizes is enough: for "A B C" with A and C
    // matched, 2 differs from 3 and the message names B.
    if (matched.size() != requested.size()) {
        std::string message =
            "Could not match the following kits with compatible kits in the configurations: ";
        for (const std::string& kit : requested) {
            if (matched.count(kit) == 0) {
                message += kit + " ";
            }
        }
        throw std::runtime_error(message);
    }
    // Only a fully matched request gets here, so a failing one is never cached.
    return selection_cache.emplace(kits, std::move(selected)).first->second;
}

std::set<std::string> BarcodeManager::GetCompatibleKits() const {
    std::set<std::string> kits;
    for (const BarcodeArrangement& entry : arrangements) {
        kits.insert(entry.compatible_kits.begin(), entry.compatible_kits.end());
    }
    return kits;
}

}  // namespace Barcoding
