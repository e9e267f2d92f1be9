#pragma once
// Quarro::Barcoder: the program class of quarro_barcoder. On the fastq
// frame's asynchronous path it hands every record to its own workers, each
// with a barcode scorer of its own; a worker queues records in its scorer,
// takes the results back and writes each record's summary row and the
// record itself (optionally trimmed, tagged " barcode=<arrangement>") into
// the fastq folder of its arrangement.
//
// Locks: the input list's and the held-record mutex are held only to take,
// add or look up one record, never together with another; WriteResults takes
// `output_files_mutex` (only to find its counting entry), that entry's mutex
// (only to count), then `summary_mutex` for the row and the fastq record,
// inside which the writer takes its slot's lock. Scorer calls are made with
// none of these held.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/read_processor/ReadProcessor.h"
#include "apps/read_processor/RecordInputList.h"
#include "barcoding/BarcodeManager.h"
#include "barcoding/BarcodingOptions.h"
#include "barcoding/ScoreMatrix.h"
#include "barcoding/types/BarcodeResults.h"
#include "common/FastQRecord.h"
#include "common/WorkerPool.h"

namespace Common {
class BarcodeFastqWriter;
}

namespace Barcoding {
class BarcodeScorer;
}

namespace Quarro {

class Barcoder : public ReadProcessor {
public:
    // One worker task: takes records from the input list into its own scorer
    // and writes the results it gets back.
    struct Worker {
        Barcoder* owner = nullptr;
        std::int32_t index = 0;
        std::shared_ptr<Barcoding::BarcodeScorer> scorer;

        // The task body: polls until the owner's stop flag is set; returns 0.
        // An error ends the run (the owner keeps its text), then the task.
        int Run();
        // True when at least one record was taken from the input list.
        bool PushReadsIntoScorer();
        // True when the scorer had results.
        bool PullReadsFromScorer();

        // Records queued in this worker's scorer whose results have not come
        // back yet: a worker takes new records only while this is small, so
        // that a burst spreads over every scorer.
        std::uint64_t inFlight = 0;
    };

    Barcoder();
    // Stops the workers and waits for them, then closes the fastq output.
    ~Barcoder() override;

    // Writes one record's summary row and the record; may trim it in place.
    // An empty result list gives an "unclassified" row with both ends absent.
    void WriteResults(const std::vector<Barcoding::ArrangementDetectResult>& results,
                      Common::FastQRecord& record);

    // The header line of "barcoding_summary.txt" (with its line end).
    static std::string SummaryHeader(bool trimBarcodes);

protected:
    void DefineProgramOptions() override;
    std::string GetLogFileName() override;
    std::string GetSummaryFileName() override;
    void HandleParsedOptions() override;
    void PrepareRun() override;
    void StartNewFile(const std::string& path) override;
    int ProcessRead(Common::FastQRecord& record, const std::string& readId) override;
    int ProcessReadAsync(Common::FastQRecord& record, const std::string& readId) override;
    void WaitForCompletion() override;
    void FinishRun() override;

private:
    // Records a worker's failure (the first one's text is kept) and stops the
    // hand-over, so that the main thread ends the run with it.
    void failRun(const std::string& text);
    // Throws the stored failure as a RunError, if any.
    void throwIfFailed();
    // Finishes a record that gets no barcode: an "unclassified" row and the
    // record in "unclassified".
    void writeUnbarcoded(Common::FastQRecord& record);
    void stopWorkers();

    std::atomic<bool> stop_flag{false};
    std::vector<Worker> workers;
    Common::WorkerPool worker_pool;
    std::uint64_t submitted = 0;
    std::atomic<std::uint64_t> processed{0};
    // Bounded: the main thread waits while a few thousand records wait.
    std::unique_ptr<RecordInputList> input_list;
    std::mutex held_mutex;
    std::map<std::string, Common::FastQRecord> held_records;
    Barcoding::BarcodingOptions barcoding_options;
    std::string device;
    std::uint64_t records_per_fastq = 4000;
    bool compress_fastq = false;
    bool print_kits = false;
    std::shared_ptr<Barcoding::BarcodeManager> manager;
    std::vector<Barcoding::BarcodeArrangement> selected_arrangements;
    std::unique_ptr<Common::BarcodeFastqWriter> writer;

    Barcoding::ScoreMatrix score_matrix;
    std::vector<int> gap_penalties;
    float min_score_rear = 0.0f;

    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::string failure_text;
};

}  // namespace Quarro
