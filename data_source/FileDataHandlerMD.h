#pragma once
// The paired-read program's data handler. Its loader thread opens both
// fast5 files of each submitted pair, loads the two strands with their
// template segment and the earlier single-read call, and turns each call
// into prior labels: one 3-mer label per single-read event, the second
// strand's reversed and complemented. At most 100 loaded pairs wait for the
// pipeline. Called pairs come back through PassCalledRead and go to the
// file processor.
//
// A pair whose strands cannot be loaded is dropped with a warning that
// says why, and counted; loading goes on with the next pair. Every pair
// passed back is counted as called, uncalled because its strands do not
// align, or uncalled because its call failed.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data_api/DataSet.h"
#include "data_api/ReadData.h"
#include "data_source/FileDataHandler.h"
#include "data_source/FilePair.h"
#include "pipeline/ReadHolder1D.h"

namespace DataSource {

class BasecallTelemetry;

class FileDataHandlerMD : public FileDataHandler {
public:
    static constexpr std::size_t kMaxLoadedPairs = 100;

    // The earlier single-read call of one strand.
    struct PriorReadInfo {
        std::vector<std::int32_t> labels;  // one 3-mer label (0..63) per event
        std::uint64_t stride = 0;          // samples per event
        std::uint64_t first_sample = 0;    // template segment
        std::uint64_t duration = 0;
    };

    struct LoadedPair {
        AsyncCaller::ReadHolder1D first;
        AsyncCaller::ReadHolder1D second;
        PriorReadInfo first_prior;
        PriorReadInfo second_prior;
    };

    // `numCallers` is not used. `telemetry` may be null and is not owned.
    // The loader thread starts here.
    FileDataHandlerMD(std::uint64_t modelStride, std::uint64_t numCallers,
                      std::unique_ptr<AsyncCaller::FileProcessor> processor, BasecallTelemetry* telemetry);
    ~FileDataHandlerMD() override;

    // Pairs are handed out in the order submitted, their read tags
    // increasing in that order.
    bool GetRead(std::int32_t priority, AsyncCaller::ReadHolder& read) override;
    void PassCalledRead(AsyncCaller::ReadHolder& read, int worker) override;

    // Throws std::runtime_error after NoMoreData.
    void SubmitFilePair(const FilePair& pair);
    void NoMoreData() override;
    std::uint64_t NumPendingPairs();
    std::uint64_t NumPendingFiles() override { return NumPendingPairs(); }
    std::uint64_t NumReadsCompleted() override { return pairsCompleted; }
    std::uint64_t NumBlocksCompleted() override { return blocksCompleted; }
    std::uint64_t NumSamplesCompleted() override { return samplesCompleted; }

    // What became of the pairs: called, passed back uncalled (their strands
    // do not align, or they aligned and their call failed), and dropped
    // because they could not be loaded.
    struct PairCounts {
        std::uint64_t called = 0;
        std::uint64_t not_aligned = 0;
        std::uint64_t not_called = 0;
        std::uint64_t not_loaded = 0;
    };
    PairCounts Counts() const;

    // Loads one strand: its read description and signal, its template
    // segment and its prior labels. False when the read lacks what is needed
    // or holds something inconsistent; the reason goes to `reason` when it
    // is given, else to the log.
    bool loadReadAndLabels(const std::shared_ptr<DataAPI::ReadData>& read, AsyncCaller::ReadHolder1D& holder,
                           PriorReadInfo& prior, bool reverse, std::string* reason = nullptr);
    // Labels from an event table with a fixed-width text field "model_state"
    // (the middle 3-mer of each row's k-mer). Throws for a table it cannot
    // use.
    void ComputePriorLabels(DataAPI::DataSet& events, PriorReadInfo& prior, bool reverse);

    // Labels from a move table and the sequence of the single-read call
    // (the fastq text of that call). Throws std::runtime_error with the
    // reason when they do not fit together.
    void ComputeMoveLabels(const std::vector<std::uint8_t>& moves, const std::string& fastq,
                           PriorReadInfo& prior, bool reverse);

protected:
    bool loadRead() override;

private:
    // Whether a fast5 file may be opened in this process (see
    // CheckFileInChildProcess); each file is checked once.
    void checkFile(const std::string& path);
    std::int32_t label(const char* kmer, bool reverse);

    std::deque<FilePair> pendingPairs;
    std::deque<std::unique_ptr<LoadedPair>> loadedPairs;
    std::set<std::uint64_t> inFlightTags;
    std::atomic<std::uint64_t> nextReadTag{0};
    std::atomic<std::uint64_t> blocksCompleted{0};
    std::atomic<std::uint64_t> samplesCompleted{0};
    std::atomic<std::uint64_t> pairsCompleted{0};
    std::atomic<std::uint64_t> pairsCalled{0};
    std::atomic<std::uint64_t> pairsNotAligned{0};
    std::atomic<std::uint64_t> pairsNotCalled{0};
    std::atomic<std::uint64_t> pairsNotLoaded{0};
    std::atomic<bool> noMoreData{false};
    std::mutex listMutex;
    std::mutex inFlightMutex;
    BasecallTelemetry* telemetry;
    // Loader thread only: files checked, with the reason a file is refused.
    std::map<std::string, std::optional<std::string>> checkedFiles;
    const std::map<std::string, std::int32_t>* kmerIndex = nullptr;
};

}  // namespace DataSource
