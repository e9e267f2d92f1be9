#pragma once
// The chunk caller for read pairs on the CPU. Each worker slot owns a
// network runner and a paired Viterbi decoder; a chunk's two strands are run
// through the network separately and decoded jointly inside the band around
// their prior alignment. Slots normally have a thread each; with zero
// workers the single slot calls chunks inline on the submitting thread.
// Chunks come back in submission order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/FailureLatch.h"
#include "decode/md/EventData.h"
#include "decode/md/PairCall.h"
#include "decode/md/ViterbiMD.h"
#include "nn/layers/TransProbs.h"
#include "nn/loader/NNLoader.h"
#include "nn/runner/NNCallerCblas.h"
#include "nn/runner/NNRunner.h"
#include "pipeline/ChunkCallerMD.h"
#include "pipeline/ChunkDataMD.h"
#include "pipeline/SubmissionOrder.h"

namespace BasecallPipeline {

class ChunkCallerMDCpu : public ChunkCallerMD {
public:
    // Passes of 1 ms the destructor waits before it warns about a worker that
    // is still calling a chunk (it keeps waiting after the warning).
    static constexpr int kStopPasses = 10000;

    // Refuses flip-flop models before any thread starts.
    ChunkCallerMDCpu(std::size_t num_workers, std::size_t chunk_size, int band,
                     const BasecallCore::NNLoader& loader);
    ~ChunkCallerMDCpu() override;

    void SetQScoreParams(float offset, float scale) override;
    bool HasIdleRunner(RunnerToken& token) override;
    void ReleaseRunner(RunnerToken&) override {}
    bool IsBusy() override;
    void SubmitChunk(RunnerToken& token, AsyncCaller::ChunkData* chunk) override;
    AsyncCaller::ChunkData* GetCompletedChunk(bool wait) override;

    // Joins the worker threads and raises the first failure, once.
    void RethrowWorkerError();

    // Per-strand share of moves that add two bases, as the decoder wants it.
    static float SkipFraction(const BasecallCore::TransProbs& probs, bool transducer);
    // Score of a chunk per path step; 0 for an empty path.
    static float ChunkScore(float decoder_score, std::size_t path_steps);

    bool IsRawModel() const { return raw_model; }
    bool IsTransducer() const { return transducer; }
    std::uint64_t EventStride() const { return event_stride; }
    std::uint64_t KmerLength() const { return settings.kmer_length; }
    std::uint64_t MaxEvents() const { return max_events; }
    int Band() const { return band; }
    const BasecallMD::ViterbiMD& Decoder(std::size_t slot) const { return *decoders.at(slot); }
    // Stay vector of strand 1 or 2 (in decoding order) of the slot's last
    // chunk; read only while the slot is not calling.
    const std::vector<float>& LastStay(std::size_t slot, int strand) const {
        return strand == 1 ? workers.at(slot).strand1.stay : workers.at(slot).strand2.stay;
    }

private:
    enum SlotState : std::int32_t { IDLE = 0, SUBMITTED = 1, DONE = 2, STOP = 3 };

    // Buffers of one strand's call, kept by the slot and reused.
    struct StrandScratch {
        std::vector<float> signal;
        Common::EventData<Common::Deep> events;
        std::vector<float> posteriors;  // dense rows x cols
        std::uint64_t rows = 0;
        std::uint64_t cols = 0;
        std::vector<float> stay;
        BasecallCore::TransProbs probs;
    };

    struct Worker {
        void Run();
        // The pair chunk call; writes the empty call when the chunk cannot be
        // called. Exceptions pass to Run.
        void CallChunk();
        // Scales, detects events, runs the network and copies its posteriors
        // and stay vector; false when the strand cannot be called.
        bool PrepareStrand(const std::int16_t* data, std::uint64_t count, std::uint64_t stride,
                           std::int16_t shift, float scale, StrandScratch& strand) const;
        bool RunStrand(StrandScratch& strand, bool reversed);

        std::thread thread;
        AsyncCaller::ChunkDataMD* chunk = nullptr;
        std::shared_ptr<BasecallCore::NNRunner> runner;
        std::shared_ptr<BasecallMD::ViterbiMD> decoder;
        std::atomic<std::int32_t> state{IDLE};
        bool threaded = false;
        ChunkCallerMDCpu* owner = nullptr;
        StrandScratch strand1;
        StrandScratch strand2;
        std::vector<int> lower;
        std::vector<int> upper;
        std::vector<int> initial_scores;
        std::vector<std::pair<int, int>> path;
        std::vector<short> state_path;
    };

    void joinWorkers();
    void stopWorkers();

    bool raw_model = false;
    bool transducer = false;
    std::uint64_t event_stride = 0;
    std::uint64_t max_events = 0;
    int band = 0;
    std::size_t num_workers = 0;
    std::shared_ptr<BasecallCore::NNCallerCblas> caller;
    std::vector<std::shared_ptr<BasecallMD::ViterbiMD>> decoders;
    std::vector<Worker> workers;
    SubmissionOrder order;
    Common::FailureLatch failure;
    // k, the state table and the quality calibration of the pair call.
    BasecallMD::PairCallSettings settings;
};

}  // namespace BasecallPipeline
