#pragma once
// The pipeline stage that finds barcodes in called single reads. Each worker
// owns one barcode scorer; all scorers share one manager and are built from
// one score matrix. A read that names kits and carries no result yet is
// scored, gets its best-ranked arrangement and, when it asks for it, loses
// its detected barcodes; every other read passes through untouched.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "barcoding/BarcodingOptions.h"
#include "common/FailureLatch.h"
#include "common/WorkerPool.h"
#include "pipeline/PipelineNode.h"
#include "pipeline/ReadHolder1D.h"

namespace Barcoding {
class BarcodeManager;
class BarcodeScorer;
}  // namespace Barcoding

namespace AsyncCaller {
class ReadHolder;
}

namespace BasecallPipeline {

class BarcodingNode : public PipelineNode {
public:
    // A worker leaves reads on the input list while its scorer holds this
    // many, so the pipeline's back-pressure, which counts input lists, still
    // bounds what the stage holds.
    static constexpr std::size_t kMaxScorerBacklog = 32;

    // Loads the arrangements and the score matrix of the barcoding data folder
    // and builds one scorer per worker; nothing runs until Start. Throws on a
    // load failure, without arrangement files, or with no worker.
    BarcodingNode(const std::string& barcoding_folder, const Barcoding::BarcodingOptions& options,
                  std::uint64_t num_workers);
    // Stops the workers after their current pass; held reads are dropped.
    ~BarcodingNode() override;

    void Start(std::shared_ptr<SharedReadList> input_list,
               std::shared_ptr<SharedReadList> output_list) override;
    std::string GetName() const override { return "BarcodingNode"; }
    // Returns once the stage holds no read; raises a worker failure.
    void WaitForCompletion() override;
    void ThrowIfFailed() override;
    // True when every read that entered the stage is on the output list.
    bool IsIdle();
    // Every kit name the loaded arrangements accept.
    std::set<std::string> GetCompatibleKits() const;

    class Worker {
    public:
        int Run();
        bool PushReadsIntoScorer();
        bool PullReadsFromScorer();
        bool TakeReadFromInput(AsyncCaller::ReadHolder& read);
        bool PassReadToOutput(AsyncCaller::ReadHolder& read);

        BarcodingNode* owner = nullptr;
        std::atomic<bool> busy{false};
        std::shared_ptr<Barcoding::BarcodeScorer> scorer;

    private:
        // Copies the result into the read, works out the rear end index and
        // trims when the read asks for it.
        void applyResult(AsyncCaller::ReadHolder1D& read,
                         const Barcoding::ArrangementDetectResult& best) const;
    };

private:
    std::atomic<bool> stop_flag{false};
    std::vector<std::unique_ptr<Worker>> workers;
    Common::WorkerPool worker_pool;
    Common::FailureLatch failure;
    Barcoding::BarcodingOptions options;
    std::mutex held_mutex;
    std::map<std::string, AsyncCaller::ReadHolder1D> held_reads;
    std::shared_ptr<Barcoding::BarcodeManager> manager;
};

}  // namespace BasecallPipeline
