#pragma once
// Finds the barcodes at the two ends of called reads. The owner queues one
// read at a time (the windows are cut on the owner's thread); the scorer's
// own worker thread aligns the barcodes of the read's kits against both
// windows, classifies the read and keeps its ranked results until the owner
// takes them. Every scorer has its own aligner and a single worker thread;
// owners get parallelism by running several scorers over one manager.

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "barcoding/ReadEnds.h"
#include "barcoding/types/BarcodeResults.h"
#include "common/FailureLatch.h"
#include "common/WorkerPool.h"
#include "common/views/MatView.h"

namespace PairAlignment {
class FastAlign;
}

namespace Barcoding {

class BarcodeManager;
struct BarcodeArrangement;

// Raised by a scorer whose worker thread has failed; what() is the text the
// worker stored ("Exception thrown in BarcodingNode worker thread...").
class ScorerFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BarcodeScorer {
public:
    using ResultMap = std::map<std::string, std::vector<ArrangementDetectResult>>;
    using MatrixView = skua::data_wrappers::MatView<const int>;

    // Front and rear window sizes in bases (negative sizes are refused); the
    // manager, which must outlive the scorer; the square score matrix and the
    // eight gap penalties of the aligner; the minimum scores of the two ends.
    BarcodeScorer(int front_window_size, int rear_window_size, BarcodeManager* manager,
                  const MatrixView& score_matrix, const std::vector<int>& gap_penalties,
                  float min_score_front, float min_score_rear, bool require_barcodes_both_ends);
    BarcodeScorer(const BarcodeScorer&) = delete;
    BarcodeScorer& operator=(const BarcodeScorer&) = delete;
    // Stops the worker after its current pass; what is still queued, pending
    // or untaken is dropped.
    ~BarcodeScorer();

    // Cuts the read's windows and queues them. False, with a warning, when the
    // id is already in the scorer (queued, being scored or with results not
    // yet taken). Throws ScorerFailure once the worker has failed.
    bool queueReadForDetection(const std::string& read_id, const std::string& sequence,
                               std::string barcode_kits);
    // Replaces out by every finished read's ranked results (best first, never
    // empty). Throws ScorerFailure once the worker has failed.
    void TakeResults(ResultMap& out);
    // Reads queued, being scored, or finished and not yet taken.
    std::size_t NumReadsInFlight();

    // The detection steps of one worker pass, public for tests.
    // Aligns every barcode of the read's set against its window and files the
    // read as pending.
    bool AlignReadEnds(const ReadEndWindows& read);
    // Empties the pending table into end results, in ascending read-id order.
    std::vector<ReadEndResults> CollectAlignedReads();
    // One end result per barcode of one end, in the set's order.
    std::vector<BarcodeEndResult> MakeEndResults(const std::vector<std::vector<int>>& sequences,
                                                 const std::vector<std::string>& ids,
                                                 const BarcodeManager& manager, const std::string& window,
                                                 const std::vector<int>& raw_scores,
                                                 const std::vector<BarcodeAlignment>& alignments) const;
    // The ranked arrangements of one read (classification).
    std::vector<ArrangementDetectResult> ClassifyRead(const ReadEndResults& read) const;
    // The combined score of a candidate's two ends under its arrangement's
    // scoring function ("ADD" or "MAX"; a single-ended arrangement scores its
    // one end).
    static float CombineEndScores(const ArrangementDetectResult& candidate,
                                  const BarcodeArrangement& arrangement);

    class Worker {
    public:
        explicit Worker(BarcodeScorer* scorer) : owner(scorer) {}
        int Run();
        BarcodeScorer* owner;
    };

private:
    // One pass of the worker loop; false when it found nothing to do.
    bool pass();
    void throwIfFailed();

    std::atomic<bool> stop_flag{false};
    std::vector<std::unique_ptr<Worker>> workers;
    Common::WorkerPool worker_pool;
    Common::FailureLatch failure;
    float min_score_front;
    float min_score_rear;
    int front_window_size;
    int rear_window_size;
    BarcodeManager* manager;
    bool require_barcodes_both_ends;
    int start_gap2 = 0;  // charges the aligner levies per window position
    int end_gap2 = 0;    // before and after the barcode, added back per end
    std::mutex results_mutex;
    ResultMap results;
    std::set<std::string> in_flight;  // under results_mutex
    std::mutex queue_mutex;
    std::list<ReadEndWindows> queue;
    std::mutex pending_mutex;
    std::map<std::string, ReadEndAlignments> pending;
    std::shared_ptr<PairAlignment::FastAlign> aligner;
};

}  // namespace Barcoding
