#pragma once
// What a barcode scorer keeps of one read on its way from the owner's
// thread to its result list: the two end windows, then the barcodes'
// alignments against them, then one end result per barcode and end.

#include <string>
#include <utility>
#include <vector>

#include "barcoding/types/BarcodeResults.h"

namespace Barcoding {

// One alignment column per pair: (window position, barcode position), -1
// marking a gap on that side, in alignment order.
using BarcodeAlignment = std::vector<std::pair<int, int>>;

// A queued read: only its windows travel, never the whole sequence.
struct ReadEndWindows {
    std::string read_id;
    std::string front_window;
    std::string rear_window;
    std::string barcode_kits;
};

// An aligned read: raw aligner scores and alignments of every front (rear)
// barcode of the read's barcode set, in the set's order.
struct ReadEndAlignments {
    std::string read_id;
    std::string front_window;
    std::string rear_window;
    std::string barcode_kits;
    std::vector<int> front_raw_scores;
    std::vector<BarcodeAlignment> front_alignments;
    std::vector<int> rear_raw_scores;
    std::vector<BarcodeAlignment> rear_alignments;
};

// What classification receives: one end result per barcode of the read's
// front (rear) barcode set, in the set's order.
struct ReadEndResults {
    std::string read_id;
    std::string barcode_kits;
    std::vector<BarcodeEndResult> front_results;
    std::vector<BarcodeEndResult> rear_results;
};

// The part of the window that an alignment's barcode covers: from the first
// to the last window position paired with a barcode base, inner insertions
// and mismatches included. Without such a pair index is -1 and found empty.
void GetFoundSequence(const std::string& window, const BarcodeAlignment& alignment, int& index,
                      std::string& found);

}  // namespace Barcoding
