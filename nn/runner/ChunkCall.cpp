/*
 * Turns chunks of events or raw samples into basecalls: it checks the input against the model,
 * runs the network and decodes the posteriors. A single call and a batch differ only in how the
 * network is run; both pass checkCall first and end in decodeCall, which picks the flip-flop or
 * the k-mer path. The steps share one results object, holding the posteriors and everything
 * derived from them, so a chunk's results must be read before the next chunk is decoded. A decode
 * that fails leaves empty results, a score of minus infinity and emptied event columns, while
 * unusable input throws.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/logger/Log.h"
#include "decode/basecall/FlipflopDecode.h"
#include "decode/basecall/NontransducerDecode.h"
#include "decode/basecall/TransducerDecode.h"
#include "nn/runner/NNRunner.h"

namespace BasecallCore {

using Common::Deep;
using Common::EventData;
using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

// Used for the log only. A value outside the enumerators falls through to "Unknown".
const char* DecodeName(DecodeType type) {
    switch (type) {
    case DecodeType::Nontransducer:
        return "Nontransducer";
    case DecodeType::Transducer:
        return "Transducer";
    case DecodeType::Flipflop:
        return "Flipflop";
    }
    return "Unknown";
}

// k of a state count 4^k; anything else cannot be decoded as k-mers.
int KmerLength(std::int32_t stateCount) {
    // 1024 is divided down to 1 in five steps, so k is 5. 12 stops at 3 and is refused. 1 would
    // pass the quotient test with k 0, hence the separate test for less than 4, which also catches
    // zero and negative counts.
    int k = 0;
    std::int32_t quotient = stateCount;
    while (quotient >= 4 && quotient % 4 == 0) {
        quotient /= 4;
        ++k;
    }
    if (stateCount < 4 || quotient != 1) {
        throw std::runtime_error("Unsupported number of states: " + std::to_string(stateCount) +
                                 ". State count should be a positive power of 4.");
    }
    return k;
}

// Rows are counted in int by the layers; a longer chunk cannot be run.
int RowCount(std::uint64_t n, const char* what) {
    // Compared as unsigned 64-bit values before the cast, since casting first could turn a huge
    // count into a small or negative one.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error("Chunk of " + std::to_string(n) + " " + what +
                                 " is too large for the network runner.");
    }
    return static_cast<int>(n);
}

template <typename T>
void Release(std::vector<T>& column) {
    // Swapping with an empty temporary gives the storage back, which clear() would not do.
    std::vector<T>().swap(column);
}

}  // namespace

// Validates one chunk, resets the results and returns k. CallBatch runs it over all its chunks
// before the network starts, so a bad chunk stops the batch before any of it is decoded.
int NNRunner::checkCall(const EventData<Deep>& events, const VecView<const float>& raw, bool extractPath,
                        bool removeState) {
    const NNCaller& network = GetCaller();
    const std::uint64_t n = events.size();
    QLOG_VERBOSE << "Invoking Call() with " << n << " events";

    const std::int32_t stride = network.stride;
    // Has to precede the division by stride below.
    if (stride < 1) {
        throw std::runtime_error("Invalid network stride " + std::to_string(stride) + ".");
    }
    const int k = KmerLength(network.stateCount);
    const DecodeType decodeType = network.decodeType;
    if (decodeType != DecodeType::Nontransducer && decodeType != DecodeType::Transducer &&
        decodeType != DecodeType::Flipflop) {
        throw std::runtime_error("Unsupported decode type " + std::to_string(static_cast<int>(decodeType)) +
                                 ".");
    }
    const bool flipflop = decodeType == DecodeType::Flipflop;
    QLOG_VERBOSE << "Model decode: " << DecodeName(decodeType);

    // The checks above throw before the earlier results are touched; those below throw after they
    // are reset.
    resetResults(k);

    const bool rawModel = network.featureFunction == FeatureFunction::Raw;
    if (rawModel) {
        // Also keeps raw.size() - 1 from wrapping round, as the size is unsigned.
        if (raw.size() == 0) {
            throw std::runtime_error("Trying to basecall with raw model, but no raw data provided.");
        }
        // Samples divided by stride, rounded up. With stride 5, 10 samples need 9 / 5 + 1 = 2
        // events and 11 samples need 10 / 5 + 1 = 3.
        const std::uint64_t expected = (raw.size() - 1) / static_cast<std::uint64_t>(stride) + 1;
        if (expected != n) {
            throw std::runtime_error(
                "Mismatch between size of raw data and event data: rawSamples.size() = " +
                std::to_string(raw.size()) + ", events.size() = " + std::to_string(n) +
                ", eventStride = " + std::to_string(stride));
        }
        QLOG_VERBOSE << raw.size() << " raw samples provided.";
    }
    // The k-mer path takes the number of states from the posterior's columns, so the extra stay or
    // bucket column must be gone by then. Flip-flop models have no such column.
    if (extractPath && !removeState && !flipflop) {
        throw std::runtime_error("Can only extract path from NN posteriors after bucket state removal.");
    }
    // Every later step needs at least one row to work on.
    if (n == 0) {
        throw std::runtime_error("Cannot basecall a chunk with no events.");
    }
    return k;
}

// Runs one chunk. Raw models read only the samples, event models the mean, stdv and dwell columns;
// the event table itself is passed on to decoding in both cases.
void NNRunner::Call(EventData<Deep>& events, const VecView<const float>& raw, float sampleRate,
                    TransProbs& transProbs, float threshold, int firstEvent, int lastEvent, bool extractPath,
                    bool removeState, bool homopolymer) {
    const NNCaller& network = GetCaller();
    const std::uint64_t n = events.size();
    checkCall(events, raw, extractPath, removeState);

    QLOG_VERBOSE << "Computing posteriors via NN";
    if (network.featureFunction == FeatureFunction::Raw) {
        results.posterior = RunNetworkRaw(raw);
    } else {
        // The loop below reads length up to n, and the network gets the three columns side by
        // side, so they must match row for row.
        if (events.stdv.size() != n || events.length.size() != n) {
            throw std::runtime_error("Event table columns differ in size: mean " + std::to_string(n) +
                                     ", stdv " + std::to_string(events.stdv.size()) + ", length " +
                                     std::to_string(events.length.size()) + ".");
        }
        dwell_.resize(n);
        // Lengths are in samples and the network takes seconds: 20 samples at a rate of 4000
        // become 0.005.
        const float perSample = 1.0f / sampleRate;
        for (std::uint64_t i = 0; i < n; ++i) {
            dwell_[i] = static_cast<float>(static_cast<std::uint64_t>(events.length[i])) * perSample;
        }
        // Nothing is assigned here, in contrast to the raw branch: decodeCall expects to find this
        // run's output in results.posterior.
        RunNetworkEvents(VecView<const float>(events.mean), VecView<const float>(events.stdv),
                         VecView<const float>(dwell_));
    }
    decodeCall(events, transProbs, threshold, firstEvent, lastEvent, extractPath, removeState, homopolymer);
}

// Runs the network once for all chunks, then decodes them in order. The results and transProbs are
// reused for each chunk, so done must take what it needs before it returns.
void NNRunner::CallBatch(const std::vector<RawChunk>& chunks, float /*sampleRate*/, TransProbs& transProbs,
                         float threshold, int firstEvent, int lastEvent, bool extractPath, bool removeState,
                         bool homopolymer, const std::function<void(std::size_t)>& done) {
    if (chunks.empty()) {
        return;
    }
    if (GetCaller().featureFunction != FeatureFunction::Raw) {
        throw std::runtime_error("Trying to run event model with raw data.");
    }
    int k = 0;
    int longest = 0;
    std::vector<int> rows;
    rows.reserve(chunks.size());
    for (const RawChunk& chunk : chunks) {
        if (chunk.events == nullptr) {
            throw std::runtime_error("A batch chunk has no event table.");
        }
        // k depends on the network alone, so the value kept from the last chunk holds for all of
        // them.
        k = checkCall(*chunk.events, chunk.raw, extractPath, removeState);
        // Rows of network input are samples here, not events. The longest chunk has to be known
        // before the batch is reserved, which is why checking and filling are separate loops.
        const int n = RowCount(chunk.raw.size(), "samples");
        rows.push_back(n);
        longest = std::max(longest, n);
    }
    ReserveBatch(longest, static_cast<int>(chunks.size()));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        fillRawInput(chunks[i].raw, GetInputView(static_cast<int>(i)));
    }
    QLOG_VERBOSE << "Computing posteriors of " << chunks.size() << " chunks via NN";
    const std::vector<MatView<float>>& posteriors = RunBatch(rows);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Clears what decoding the previous chunk left behind; the resets in checkCall all
        // happened before the first decode.
        resetResults(k);
        results.posterior = posteriors[i];
        decodeCall(*chunks[i].events, transProbs, threshold, firstEvent, lastEvent, extractPath, removeState,
                   homopolymer);
        // Also reached after a failed decode, which the callback can tell by a score of minus
        // infinity. An exception in decodeCall ends the batch, without a callback for that chunk
        // or the later ones.
        done(i);
    }
}

