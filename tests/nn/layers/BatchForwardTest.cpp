// Recurrent layers stepping several chunks at once must give each chunk the
// same bits it gets alone, whatever the chunks' lengths: which chunks share
// a batch depends on timing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/Allocator.h"
#include "nn/layers/Bidir.h"
#include "nn/layers/Feedforward.h"
#include "nn/layers/GlobalNormTwoState.h"
#include "nn/layers/Gru.h"
#include "nn/layers/LayerTestUtil.h"
#include "nn/layers/Lstm.h"

namespace BasecallCore::test {
namespace {

using Floats = std::vector<float, Common::Allocator<float, 32>>;

// Gate parameters with their own storage, random in [-0.5, 0.5].
template <std::size_t N>
struct RandomGates {
    // Each gate gets insize x size input weights, size x size state weights and two vectors of
    // size floats; for 7 inputs and size 12 that is 84, 144, 12 and 12. The views are made only
    // after the vectors have their final size, because a later resize could move the memory they
    // point to.
    RandomGates(int insize, int size, std::mt19937& rng) {
        std::uniform_real_distribution<float> value(-0.5f, 0.5f);
        const auto fill = [&](std::vector<float>& v, std::size_t n) {
            v.resize(n);
            for (float& x : v) {
                x = value(rng);
            }
        };
        for (std::size_t g = 0; g < N; ++g) {
            fill(storage[g][0], static_cast<std::size_t>(insize) * size);
            fill(storage[g][1], static_cast<std::size_t>(size) * size);
            fill(storage[g][2], static_cast<std::size_t>(size));
            fill(storage[g][3], static_cast<std::size_t>(size));
            params[g].iW = MatView<float>(storage[g][0].data(), insize, size);
            params[g].sW = MatView<float>(storage[g][1].data(), size, size);
            params[g].b = VecView<float>(storage[g][2]);
            params[g].p = VecView<float>(storage[g][3]);
        }
    }
    std::vector<float> storage[N][4];
    // These are views into storage. A copy of the struct would have params that still point into
    // the original, so pass params on only while this object lives.
    std::array<GateParams, N> params;
};

// Both views point into the chunk's own vectors. Moving a chunk keeps them valid because a moved
// vector hands over its buffer, but a copy's views would still refer to the original.
struct Chunk {
    Floats in;
    MatView<float> inView;
    Floats out;
    MatView<float> outView;
};

// Chunks of the given lengths (longest first, as the runner orders them),
// random inputs, NaN-filled outputs in padded rows.
std::vector<Chunk> MakeChunks(const std::vector<int>& lengths, int insize, int size, std::mt19937& rng) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<Chunk> chunks(lengths.size());
    // Strides round the width up to a multiple of 8: 7 gives 8, 12 gives 16 and 17 gives 24.
    const std::int64_t inStride = 8 * ((insize + 7) / 8);
    const std::int64_t outStride = 8 * ((size + 7) / 8);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const auto rows = static_cast<std::uint64_t>(lengths[i]);
        chunks[i].in.assign(rows * inStride + 8, 0.0f);
        // This fills the padding columns and the 8 spare floats at the end too, so a layer cannot
        // count on zeros there.
        for (float& x : chunks[i].in) {
            x = value(rng);
        }
        chunks[i].inView = MatView<float>(chunks[i].in.data(), rows, insize, inStride, 1);
        // An output the layer fails to write stays NaN instead of passing for a plausible zero.
        chunks[i].out.assign(rows * outStride + 8, std::nanf(""));
        chunks[i].outView = MatView<float>(chunks[i].out.data(), rows, size, outStride, 1);
    }
    return chunks;
}

// Runs all chunks in one ForwardBatch call, then each chunk alone through RunLayer on the same
// input view, and compares the two with a tolerance of 0. The single runs come second, so they
// rely on the batch leaving its inputs unchanged, which holds as the outputs have memory of their
// own.
void ExpectBatchMatchesSingle(const CblasLayer& layer, const std::vector<int>& lengths, std::mt19937& rng) {
    std::vector<Chunk> chunks = MakeChunks(lengths, layer.insize, layer.size, rng);
    std::vector<MatView<float>> in;
    std::vector<MatView<float>> out;
    for (Chunk& chunk : chunks) {
        in.push_back(chunk.inView);
        out.push_back(chunk.outView);
    }
    const int count = static_cast<int>(chunks.size());
    // The workspace is sized by the first length, so lengths must start with the longest. The NaN
    // fill exposes a layer that reads workspace it has not written, and the extra float keeps the
    // vector from being empty when the layer asks for no workspace.
    Floats workspace(layer.BatchWorkspaceSize(lengths.front(), count) + 1, std::nanf(""));
    layer.ForwardBatch(in.data(), out.data(), count, workspace.data());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i) + " of " + std::to_string(lengths[i]) + " rows");
        const LayerOutput single = RunLayer(layer, chunks[i].inView);
        ExpectMatrixNear(single.view, chunks[i].outView, 0.0f);
    }
}

