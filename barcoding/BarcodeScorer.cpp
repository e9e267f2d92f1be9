/*
 * Scores the two ends of each read against barcodes on a background thread and hands back ranked
 * matches. queueReadForDetection claims the read id in in_flight and puts the cut windows on
 * queue. pass then moves one entry through AlignReadEnds into pending, through CollectAlignedReads
 * into per-base end scores, and through ClassifyRead into results, which TakeResults empties while
 * releasing the ids. Queue, pending and results each have their own mutex. An exception in the
 * worker ends it and is kept in failure, which the next queueing or taking call raises.
 */
#include "barcoding/BarcodeScorer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "barcoding/BarcodeManager.h"
#include "common/logger/Log.h"
#include "pair_align/FastAlign.h"

namespace Barcoding {

namespace {

constexpr auto kIdleSleep = std::chrono::milliseconds(10);
constexpr int kBandWidth = 200;
// What the aligner answers when a window or a barcode is empty, and the
// score an end gets for it.
constexpr int kNoAlignment = -1000000000;
constexpr float kNoAlignmentScore = -1000000000.0f;

constexpr const char* kFailurePrefix = "Exception thrown in BarcodingNode worker thread: ";
constexpr const char* kUnknownFailure = "Exception thrown in BarcodingNode worker thread!";

// The start and end gap charges of the second sequence (the barcode side of
// each alignment) in either form of the penalty list.
void gapCharges(const std::vector<int>& gaps, int& start, int& end) {
    // A list of any other length leaves both outputs untouched; the constructor passes members
    // that start at 0, so no charge is then added back.
    if (gaps.size() == 8) {
        start = gaps[4];
        end = gaps[5];
    } else if (gaps.size() == 6) {
        start = gaps[3];
        end = gaps[4];
    }
}

}  // namespace

BarcodeScorer::BarcodeScorer(int front_window_size_, int rear_window_size_, BarcodeManager* manager_,
                             const MatrixView& score_matrix, const std::vector<int>& gap_penalties,
                             float min_score_front_, float min_score_rear_, bool require_barcodes_both_ends_)
    : min_score_front(min_score_front_),
      min_score_rear(min_score_rear_),
      front_window_size(front_window_size_),
      rear_window_size(rear_window_size_),
      manager(manager_),
      require_barcodes_both_ends(require_barcodes_both_ends_) {
    if (manager == nullptr) {
        throw std::runtime_error("BarcodeScorer needs a barcode manager.");
    }
    // Refused here because queueReadForDetection casts the sizes to size_t: -1 would become a huge
    // number and the window would grow to the whole read.
    if (front_window_size < 0 || rear_window_size < 0) {
        throw std::runtime_error("Barcode window sizes cannot be negative (front " +
                                 std::to_string(front_window_size) + ", rear " +
                                 std::to_string(rear_window_size) + ").");
    }
    // The worker may start its passes as soon as AssignJob hands it over, so the aligner and the
    // gap charges are filled in first.
    aligner = std::make_shared<PairAlignment::FastAlign>(score_matrix, gap_penalties, kBandWidth);
    gapCharges(gap_penalties, start_gap2, end_gap2);
    worker_pool.Resize(1);
    workers.push_back(std::make_unique<Worker>(this));
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (worker_pool.AssignJob(workers[i].get(), &Worker::Run, static_cast<int>(i), -1) < 0) {
            throw std::runtime_error("Could not start worker thread " + std::to_string(i));
        }
    }
}

BarcodeScorer::~BarcodeScorer() {
    // Must be set before the wait, because Run loops until it sees the flag. The wait is needed
    // since the worker uses this object's members, and a destructor must not let an exception out.
    stop_flag = true;
    try {
        worker_pool.WaitAll();
    } catch (...) {
    }
}

void BarcodeScorer::throwIfFailed() {
    if (failure.Failed()) {
        throw ScorerFailure(failure.Text());
    }
}