void NNRunner::decodeCall(EventData<Deep>& events, TransProbs& transProbs, float threshold, int firstEvent,
                          int lastEvent, bool extractPath, bool removeState, bool homopolymer) {
    const std::uint64_t n = events.size();
    const bool flipflop = GetCaller().decodeType == DecodeType::Flipflop;
    // Later steps (and the callers' stitching) index the posteriors by
    // event; a network whose padding changes the row count cannot be used.
    if (results.posterior.rows() != n) {
        throw std::runtime_error("The network gave " + std::to_string(results.posterior.rows()) +
                                 " posterior rows for " + std::to_string(n) + " events.");
    }
    // The decoders write states, moves and weights by row index, so the vectors need their size
    // before either path starts.
    results.Resize(flipflop);

    if (flipflop) {
        callFlipflop(events, transProbs);
    } else {
        // The event count is passed separately because ShrinkPosteriors can remove rows, while the
        // transducer's stay and skip shares refer to the count before that.
        callKmer(events, transProbs, static_cast<std::int64_t>(n), threshold, firstEvent, lastEvent,
                 extractPath, removeState, homopolymer);
    }
}

// A transducer is decoded before the posteriors are shrunk, since it needs the stay column; the
// other type is decoded afterwards on the states alone. A transducer call without extractPath
// leaves transProbs as it was.
void NNRunner::callKmer(EventData<Deep>& events, TransProbs& transProbs, std::int64_t entryEvents,
                        float threshold, int firstEvent, int lastEvent, bool extractPath, bool removeState,
                        bool homopolymer) {
    const bool transducer = GetCaller().decodeType == DecodeType::Transducer;
    bool ok = true;

    if (transducer && extractPath) {
        QLOG_VERBOSE << "Extracting path via TransducerDecode()";
        ok = TransducerDecode(results.posterior, VecView<int>(results.states), results.moves, &results.score,
                              homopolymer, stayWeight, &decoderWorkspace_);

        // Fold each event's stay probability into its state columns, so that
        // a stay carries the previous event's state evidence forward.
        const MatView<float>& p = results.posterior;
        const std::uint64_t rows = p.rows();
        const std::uint64_t last = p.cols() - 1;
        // Row 0 has no earlier row to take evidence from, so it is not folded and its stay
        // probability is not part of staySum.
        results.weights[0] = 1.0f - p(0, last);
        float staySum = 0.0f;
        // Must run upwards, because each row builds on the already folded row before it. If a
        // state has 0.8, 0.1, 0.2 and the stays of rows 1 and 2 are 0.5, row 1 becomes 0.1 + 0.5 *
        // 0.8 = 0.5 and row 2 becomes 0.2 + 0.5 * 0.5 = 0.45.
        for (std::uint64_t j = 1; j < rows; ++j) {
            const float stay = p(j, last);
            for (std::uint64_t col = 0; col < last; ++col) {
                p(j, col) += stay * p(j - 1, col);
            }
            results.weights[j] = 1.0f - stay;
            staySum += stay;
        }

        std::uint64_t stays = 0;
        std::uint64_t skips = 0;
        for (const std::uint8_t move : results.moves) {
            stays += move == 0 ? 1 : 0;
            skips += move == 2 ? 1 : 0;
        }
        // With 100 events, a stay sum of 30, 20 stay moves and 5 skips, stay is 0.3, skip is 0.05
        // * (0.3 / 0.2) = 0.075 and step is the remaining 0.625.
        const float inv = 1.0f / static_cast<float>(entryEvents);
        transProbs.stay = staySum * inv;
        // The skip share is scaled by stay over the share of stay moves;
        // without any stay move that ratio is undefined and the plain share
        // of skips is reported.
        if (stays > 0) {
            transProbs.skip =
                (static_cast<float>(skips) * inv) * (transProbs.stay / (static_cast<float>(stays) * inv));
        } else {
            transProbs.skip = static_cast<float>(skips) * inv;
        }
        transProbs.step = 1.0f - transProbs.stay - transProbs.skip;
        if (!ok) {
            failCall(events);
            return;
        }
    }

    QLOG_VERBOSE << "Removing of low-quality events and " << (transducer ? "stay" : "bucket") << " state"
                 << " (start event: " << firstEvent << ", last event:" << (lastEvent - 1) << ")";
    // Changes the shape of results.posterior and may leave it without rows, so the view and row
    // count used from here on are taken afterwards.
    ShrinkPosteriors(events, firstEvent, lastEvent, removeState, threshold);
    if (results.posterior.rows() == 0) {
        failCall(events);
        return;
    }
    const MatView<float>& p = results.posterior;
    const std::uint64_t rows = p.rows();

    if (!transducer) {
        // Zeroed scratch space with one row per event and the columns stay, step and skip.
        transitions_.assign(rows * 3, 0.0f);
        const MatView<float> evidence(transitions_.data(), rows, 3);
        EstimateTransProbs(p, transProbs, evidence);
        float sums[3] = {0.0f, 0.0f, 0.0f};
        for (std::uint64_t i = 0; i < rows; ++i) {
            for (std::uint64_t c = 0; c < 3; ++c) {
                sums[c] += evidence(i, c);
            }
        }
        const float total = sums[0] + sums[1] + sums[2];
        // The column sums are normalised to add up to 1: sums of 2, 7 and 1 give 0.2, 0.7 and 0.1.
        transProbs.stay = sums[0] / total;
        transProbs.step = sums[1] / total;
        transProbs.skip = sums[2] / total;
        QLOG_VERBOSE << "Estimating transition probabilities: " << transProbs.stay << ", " << transProbs.step
                     << ", " << transProbs.skip;
        if (extractPath) {
            QLOG_VERBOSE << "Extracting path via SimpleDecode()";
            ok = SimpleDecode(p, VecView<int>(results.states), &results.score, &decoderWorkspace_);
            // SimpleDecode yields states only, so the moves are derived from neighbouring states;
            // TransducerDecode fills them itself.
            MovesFromStates(VecView<const int>(results.states), VecView<std::uint8_t>(results.moves),
                            results.k, true);
        }
        if (!ok) {
            failCall(events);
            return;
        }
    }

    if (extractPath) {
        QLOG_VERBOSE << "Computing quality data";
        // Four values for each of the k positions: k 5 gives 20 per row, with rows stored one
        // after another in qdata.
        const std::uint64_t width = 4 * static_cast<std::uint64_t>(results.k);
        const MatView<float> quality(results.qdata.data(), rows, width, static_cast<std::int64_t>(width), 1);
        // The table depends only on the number of states and is kept between calls until that
        // number changes.
        if (stateTable_.num_states != static_cast<int>(p.cols())) {
            stateTable_.BuildStateTable(static_cast<int>(p.cols()));
        }
        stateTable_.GetQualityData(p, quality);
        QLOG_VERBOSE << "posteriors size " << rows << " x " << p.cols();
        for (std::uint64_t i = 0; i < rows; ++i) {
            // The state doubles as the column index, which works because the posterior now holds
            // only state columns.
            results.stateProbs[i] = p(i, static_cast<std::uint64_t>(results.states[i]));
        }
        results.FindRowMaxima();
    }
    QLOG_VERBOSE << "Basecall succeeded";
}