// Counts of 1, 3, 4 and 20 chunks; equal lengths, unequal lengths, lengths
// on both sides of a projection block, batches that drop below four active
// chunks part way, and a chunk of a single row.
const std::vector<std::vector<int>> kBatches = {
    {37},
    {50, 50, 50},
    {130, 64, 1},
    {100, 90, 80, 10},
    {200, 190, 150, 129, 128, 127, 100, 65, 64, 63, 40, 33, 20, 17, 9, 8, 5, 3, 2, 1},
};

TEST(BatchForward, GruFormsMatchTheirOneChunkPass) {
    // A fixed seed gives the same weights and inputs on each run, so a failure can be repeated.
    std::mt19937 rng(38);
    struct Form {
        bool reverse;
        bool gruMod;
        bool residual;
    };
    for (const Form form : {Form{false, true, false}, Form{true, true, false}, Form{false, false, false},
                            Form{true, false, true}}) {
        SCOPED_TRACE(testing::Message() << "reverse " << form.reverse << ", gruMod " << form.gruMod
                                        << ", residual " << form.residual);
        // The residual form is given an input as wide as its output, 12; the other forms take 7,
        // so that input and output also differ in stride, 8 against 16.
        const int insize = form.residual ? 12 : 7;
        RandomGates<3> gates(insize, 12, rng);
        const Gru layer(insize, 12, gates.params, form.reverse, form.gruMod, form.residual);
        // The same weights serve every batch shape. In {100, 90, 80, 10} four chunks have rows for
        // the first 10 steps, three up to step 80, two up to 90 and one to the end.
        for (const auto& lengths : kBatches) {
            ExpectBatchMatchesSingle(layer, lengths, rng);
        }
    }
}

TEST(BatchForward, LstmAndBidirectionalLayersMatchTheirOneChunkPass) {
    std::mt19937 rng(7);
    for (const bool reverse : {false, true}) {
        RandomGates<4> gates(5, 10, rng);
        const Lstm layer(5, 10, gates.params, reverse);
        for (const auto& lengths : kBatches) {
            ExpectBatchMatchesSingle(layer, lengths, rng);
        }
    }
    // Each direction has its own weights. Both sets are declared before the layer that uses them
    // and so are destroyed after it.
    RandomGates<3> fwd(6, 9, rng);
    RandomGates<3> rev(6, 9, rng);
    const Bidir<Gru> bidir(std::make_unique<Gru>(6, 9, fwd.params, false, true, false),
                           std::make_unique<Gru>(6, 9, rev.params, true, true, false));
    for (const auto& lengths : kBatches) {
        ExpectBatchMatchesSingle(bidir, lengths, rng);
    }
}

// A layer that says it can write over its input gives, with each output
// starting on its input's first float, exactly what it gives into separate
// outputs.
void ExpectWritingOverMatchesSeparateOutput(const CblasLayer& layer, const std::vector<int>& lengths,
                                            std::mt19937& rng) {
    const std::int64_t inStride = 8 * ((layer.insize + 7) / 8);
    const std::int64_t outStride = 8 * ((layer.size + 7) / 8);
    // A failed ASSERT returns from this helper only; the calling test goes on with its next batch.
    ASSERT_TRUE(layer.WritesOver(inStride, outStride));
    std::vector<Chunk> chunks = MakeChunks(lengths, layer.insize, layer.size, rng);
    std::vector<Floats> shared;
    std::vector<MatView<float>> in;
    std::vector<MatView<float>> out;
    std::vector<MatView<float>> sharedIn;
    std::vector<MatView<float>> sharedOut;
    for (Chunk& chunk : chunks) {
        in.push_back(chunk.inView);
        out.push_back(chunk.outView);
        const std::uint64_t rows = chunk.inView.rows();
        // The shared memory must hold whichever rows are wider. Going from 5 to 20 the strides are
        // 8 and 24, so 37 rows need 37 * 24 + 8 = 896 floats, of which the input fills the first
        // 296 and the rest stay NaN.
        Floats memory(rows * static_cast<std::uint64_t>(std::max(inStride, outStride)) + 8, std::nanf(""));
        std::copy(chunk.in.begin(), chunk.in.begin() + static_cast<std::ptrdiff_t>(rows * inStride),
                  memory.begin());
        shared.push_back(std::move(memory));
    }
    // Views are taken in a second loop, once shared has stopped growing, so they do not depend on
    // how its elements were moved.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::uint64_t rows = chunks[i].inView.rows();
        sharedIn.emplace_back(shared[i].data(), rows, layer.insize, inStride, 1);
        // Input and output start at the same float but keep their own strides, so with unequal
        // strides output row r does not lie on input row r.
        sharedOut.emplace_back(shared[i].data(), rows, layer.size, outStride, 1);
    }
    const int count = static_cast<int>(chunks.size());
    Floats workspace(layer.BatchWorkspaceSize(lengths.front(), count) + 1, std::nanf(""));
    layer.ForwardBatch(in.data(), out.data(), count, workspace.data());
    // This call destroys its inputs, which is why they are copies. It also gets the workspace as
    // the first call left it, so a layer that depends on leftover contents may differ here.
    layer.ForwardBatch(sharedIn.data(), sharedOut.data(), count, workspace.data());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        for (std::uint64_t r = 0; r < out[i].rows(); ++r) {
            for (std::uint64_t c = 0; c < out[i].cols(); ++c) {
                // The comparison is exact, and a NaN left in either output fails it because NaN
                // equals nothing. Padding columns are not compared.
                ASSERT_EQ(out[i](r, c), sharedOut[i](r, c))
                    << "chunk " << i << " of " << lengths[i] << " rows, at (" << r << ", " << c << ")";
            }
        }
    }
}

