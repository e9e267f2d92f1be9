// The barcoder's worker tasks: each moves records from the input list into
// its own scorer and writes the results that come back.

#include <chrono>
#include <exception>
#include <map>
#include <thread>

#include "apps/barcoder/Barcoder.h"
#include "barcoding/BarcodeScorer.h"
#include "common/logger/Log.h"

namespace Quarro {

using Common::logging::EscapeForLog;

namespace {

// Records a worker keeps queued in its scorer at most. A scorer aligns one
// read at a time; a few queued ones keep it busy, while a worker that took
// a whole burst would serialise it on one scorer and leave the others idle.
constexpr std::uint64_t kMaxInFlight = 16;

}  // namespace

int Barcoder::Worker::Run() {
    if (owner->stop_flag) {
        return 0;
    }
    try {
        while (!owner->stop_flag) {
            const bool pushed = PushReadsIntoScorer();
            const bool pulled = PullReadsFromScorer();
            if (!pushed && !pulled) {
                // Waiting on the own scorer's results is short: a 10 ms nap there
                // would leave the scorer idle once it has worked off its queue.
                std::this_thread::sleep_for(inFlight > 0 ? std::chrono::milliseconds(1)
                                                         : std::chrono::milliseconds(10));
            }
        }
    } catch (const std::exception& e) {
        owner->failRun(e.what());
    } catch (...) {
        owner->failRun("Unknown exception thrown in barcoder worker thread " + std::to_string(index) + ".");
    }
    return 0;
}

bool Barcoder::Worker::PushReadsIntoScorer() {
    bool took = false;
    while (inFlight < kMaxInFlight && !owner->stop_flag) {
        std::optional<Common::FastQRecord> next = owner->input_list->TryTake();
        if (!next) {
            break;
        }
        took = true;
        Common::FastQRecord& record = *next;
        const std::string readId = record.GetReadId();
        if (record.GetRunId() == Common::FastQRecord::InvalidRunId()) {
            QLOG_WARNING << "Unable to detect run ID for read with ID " << EscapeForLog(readId)
                         << ". This read will not be processed.";
            // Dropped, but finished: the file's wait must not hang on it.
            ++owner->processed;
            continue;
        }
        bool held = false;
        {
            std::lock_guard<std::mutex> lock(owner->held_mutex);
            held = !owner->held_records.emplace(readId, record).second;
        }
        if (held) {
            // The held record keeps its place; this one is written without a
            // barcode instead of replacing (and so losing) it.
            QLOG_WARNING << "Read ID " << EscapeForLog(readId)
                         << " is already being barcoded; writing this record unclassified.";
            owner->writeUnbarcoded(record);
            continue;
        }
        if (!scorer->queueReadForDetection(readId, record.sequence, owner->barcoding_options.barcode_kits)) {
            {
                std::lock_guard<std::mutex> lock(owner->held_mutex);
                owner->held_records.erase(readId);
            }
            QLOG_WARNING << "Read ID " << EscapeForLog(readId)
                         << " was refused by the barcode scorer; writing this record unclassified.";
            owner->writeUnbarcoded(record);
            continue;
        }
        ++inFlight;
    }
    return took;
}

bool Barcoder::Worker::PullReadsFromScorer() {
    std::map<std::string, std::vector<Barcoding::ArrangementDetectResult>> results;
    scorer->TakeResults(results);
    if (results.empty()) {
        return false;
    }
    for (auto& [readId, readResults] : results) {
        Common::FastQRecord record;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(owner->held_mutex);
            auto it = owner->held_records.find(readId);
            if (it != owner->held_records.end()) {
                record = std::move(it->second);
                owner->held_records.erase(it);
                found = true;
            }
        }
        if (!found) {
            QLOG_WARNING << "Read with unrecognised ID " << EscapeForLog(readId)
                         << " returned from barcoder!";
            continue;
        }
        if (inFlight > 0) {
            --inFlight;
        }
        owner->WriteResults(readResults, record);
        if (owner->verbose_enabled) {
            QLOG_VERBOSE << "Done with read " << EscapeForLog(readId);
        }
        ++owner->processed;
    }
    return true;
}

}  // namespace Quarro
