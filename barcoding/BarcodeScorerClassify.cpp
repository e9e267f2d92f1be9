// Arrangement classification: which of the read's arrangements its two end
// results support, best first.

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "barcoding/BarcodeManager.h"
#include "barcoding/BarcodeScorer.h"

namespace Barcoding {

namespace {

// The pointer aims into ends and is valid only while that vector is unchanged; nullptr means the
// name has no result for this read.
const BarcodeEndResult* findEnd(const std::vector<BarcodeEndResult>& ends, const std::string& id) {
    for (const auto& end : ends) {
        if (end.id == id) {
            return &end;
        }
    }
    return nullptr;
}

}  // namespace

float BarcodeScorer::CombineEndScores(const ArrangementDetectResult& candidate,
                                      const BarcodeArrangement& arrangement) {
    // An empty id marks an end the arrangement does not use. These returns come first, so
    // scoring_function matters only when both ends are present: with 60 at the front and 75 at the
    // rear, ADD gives 135 and MAX gives 75.
    if (candidate.front.id.empty()) {
        return candidate.rear.score;
    }
    if (candidate.rear.id.empty()) {
        return candidate.front.score;
    }
    if (arrangement.scoring_function == "ADD") {
        return candidate.front.score + candidate.rear.score;
    }
    if (arrangement.scoring_function == "MAX") {
        return candidate.rear.score > candidate.front.score ? candidate.rear.score : candidate.front.score;
    }
    // On the worker thread this exception fails the whole scorer, not just the one read.
    throw std::runtime_error("Scoring function can only have values ADD or MAX");
}

std::vector<ArrangementDetectResult> BarcodeScorer::ClassifyRead(const ReadEndResults& read) const {
    const std::vector<BarcodeArrangement>& arrangements =
        manager->SelectArrangementsForKits(read.barcode_kits);

    std::vector<ArrangementDetectResult> candidates;
    candidates.reserve(arrangements.size());
    for (const auto& arrangement : arrangements) {
        const BarcodeEndResult* front = nullptr;
        const BarcodeEndResult* rear = nullptr;
        if (!arrangement.barcode1.empty()) {
            front = findEnd(read.front_results, arrangement.barcode1);
            // A named barcode without a result drops the arrangement, whereas an arrangement that
            // names none at this end stays in with an absent end.
            if (front == nullptr) {
                continue;
            }
        }
        if (!arrangement.barcode2.empty()) {
            rear = findEnd(read.rear_results, arrangement.barcode2);
            if (rear == nullptr) {
                continue;
            }
        }
        ArrangementDetectResult candidate;
        candidate.id = arrangement.id;
        candidate.normalised_id = arrangement.normalised_id;
        candidate.kit = arrangement.kit;
        candidate.variant = arrangement.variant;
        candidate.front = front ? *front : BarcodeEndResult::Absent();
        candidate.rear = rear ? *rear : BarcodeEndResult::Absent();
        candidate.score = CombineEndScores(candidate, arrangement);
        candidates.push_back(std::move(candidate));
    }

    if (candidates.empty()) {
        // Only a manager without arrangements gets here; callers rely on one
        // record per read.
        ArrangementDetectResult none;
        none.normalised_id = "unclassified";
        none.front = BarcodeEndResult::Absent();
        none.rear = BarcodeEndResult::Absent();
        none.score = -std::numeric_limits<float>::infinity();
        return {none};
    }

    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        if (candidates[i].score > candidates[best].score) {
            best = i;
        }
    }
    // Copied before the erase below, which moves and destroys candidates. The strict comparison
    // above keeps the earliest of equal scores.
    ArrangementDetectResult best_copy = candidates[best];

    // Each end is tested on its own score, not on the combined one. With both minimums at 60, ends
    // of 70 and 50 pass normally but fail when both ends are required.
    const auto fails = [this](const ArrangementDetectResult& c) {
        const bool front_low = c.front.score < min_score_front;
        const bool rear_low = c.rear.score < min_score_rear;
        return require_barcodes_both_ends ? (front_low || rear_low) : (front_low && rear_low);
    };
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(), fails), candidates.end());

    if (candidates.empty()) {
        // Only normalised_id is replaced: the best candidate's id, kit and end scores stay, so an
        // unclassified read still shows its closest match.
        best_copy.normalised_id = "unclassified";
        return {best_copy};
    }
    // Stable: equal scores keep load order, so runs repeat exactly.
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const ArrangementDetectResult& a, const ArrangementDetectResult& b) { return a.score > b.score; });
    return candidates;
}

}  // namespace Barcoding