TEST(BatchForward, LayersThatCanWriteOverTheirInputGiveTheSameOutputs) {
    std::mt19937 rng(11);
    for (const bool reverse : {false, true}) {
        for (const bool gruMod : {false, true}) {
            for (const bool residual : {false, true}) {
                SCOPED_TRACE(testing::Message() << "GRU reverse " << reverse << ", gruMod " << gruMod
                                                << ", residual " << residual);
                RandomGates<3> gates(12, 12, rng);
                // Equal widths give equal strides, here 16 for both, so each output row covers
                // just its own input row and either direction can write over its input.
                const Gru layer(12, 12, gates.params, reverse, gruMod, residual);
                for (const auto& lengths : kBatches) {
                    ExpectWritingOverMatchesSeparateOutput(layer, lengths, rng);
                }
            }
        }
        SCOPED_TRACE(testing::Message() << "LSTM reverse " << reverse);
        RandomGates<4> gates(10, 10, rng);
        const Lstm layer(10, 10, gates.params, reverse);
        for (const auto& lengths : kBatches) {
            ExpectWritingOverMatchesSeparateOutput(layer, lengths, rng);
        }
    }
    // Widening in reverse: output row r covers input rows already read.
    RandomGates<3> narrow(5, 20, rng);
    // With strides 8 and 24, output row r fills floats 24r to 24r + 23, which are input rows 3r to
    // 3r + 2. Going from the last row to the first, those rows have been read by the time they are
    // overwritten; row 0 covers input rows 0 to 2.
    const Gru widening(5, 20, narrow.params, true, true, false);
    RandomGates<4> narrowLstm(3, 17, rng);
    const Lstm widenLstm(3, 17, narrowLstm.params, true);
    // Dense and output layers narrowing, block by block in row order.
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> weights(20 * 9);
    for (float& w : weights) {
        w = value(rng);
    }
    std::vector<float> bias(9, 0.1f);
    // Both narrowing layers share these weights. Their strides are 24 and 16, so output row 3
    // fills floats 48 to 63, inside input row 2, which a pass in row order has finished with.
    const MatView<float> W(weights.data(), 20, 9);
    const GlobalNormTwoState output(20, 9, W, VecView<float>(bias), 1.0f, 1);
    const Feedforward<v_tanh> dense(20, 9, W, VecView<float>(bias));
    for (const CblasLayer* layer :
         std::initializer_list<const CblasLayer*>{&widening, &widenLstm, &output, &dense}) {
        SCOPED_TRACE(testing::Message() << layer->insize << " -> " << layer->size);
        for (const auto& lengths : kBatches) {
            ExpectWritingOverMatchesSeparateOutput(*layer, lengths, rng);
            // These shapes do not occur in the tests above, so they also get the comparison with
            // single chunks.
            ExpectBatchMatchesSingle(*layer, lengths, rng);
        }
    }
    // Where an output row would cover input rows not read yet, they cannot.
    RandomGates<3> gates(7, 12, rng);
    // Going forward, output row 0 would fill floats 0 to 15, while input row 1 starts at float 8
    // and is still to be read.
    EXPECT_FALSE(Gru(7, 12, gates.params, false, true, false).WritesOver(8, 16));
    EXPECT_FALSE(Lstm(3, 17, narrowLstm.params, false).WritesOver(8, 24));
    // The answer depends on the strides passed in: the same layer accepts its own strides, 24 and
    // 16, in the loop above. Nothing is run with these strides.
    EXPECT_FALSE(output.WritesOver(8, 16));
    EXPECT_FALSE(dense.WritesOver(8, 16));
}

TEST(BatchForward, ChunksOutOfLengthOrderAreRefused) {
    std::mt19937 rng(1);
    RandomGates<3> gates(4, 4, rng);
    const Gru layer(4, 4, gates.params, false, true, false);
    // MakeChunks takes the lengths in whatever order they come, so the shorter chunk really is
    // first.
    std::vector<Chunk> chunks = MakeChunks({3, 5}, 4, 4, rng);
    std::vector<MatView<float>> in = {chunks[0].inView, chunks[1].inView};
    std::vector<MatView<float>> out = {chunks[0].outView, chunks[1].outView};
    // Sized for the longer chunk, 5 rows, rather than the first, so the order of the chunks is the
    // only thing wrong with the call.
    Floats workspace(layer.BatchWorkspaceSize(5, 2));
    ExpectThrowWithMessage<std::runtime_error>(
        [&] { layer.ForwardBatch(in.data(), out.data(), 2, workspace.data()); },
        "Batched GRU chunks must come longest first.");
}

}  // namespace
}  // namespace BasecallCore::test