bool BarcodeScorer::queueReadForDetection(const std::string& read_id, const std::string& sequence,
                                          std::string barcode_kits) {
    throwIfFailed();
    {
        std::lock_guard<std::mutex> lock(results_mutex);
        // insert tests and claims the id in one step under the lock, so two threads queueing the
        // same id cannot both pass. The lock is dropped before queue_mutex is taken; the two are
        // never nested.
        if (!in_flight.insert(read_id).second) {
            QLOG_WARNING << "Duplicate read ID " << Common::logging::EscapeForLog(read_id)
                         << " passed to barcode scorer, rejecting read!";
            return false;
        }
    }
    const std::size_t length = sequence.size();
    // Windows are clipped to the read and may overlap: with sizes of 150, a read of 1000 gives
    // positions 0-149 and 850-999, while one of 100 gives the whole read twice. An empty read
    // gives two empty windows and is still queued.
    const std::size_t front = std::min(static_cast<std::size_t>(front_window_size), length);
    const std::size_t rear = std::min(static_cast<std::size_t>(rear_window_size), length);
    ReadEndWindows entry{read_id, sequence.substr(0, front), sequence.substr(length - rear),
                         std::move(barcode_kits)};
    std::lock_guard<std::mutex> lock(queue_mutex);
    queue.push_back(std::move(entry));
    return true;
}

void BarcodeScorer::TakeResults(ResultMap& out) {
    throwIfFailed();
    std::lock_guard<std::mutex> lock(results_mutex);
    // Cleared first, since the swap would otherwise put the caller's old entries into results.
    // Only after the loop below can the returned ids be queued again.
    out.clear();
    out.swap(results);
    for (const auto& entry : out) {
        in_flight.erase(entry.first);
    }
}

std::size_t BarcodeScorer::NumReadsInFlight() {
    std::lock_guard<std::mutex> lock(results_mutex);
    return in_flight.size();
}

int BarcodeScorer::Worker::Run() {
    try {
        for (;;) {
            if (!owner->pass()) {
                std::this_thread::sleep_for(kIdleSleep);
            }
            if (owner->stop_flag) {
                return 0;
            }
        }
    } catch (...) {
        owner->failure.StoreCurrent(kFailurePrefix, kUnknownFailure);
    }
    return -1;
}

bool BarcodeScorer::pass() {
    bool busy = false;
    std::list<ReadEndWindows> taken;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (!queue.empty()) {
            // splice relinks the oldest entry without copying its strings, which keeps the lock
            // short.
            taken.splice(taken.end(), queue, queue.begin());
        }
    }
    if (!taken.empty()) {
        AlignReadEnds(taken.front());
        busy = true;
    }
    std::vector<ReadEndResults> collected = CollectAlignedReads();
    if (collected.empty()) {
        return busy;
    }
    for (const auto& read : collected) {
        std::vector<ArrangementDetectResult> ranked = ClassifyRead(read);
        std::lock_guard<std::mutex> lock(results_mutex);
        results[read.read_id] = std::move(ranked);
    }
    return true;
}

bool BarcodeScorer::AlignReadEnds(const ReadEndWindows& read) {
    const BarcodeSet& set = manager->GetBarcodeSet(read.barcode_kits);
    ReadEndAlignments aligned;
    aligned.read_id = read.read_id;
    aligned.front_window = read.front_window;
    aligned.rear_window = read.rear_window;
    aligned.barcode_kits = read.barcode_kits;

    using View = skua::data_wrappers::VecView<const int>;
    auto alignEnd = [this](const std::string& window, const std::vector<std::vector<int>>& barcodes,
                           std::vector<int>& scores, std::vector<BarcodeAlignment>& alignments) {
        scores.assign(barcodes.size(), kNoAlignment);
        alignments.assign(barcodes.size(), BarcodeAlignment());
        const std::vector<int> encoded = manager->EncodeSequence(window);
        const View windowView(encoded.empty() ? nullptr : encoded.data(), encoded.size(), 1);
        for (std::size_t i = 0; i < barcodes.size(); ++i) {
            const View barcodeView(barcodes[i].empty() ? nullptr : barcodes[i].data(), barcodes[i].size(), 1);
            scores[i] = aligner->Align(windowView, barcodeView, alignments[i]);
        }
    };
    alignEnd(read.front_window, set.front_sequences, aligned.front_raw_scores, aligned.front_alignments);
    alignEnd(read.rear_window, set.rear_sequences, aligned.rear_raw_scores, aligned.rear_alignments);

    std::lock_guard<std::mutex> lock(pending_mutex);
    // std::move is only a cast here, so read_id is still intact when it is used as the key; the
    // contents move in the assignment that follows.
    pending[aligned.read_id] = std::move(aligned);
    return true;
}

