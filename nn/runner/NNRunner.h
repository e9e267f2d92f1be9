#pragma once
// The per-thread half of the network engine. The network (NNCaller) holds
// the layers and is shared read-only; a runner owns everything that changes
// while a chunk is called: activation buffers, layer workspace, decoder
// scratch and the record of the last call's results. One runner serves one
// worker thread, one call at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"
#include "decode/basecall/DecoderWorkspace.h"
#include "decode/basecall/KmerStateTable.h"
#include "decode/md/EventData.h"
#include "nn/layers/PosteriorData.h"
#include "nn/layers/TransProbs.h"
#include "nn/runner/NNCaller.h"

namespace BasecallCore {

class NNRunner {
public:
    NNRunner();
    virtual ~NNRunner();

    NNRunner(const NNRunner&) = delete;
    NNRunner& operator=(const NNRunner&) = delete;

    // Makes the buffers large enough for that many input rows; never shrinks.
    virtual void Reserve(int rows) = 0;
    // The matrix the caller fills with input features: reserved rows, one
    // column per network input value.
    virtual skua::data_wrappers::MatView<float> GetInputView() = 0;
    // Runs the layers over the first rows of the input view; returns the
    // last layer's output, valid until the next Run.
    virtual skua::data_wrappers::MatView<float> Run(int rows) = 0;
    virtual const NNCaller& GetCaller() const = 0;

    // Several chunks through the network at once. ReserveBatch makes room
    // for count chunks of up to rows input rows each (never shrinks);
    // GetInputView(i) is chunk i's input matrix; RunBatch runs chunk i over
    // its first rows[i] rows and returns each chunk's last-layer output in
    // the same order, valid until the next run. Each chunk's result is the
    // same bits as Run gives it alone, whatever chunks share its batch.
    virtual void ReserveBatch(int rows, int count) = 0;
    virtual skua::data_wrappers::MatView<float> GetInputView(int chunk) = 0;
    virtual const std::vector<skua::data_wrappers::MatView<float>>& RunBatch(
        const std::vector<int>& rows) = 0;

    // One chunk in, one decoded call out, left in `results`. A failed decode
    // is not an exception: the event table comes back empty, `score` is
    // negative infinity and no bases or qualities are left in `results`.
    virtual void Call(Common::EventData<Common::Deep>& events,
                      const skua::data_wrappers::VecView<const float>& raw, float sampleRate,
                      TransProbs& transProbs, float threshold, int firstEvent, int lastEvent,
                      bool extractPath, bool removeState, bool homopolymer);

    // One raw chunk of a batch call: its event table and samples.
    struct RawChunk {
        Common::EventData<Common::Deep>* events = nullptr;
        skua::data_wrappers::VecView<const float> raw;
    };

    // Calls every chunk as Call would with these settings (raw-signal
    // models only), the network run over all of them at once. Right after
    // chunk i is decoded, done(i) is called with `results` holding its call.
    // A chunk that Call would refuse makes the whole batch throw before
    // anything is called.
    void CallBatch(const std::vector<RawChunk>& chunks, float sampleRate, TransProbs& transProbs,
                   float threshold, int firstEvent, int lastEvent, bool extractPath, bool removeState,
                   bool homopolymer, const std::function<void(std::size_t)>& done);

    // Network input from raw samples (one row per sample) or from event
    // columns; both return the posterior view (empty for an empty chunk).
    skua::data_wrappers::MatView<float> RunNetworkRaw(const skua::data_wrappers::VecView<const float>& raw);
    skua::data_wrappers::MatView<float> RunNetworkEvents(
        const skua::data_wrappers::VecView<const float>& mean,
        const skua::data_wrappers::VecView<const float>& stdv,
        const skua::data_wrappers::VecView<const float>& dwell);

    // Drops the stay or bucket column of the posteriors and renormalises each
    // row; events in [firstEvent, lastEvent) judged low-quality are removed
    // from the posteriors and the event table alike.
    template <typename Depth>
    void ShrinkPosteriors(Common::EventData<Depth>& events, int firstEvent, int lastEvent, bool removeState,
                          float threshold);

    // Fractions of the event count between which event features are
    // standardised.
    void SetStudentiseWindow(float start, float end);

    PosteriorData<Deep> results;
    bool normaliseRaw = true;
    float trimStart = 0.0f;
    float trimEnd = 1.0f;
    float stayWeight = 1.0f;

private:
    // Puts `results` in the state of a freshly made record for this
    // network, keeping the capacity its vectors have grown to.
    void resetResults(int k);
    // The checks Call makes before running the network, resetting `results`
    // for the network's k on the way; gives k.
    int checkCall(const Common::EventData<Common::Deep>& events,
                  const skua::data_wrappers::VecView<const float>& raw, bool extractPath, bool removeState);
    // Raw samples into a network input matrix, normalised when asked.
    void fillRawInput(const skua::data_wrappers::VecView<const float>& raw,
                      const skua::data_wrappers::MatView<float>& input);
    // Everything after the network: the posteriors are in `results`.
    void decodeCall(Common::EventData<Common::Deep>& events, TransProbs& transProbs, float threshold,
                    int firstEvent, int lastEvent, bool extractPath, bool removeState, bool homopolymer);
    void callKmer(Common::EventData<Common::Deep>& events, TransProbs& transProbs, std::int64_t entryEvents,
                  float threshold, int firstEvent, int lastEvent, bool extractPath, bool removeState,
                  bool homopolymer);
    void callFlipflop(Common::EventData<Common::Deep>& events, TransProbs& transProbs);
    void failCall(Common::EventData<Common::Deep>& events);

    // Scratch kept between calls so that a runner stops allocating once it
    // has seen its largest chunk.
    DecoderWorkspace decoderWorkspace_;
    KmerStateTable stateTable_;
    std::vector<float> dwell_;
    std::vector<float> eventFeatures_;
    std::vector<float> transitions_;
    std::vector<std::int32_t> removedEvents_;
};

}  // namespace BasecallCore
