#pragma once
// The catalogue that barcode detection matches reads against: every loaded
// arrangement and the sequence of every barcode they name, with the choice
// of arrangements for a read's kit list.
//
// Loaded once, on one thread, before it is shared; afterwards only the
// selection and barcode-set caches change, each under its own mutex, so any
// number of threads may read, select and fetch barcode sets at once.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "barcoding/BarcodeArrangement.h"
#include "barcoding/BarcodeSet.h"

namespace Barcoding {

class BarcodeManager {
public:
    // `alphabet`: the symbols in code order ("ACGT" gives A = 0 ... T = 3).
    explicit BarcodeManager(const std::string& alphabet);
    BarcodeManager(const BarcodeManager&) = delete;
    BarcodeManager& operator=(const BarcodeManager&) = delete;

    // Loads the blank-separated arrangement files, each named relative to
    // `folder` (unless that is empty), in list order. A barcode name keeps the
    // sequence of the first file that defines it. A failing file stops the
    // load with its error; the files before it stay loaded.
    void LoadArrangements(const std::string& files, const std::string& folder);

    // The arrangements compatible with at least one of the blank-separated
    // kits, in load order; every arrangement for the empty text. Throws
    // std::runtime_error when no kit, or not every kit, matches. The reference
    // stays valid for the manager's life; repeated texts come from a cache.
    const std::vector<BarcodeArrangement>& SelectArrangementsForKits(const std::string& kits);

    // Every kit that some arrangement is compatible with, once each, sorted.
    std::set<std::string> GetCompatibleKits() const;

    const std::vector<BarcodeArrangement>& GetArrangements() const { return arrangements; }
    const std::map<std::string, std::string>& GetBarcodeSequences() const { return barcode_sequences; }
    // The barcodes of the arrangements that the kit list selects (every
    // arrangement for the empty text), built on first use and cached under
    // the text as given. Throws what selection throws, caching nothing. The
    // reference stays valid for the manager's life.
    const BarcodeSet& GetBarcodeSet(const std::string& kits);

    // One code per byte for the aligner: the byte's place in the alphabet, or,
    // for any other byte (N, lower case, ...), OtherSymbolCode().
    std::vector<int> EncodeSequence(const std::string& sequence) const;
    // The code of bytes outside the alphabet: one past its last code, outside
    // the score matrix, so the aligner scores it as a worst mismatch.
    int OtherSymbolCode() const;

    // 256 entries: a byte's code in the alphabet, or -1.
    const std::vector<int>& GetAlphabetIndex() const { return alphabet_index; }

private:
    std::map<std::string, std::string> barcode_sequences;
    std::vector<BarcodeArrangement> arrangements;

    std::mutex selection_mutex;
    std::map<std::string, std::vector<BarcodeArrangement>> selection_cache;

    // Taken before selection_mutex when a set is first built.
    std::mutex cache_mutex;
    std::map<std::string, BarcodeSet> barcode_set_cache;

    std::vector<int> alphabet_index;
};

}  // namespace Barcoding