std::vector<ReadEndResults> BarcodeScorer::CollectAlignedReads() {
    std::vector<ReadEndResults> out;
    std::lock_guard<std::mutex> lock(pending_mutex);
    out.reserve(pending.size());
    while (!pending.empty()) {
        auto node = pending.extract(pending.begin());
        ReadEndAlignments& read = node.mapped();
        // The same kits text yields the same cached set that AlignReadEnds used, so the indices of
        // scores, sequences and ids agree.
        const BarcodeSet& set = manager->GetBarcodeSet(read.barcode_kits);
        ReadEndResults results_of_read;
        results_of_read.read_id = read.read_id;
        results_of_read.barcode_kits = read.barcode_kits;
        results_of_read.front_results =
            MakeEndResults(set.front_sequences, set.front_ids, *manager, read.front_window,
                           read.front_raw_scores, read.front_alignments);
        results_of_read.rear_results =
            MakeEndResults(set.rear_sequences, set.rear_ids, *manager, read.rear_window, read.rear_raw_scores,
                           read.rear_alignments);
        out.push_back(std::move(results_of_read));
    }
    return out;
}

// The charges for window positions outside the barcode are added back and the sum is divided by
// the barcode bases reached, so that barcodes of different lengths and places can be compared.
// Traced with window positions 0-9, barcode bases 0-3 on positions 3-6, both charges 1 and a raw
// score of 10: lead is 3, trail is 3, bases is 4, and the score is (10 + 3 + 3) / 4 = 4.
std::vector<BarcodeEndResult> BarcodeScorer::MakeEndResults(
    const std::vector<std::vector<int>>& sequences, const std::vector<std::string>& ids,
    const BarcodeManager& manager_, const std::string& window, const std::vector<int>& raw_scores,
    const std::vector<BarcodeAlignment>& alignments) const {
    std::vector<BarcodeEndResult> out;
    out.reserve(sequences.size());
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        const int raw = raw_scores.at(i);
        const BarcodeAlignment& alignment = alignments.at(i);
        float score = kNoAlignmentScore;
        if (raw > kNoAlignment) {
            // Window positions before the barcode's first base.
            std::int64_t lead = 0;
            for (const auto& [w, b] : alignment) {
                if (w >= 0) {
                    lead = w;
                }
                if (b >= 0) {
                    break;
                }
            }
            // alignment.size() stands for not found: with no barcode base in the alignment the end
            // keeps kNoAlignmentScore.
            std::size_t last_barcode = alignment.size();
            for (std::size_t k = alignment.size(); k-- > 0;) {
                if (alignment[k].second >= 0) {
                    last_barcode = k;
                    break;
                }
            }
            if (last_barcode < alignment.size()) {
                std::size_t last_window = alignment.size() - 1;
                for (std::size_t k = alignment.size(); k-- > last_barcode;) {
                    if (alignment[k].first >= 0) {
                        last_window = k;
                        break;
                    }
                }
                const std::int64_t trail = static_cast<std::int64_t>(last_window - last_barcode);
                // 64 bits: the charges come from options and must not wrap around.
                const std::int64_t adjusted =
                    static_cast<std::int64_t>(raw) + lead * start_gap2 + trail * end_gap2;
                // At least 1, because last_barcode was chosen for a base index of 0 or more, so
                // the divisor is never zero.
                const int bases = alignment[last_barcode].second + 1;
                score = static_cast<float>(adjusted) / static_cast<float>(bases);
            }
        }
        BarcodeEndResult end;
        end.id = ids.at(i);
        end.refseq = manager_.GetBarcodeSequences().at(end.id);
        end.score = score;
        end.index = -1;
        if (score > kNoAlignmentScore) {
            GetFoundSequence(window, alignment, end.index, end.foundseq);
        }
        out.push_back(std::move(end));
    }
    return out;
}

// Takes the window from the first to the last pair that holds both a window and a barcode
// position, including unmatched window bases in between: pairs (3,0), (4,-1), (5,1) give index 3
// and the three characters 3-5. Without such a pair index is -1 and found is empty.
void GetFoundSequence(const std::string& window, const BarcodeAlignment& alignment, int& index,
                      std::string& found) {
    int first = -1;
    int last = -1;
    for (const auto& [w, b] : alignment) {
        if (w >= 0 && b >= 0) {
            if (first < 0) {
                first = w;
            }
            last = w;
        }
    }
    index = first;
    found.clear();
    if (first >= 0 && static_cast<std::size_t>(last) < window.size()) {
        found = window.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    }
}

}  // namespace Barcoding
