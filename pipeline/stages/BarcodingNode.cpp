/*
 * Carries each read from the input list through barcode scoring to the output list, on workers
 * that alternate a push pass and a pull pass. Pushing parks the read in held_reads under its id
 * and queues its sequence with that worker's own scorer; pulling matches finished results back by
 * id, applies them and hands the read on. At any moment a read in the stage is on the input list,
 * in held_reads or covered by a busy flag, and IsIdle depends on that. Start must come after
 * construction and before any read can move. A worker's exception is stored and raised in the
 * thread that waits.
 */
#include "pipeline/stages/BarcodingNode.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "barcoding/BarcodeManager.h"
#include "barcoding/BarcodeScorer.h"
#include "barcoding/BarcodeTrimmer.h"
#include "barcoding/ScoreMatrix.h"
#include "common/logger/Log.h"
#include "pipeline/SharedReadList.h"

namespace BasecallPipeline {

namespace {

constexpr auto kIdleSleep = std::chrono::milliseconds(10);
constexpr auto kCompletionPoll = std::chrono::milliseconds(1);
constexpr const char* kFailurePrefix = "Exception thrown in BarcodingNode worker thread: ";
constexpr const char* kUnknownFailure = "Exception thrown in BarcodingNode worker thread!";

using Common::logging::EscapeForLog;

}  // namespace

// Prepares the workers but starts none. Each scorer gets the manager as a raw pointer, so the
// manager has to exist before the scorers are built and has to outlive them.
BarcodingNode::BarcodingNode(const std::string& barcoding_folder, const Barcoding::BarcodingOptions& options_,
                             std::uint64_t num_workers)
    : options(options_) {
    if (num_workers == 0) {
        // No worker would ever take a read, and the completion wait would never end.
        throw std::runtime_error("Barcoding needs at least one worker thread (num_barcode_threads).");
    }
    worker_pool.Resize(num_workers);
    workers.resize(num_workers);
    manager = std::make_shared<Barcoding::BarcodeManager>("ACGT");
    if (options.arrangements_files.empty()) {
        throw std::runtime_error("No arrangements files specified!");
    }
    manager->LoadArrangements(options.arrangements_files, barcoding_folder);
    Barcoding::ScoreMatrix matrix = Barcoding::LoadScoreMatrix(
        (boost::filesystem::path(barcoding_folder) / options.score_matrix_filename).string());
    // The scorer takes these by position: start, end, open and extend of the first set, then the
    // same four of the second. They are all plain ints, so two swapped entries would still
    // compile.
    const std::vector<int> gaps = {options.start_gap1,  options.end_gap1,   options.open_gap1,
                                   options.extend_gap1, options.start_gap2, options.end_gap2,
                                   options.open_gap2,   options.extend_gap2};
    for (auto& slot : workers) {
        slot = std::make_unique<Worker>();
        slot->owner = this;
        const auto view = matrix.View();
        slot->scorer = std::make_shared<Barcoding::BarcodeScorer>(
            options.front_window_size, options.rear_window_size, manager.get(), view, gaps, options.min_score,
            options.min_score_rear_override, options.require_barcodes_both_ends);
    }
}

BarcodingNode::~BarcodingNode() {
    // Set before the wait, because a worker's loop ends only on this flag or on an exception. The
    // held reads and the workers are cleared after the wait, since a running worker uses both. An
    // exception must not leave a destructor, hence the empty handler.
    stop_flag = true;
    try {
        worker_pool.WaitAll();
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        held_reads.clear();
    }
    // The scorers' threads stop with them; the manager they read goes last.
    workers.clear();
    manager.reset();
}

void BarcodingNode::Start(std::shared_ptr<SharedReadList> input_list,
                          std::shared_ptr<SharedReadList> output_list) {
    // A worker reaches both lists through its owner as soon as its job runs, so they are set
    // before the first job is assigned.
    input = std::move(input_list);
    output = std::move(output_list);
    for (std::size_t i = 0; i < workers.size(); ++i) {
        // A negative return means the job was not taken. Workers assigned earlier in this loop
        // keep running until the destructor stops them.
        if (worker_pool.AssignJob(workers[i].get(), &Worker::Run, static_cast<int>(i), -1) < 0) {
            throw std::runtime_error("Could not start worker thread " + std::to_string(i));
        }
    }
}

std::set<std::string> BarcodingNode::GetCompatibleKits() const { return manager->GetCompatibleKits(); }

void BarcodingNode::ThrowIfFailed() { failure.ThrowIfFailed(); }

bool BarcodingNode::IsIdle() {
    if (!input) {
        return true;  // not started: nothing has entered the stage
    }
    // Both locks are held at once so that no read can leave either container during the check.
    // Elsewhere in this class these mutexes are taken one at a time; code that needs both must
    // keep this order to avoid a deadlock.
    std::lock_guard<std::mutex> input_lock(input->mutex);
    std::lock_guard<std::mutex> held_lock(held_mutex);
    if (!input->reads.empty() || !held_reads.empty()) {
        return false;
    }
    return std::none_of(workers.begin(), workers.end(),
                        [](const std::unique_ptr<Worker>& w) { return w->busy.load(); });
}

void BarcodingNode::WaitForCompletion() {
    // A failed stage may still count as idle (its worker lost no read), but
    // the run is not a success: the failure is raised first.
    ThrowIfFailed();
    if (IsIdle()) {
        return;
    }
    for (;;) {
        ThrowIfFailed();
        std::this_thread::sleep_for(kCompletionPoll);
        if (IsIdle()) {
            // A worker can fail between the check at the top of the loop and the idle test, so the
            // failure is looked at once more before success is reported.
            ThrowIfFailed();
            return;
        }
    }
}

int BarcodingNode::Worker::Run() {
    try {
        // The worker sleeps only after a pass that moved nothing, so it runs on without pause
        // while there is work. The stop flag is read once per pass. An exception ends this worker
        // for good, while the others carry on.
        for (;;) {
            const bool pushed = PushReadsIntoScorer();
            const bool pulled = PullReadsFromScorer();
            if (!pushed && !pulled) {
                std::this_thread::sleep_for(kIdleSleep);
            }
            if (owner->stop_flag) {
                return 0;
            }
        }
    } catch (const Barcoding::ScorerFailure& e) {
        owner->failure.Store(e.what());  // already carries the worker-thread text
    } catch (...) {
        owner->failure.StoreCurrent(kFailurePrefix, kUnknownFailure);
    }
    return -1;
}

bool BarcodingNode::Worker::TakeReadFromInput(AsyncCaller::ReadHolder& read) {
    std::unique_ptr<AsyncCaller::ReadHolder> taken;
    {
        std::lock_guard<std::mutex> lock(owner->input->mutex);
        if (owner->input->reads.empty()) {
            return false;
        }
        // Set under the input lock, before the read leaves the list. Otherwise IsIdle could see an
        // empty list and no busy worker while this read is between the two.
        busy = true;
        taken = std::move(owner->input->reads.front());
        owner->input->reads.pop_front();
    }
    // The contents are moved after the lock is released. A holder of another type makes the cast
    // throw std::bad_cast, which ends the worker through Run.
    auto& target = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
    auto& source = dynamic_cast<AsyncCaller::ReadHolder1D&>(*taken);
    target = std::move(source);
    return true;
}

bool BarcodingNode::Worker::PassReadToOutput(AsyncCaller::ReadHolder& read) {
    auto& single = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
    auto moved = std::make_unique<AsyncCaller::ReadHolder1D>(std::move(single));
    std::lock_guard<std::mutex> lock(owner->output->mutex);
    // Reads go on at the front, so input order is not kept: passing A and then B leaves B ahead of
    // A.
    owner->output->reads.push_front(std::move(moved));
    // Cleared only once the read is on the output list, so IsIdle cannot miss a read that is still
    // on its way.
    busy = false;
    return true;
}

bool BarcodingNode::Worker::PushReadsIntoScorer() {
    bool moved = false;
    // A scorer with a backlog leaves the rest on the input list, where the
    // pipeline's back-pressure sees them.
    while (scorer->NumReadsInFlight() < kMaxScorerBacklog) {
        AsyncCaller::ReadHolder1D read;
        if (!TakeReadFromInput(read)) {
            break;
        }
        // Reads that are merely passed through count as work too, which keeps Run from sleeping
        // while the input list still yields reads.
        moved = true;
        if (read.info.barcode_kits.empty() || !read.barcode.id.empty()) {
            PassReadToOutput(read);
            continue;
        }
        if (read.sequence.empty()) {
            read.Aggregate();
        }
        // Copied, because the read is moved into the map below while the id is still needed as the
        // scorer's key and for taking the read back.
        const std::string id = read.info.read_id;
        AsyncCaller::ReadHolder1D* held = nullptr;
        {
            std::lock_guard<std::mutex> lock(owner->held_mutex);
            auto [it, inserted] = owner->held_reads.try_emplace(id);
            if (inserted) {
                it->second = std::move(read);
                // The pointer outlives the lock: std::map entries stay in place when other workers
                // insert or erase theirs.
                held = &it->second;
            }
        }
        if (held == nullptr) {
            // The held read keeps its place and its coming result; this one goes
            // on without a barcode rather than replacing it.
            QLOG_WARNING << "Read ID " << EscapeForLog(id)
                         << " is already being barcoded; passing the second read on unbarcoded.";
            PassReadToOutput(read);
            continue;
        }
        // Only this worker's scorer can return a result for the held read, so
        // nobody else touches it until this worker pulls it out again.
        if (!scorer->queueReadForDetection(id, held->sequence, held->info.barcode_kits)) {
            // A refused read is taken back out, or held_reads would never empty and IsIdle would
            // stay false. The entry is certain to exist, as this worker has just inserted it, and
            // busy is still set from the take.
            AsyncCaller::ReadHolder1D refused;
            {
                std::lock_guard<std::mutex> lock(owner->held_mutex);
                auto node = owner->held_reads.extract(id);
                refused = std::move(node.mapped());
            }
            PassReadToOutput(refused);
        }
    }
    return moved;
}

bool BarcodingNode::Worker::PullReadsFromScorer() {
    Barcoding::BarcodeScorer::ResultMap finished;
    scorer->TakeResults(finished);
    if (finished.empty()) {
        return false;
    }
    for (auto& [id, ranked] : finished) {
        AsyncCaller::ReadHolder1D read;
        {
            std::lock_guard<std::mutex> lock(owner->held_mutex);
            auto it = owner->held_reads.find(id);
            if (it == owner->held_reads.end()) {
                QLOG_WARNING << "Read with unrecognised ID " << EscapeForLog(id)
                             << " returned from barcoder!";
                continue;
            }
            // The same handover as in TakeReadFromInput: busy is set under the lock before the
            // entry is erased, so the read stays visible to IsIdle.
            busy = true;
            read = std::move(it->second);
            owner->held_reads.erase(it);
        }
        if (ranked.empty()) {
            throw std::runtime_error("Barcode scorer returned no result for read " + id);
        }
        applyResult(read, ranked.front());
        PassReadToOutput(read);
    }
    return true;
}

void BarcodingNode::Worker::applyResult(AsyncCaller::ReadHolder1D& read,
                                        const Barcoding::ArrangementDetectResult& best) const {
    const Barcoding::BarcodingOptions& opts = owner->options;
    Barcoding::ArrangementDetectResult& result = read.barcode;
    result.id = best.id;
    result.normalised_id = best.normalised_id;
    result.kit = best.kit;
    result.variant = best.variant;
    result.score = best.score;
    result.front = best.front;
    // The rear match is copied field by field because its index, a position inside the rear
    // window, is stored in the read in another form.
    result.rear.id = best.rear.id;
    result.rear.refseq = best.rear.refseq;
    result.rear.foundseq = best.rear.foundseq;
    result.rear.score = best.rear.score;

    // The rear window is the read's last W bases; the index counts the bases
    // between the end of the found rear barcode and the end of the read.
    const std::int64_t length = static_cast<std::int64_t>(read.sequence.size());
    const int window = static_cast<int>(std::min<std::int64_t>(length, opts.rear_window_size));
    // For a 1000-base read, a window of 150 and a 24-base match at index 100, this gives 150 - 24
    // - 100 = 26. An 80-base read has a window of only 80, so a match at 40 gives 16.
    const int rear_end_index = window - static_cast<int>(best.rear.foundseq.size()) - best.rear.index;

    if (read.info.trim_barcodes) {
        // Each end is judged by its own threshold, so one end may be trimmed alone; a score equal
        // to the threshold is enough.
        if (best.front.score >= opts.min_score) {
            read.front_total_trimmed = Common::BarcodeTrimmer::TrimFrontBarcode(
                best.front.index, static_cast<int>(best.front.foundseq.size()), opts.num_extra_bases_trim,
                read.sequence, read.qstring);
        }
        if (best.rear.score >= opts.min_score_rear_override) {
            read.rear_total_trimmed = Common::BarcodeTrimmer::TrimRearBarcode(
                window, best.rear.index, opts.num_extra_bases_trim, read.sequence, read.qstring);
        }
    }
    // Worked out before trimming, so it refers to the untrimmed read even when the rear end has
    // been cut.
    result.rear.index = rear_end_index;
}

}  // namespace BasecallPipeline
