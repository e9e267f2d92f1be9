// Recurrent layers stepping several chunks at once must give each chunk what
// it gets alone, up to float rounding, whatever the chunks' lengths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/Allocator.h"
#include "nn/layers/Bidir.h"
#include "nn/layers/Gru.h"
#include "nn/layers/LayerTestUtil.h"
#include "nn/layers/Lstm.h"

namespace BasecallCore::test {
namespace {

using Floats = std::vector<float, Common::Allocator<float, 32>>;

// Gate parameters with their own storage, random in [-0.5, 0.5].
template <std::size_t N>
struct RandomGates {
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
    std::array<GateParams, N> params;
};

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
    const std::int64_t inStride = 8 * ((insize + 7) / 8);
    const std::int64_t outStride = 8 * ((size + 7) / 8);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const auto rows = static_cast<std::uint64_t>(lengths[i]);
        chunks[i].in.assign(rows * inStride + 8, 0.0f);
        for (float& x : chunks[i].in) {
            x = value(rng);
        }
        chunks[i].inView = MatView<float>(chunks[i].in.data(), rows, insize, inStride, 1);
        chunks[i].out.assign(rows * outStride + 8, std::nanf(""));
        chunks[i].outView = MatView<float>(chunks[i].out.data(), rows, size, outStride, 1);
    }
    return chunks;
}

void ExpectBatchMatchesSingle(const CblasLayer& layer, const std::vector<int>& lengths, std::mt19937& rng) {
    std::vector<Chunk> chunks = MakeChunks(lengths, layer.insize, layer.size, rng);
    std::vector<MatView<float>> in;
    std::vector<MatView<float>> out;
    for (Chunk& chunk : chunks) {
        in.push_back(chunk.inView);
        out.push_back(chunk.outView);
    }
    const int count = static_cast<int>(chunks.size());
    Floats workspace(layer.BatchWorkspaceSize(lengths.front(), count) + 1, std::nanf(""));
    layer.ForwardBatch(in.data(), out.data(), count, workspace.data());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i) + " of " + std::to_string(lengths[i]) + " rows");
        const LayerOutput single = RunLayer(layer, chunks[i].inView);
        ExpectMatrixNear(single.view, chunks[i].outView, 1e-5f);
    }
}

// Counts of 1, 3 and 20 chunks; equal lengths, unequal lengths, lengths on
// both sides of the projection block and a chunk of a single row.
const std::vector<std::vector<int>> kBatches = {
    {37},
    {50, 50, 50},
    {130, 64, 1},
    {200, 190, 150, 129, 128, 127, 100, 65, 64, 63, 40, 33, 20, 17, 9, 8, 5, 3, 2, 1},
};

TEST(BatchForward, GruFormsMatchTheirOneChunkPass) {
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
        const int insize = form.residual ? 12 : 7;
        RandomGates<3> gates(insize, 12, rng);
        const Gru layer(insize, 12, gates.params, form.reverse, form.gruMod, form.residual);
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
    RandomGates<3> fwd(6, 9, rng);
    RandomGates<3> rev(6, 9, rng);
    const Bidir<Gru> bidir(std::make_unique<Gru>(6, 9, fwd.params, false, true, false),
                           std::make_unique<Gru>(6, 9, rev.params, true, true, false));
    for (const auto& lengths : kBatches) {
        ExpectBatchMatchesSingle(bidir, lengths, rng);
    }
}

TEST(BatchForward, ChunksOutOfLengthOrderAreRefused) {
    std::mt19937 rng(1);
    RandomGates<3> gates(4, 4, rng);
    const Gru layer(4, 4, gates.params, false, true, false);
    std::vector<Chunk> chunks = MakeChunks({3, 5}, 4, 4, rng);
    std::vector<MatView<float>> in = {chunks[0].inView, chunks[1].inView};
    std::vector<MatView<float>> out = {chunks[0].outView, chunks[1].outView};
    Floats workspace(layer.BatchWorkspaceSize(5, 2));
    ExpectThrowWithMessage<std::runtime_error>(
        [&] { layer.ForwardBatch(in.data(), out.data(), 2, workspace.data()); },
        "Batched GRU chunks must come longest first.");
}

}  // namespace
}  // namespace BasecallCore::test