// Normalises the scores in place, then computes the qualities and the path from them, and finally
// reduces flip-flop states to bases and moves.
void NNRunner::callFlipflop(EventData<Deep>& events, TransProbs& transProbs) {
    const NNCaller& network = GetCaller();
    QLOG_VERBOSE << "Extracting path via flipflop decoding";
    const MatView<float>& p = results.posterior;
    const std::uint64_t rows = p.rows();
    // The last modColumns columns are not transition scores and stay out of the normalisation: 43
    // columns with modColumns 3 leave 40 to adjust.
    const std::int64_t transitions = static_cast<std::int64_t>(p.cols()) - network.modColumns;

    const double forward = FlipflopForwardScore(network.modColumns, p);
    // A non-finite total means the network output cannot be normalised;
    // whatever path came out of it would be noise.
    if (!std::isfinite(forward)) {
        failCall(events);
        return;
    }
    // Spreads the total evenly over the rows. A forward score of 50 over 100 rows takes 0.5 from
    // each transition, so a path using one transition per row loses exactly 50.
    const float perRow = static_cast<float>(forward / static_cast<double>(rows));
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < transitions; ++c) {
            p(r, static_cast<std::uint64_t>(c)) -= perRow;
        }
    }

    const MatView<float> quality(results.qdata.data(), rows, 4, 4, 1);
    FlipflopPosteriors(network.modColumns, p, quality, VecView<std::uint8_t>(results.flipflopProbs),
                       &decoderWorkspace_);
    results.score = FlipflopDecode(network.modColumns, p, results.states, &decoderWorkspace_);

    // A move wherever the flip-flop state changes; the base is the state
    // without its flip/flop bit.
    int previous = -1;
    std::uint64_t stays = 0;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const int state = results.states[i];
        results.moves[i] = state != previous ? 1 : 0;
        stays += state == previous ? 1 : 0;
        // Keeps the full state, before the masking below. Comparing bases instead would miss the
        // change from 2 to 6, which marks a second copy of the same base.
        previous = state;
        results.states[i] = state & 3;
        // Reads the stored base and not the full state, as quality has only four columns.
        results.weights[i] = quality(i, static_cast<std::uint64_t>(results.states[i]));
    }
    transProbs.stay = static_cast<float>(stays) / static_cast<float>(rows);
    transProbs.step = static_cast<float>(rows - stays) / static_cast<float>(rows);
    transProbs.skip = 0.0f;
    QLOG_VERBOSE << "Basecall succeeded";
}

// Callers must return straight after this, as both the event columns and the results are emptied.
void NNRunner::failCall(EventData<Deep>& events) {
    QLOG_VERBOSE << "Basecall failed";
    Release(events.mean);
    Release(events.stdv);
    Release(events.start);
    Release(events.length);
    // A failed call carries no bases and no qualities: the zero-filled
    // vectors would otherwise read as a confident run of A.
    results.Reset();
    // Set after Reset so that the reset cannot overwrite it; this value marks the call as failed.
    results.score = -std::numeric_limits<float>::infinity();
}

}  // namespace BasecallCore
