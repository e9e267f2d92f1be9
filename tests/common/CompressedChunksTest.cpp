/*
 * Checks the compressor that cuts an input into chunks, deflates each with zlib and packs the
 * results back to back into a buffer the caller supplies. The helpers make a repeatable input,
 * size an output buffer for the worst case and inflate one chunk again, so the tests can walk the
 * packed bytes using the recorded chunk sizes. The other tests pin down the size arithmetic, the
 * exact room demanded and the refusals.
 */
#include "common/CompressedChunks.h"

#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace Common {
namespace {

using skua::data_wrappers::VecView;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::vector<std::uint8_t> MakeInput(std::size_t n) {
    // Mixed content: compressible runs and noise, so chunk sizes differ.
    std::vector<std::uint8_t> data(n);
    std::mt19937 rng(42);
    for (std::size_t i = 0; i < n; ++i) {
        // Stretches of 300 bytes alternate: bytes 0 to 299 repeat the values 0 to 6, bytes 300 to
        // 599 are random, and so on. The fixed seed gives the same bytes on each run.
        data[i] = (i / 300) % 2 == 0 ? static_cast<std::uint8_t>(i % 7) : static_cast<std::uint8_t>(rng());
    }
    return data;
}

std::vector<std::uint8_t> Inflate(const std::uint8_t* chunk, std::uint64_t size, std::size_t expected) {
    // The 16 spare bytes let a chunk that holds slightly too much inflate anyway; uncompress sets
    // the real length, and the caller's comparison then shows the surplus.
    std::vector<std::uint8_t> out(expected + 16);
    uLongf length = out.size();
    EXPECT_EQ(uncompress(out.data(), &length, chunk, size), Z_OK);
    out.resize(length);
    return out;
}

// Room for the worst case: 10000 bytes in chunks of 4096 give 3 chunks of at most 4113 bytes, so
// 12339 bytes.
std::vector<std::uint8_t> OutputFor(std::uint64_t inputBytes, std::uint64_t chunkSize) {
    return std::vector<std::uint8_t>(CompressedChunks::ChunkCount(inputBytes, chunkSize) *
                                     CompressedChunks::ChunkBound(chunkSize));
}

TEST(CompressedChunksTest, BoundAndCountFollowTheFormulas) {
    EXPECT_EQ(CompressedChunks::ChunkBound(4096), 4113U);
    EXPECT_EQ(CompressedChunks::ChunkBound(8), 21U);
    EXPECT_EQ(CompressedChunks::ChunkCount(10000, 4096), 3U);
    EXPECT_EQ(CompressedChunks::ChunkCount(8192, 4096), 2U);
    EXPECT_EQ(CompressedChunks::ChunkCount(8193, 4096), 3U);
    EXPECT_EQ(CompressedChunks::ChunkCount(0, 4096), 0U);
    // The count must round up without overflowing. Adding chunkSize - 1 = 1 to the largest 64-bit
    // value first would wrap to 0 and give 0 chunks instead of 2^63.
    EXPECT_EQ(CompressedChunks::ChunkCount(~std::uint64_t{0}, 2), std::uint64_t{1} << 63);
}

TEST(CompressedChunksTest, RoundTripsChunkByChunk) {
    struct Case {
        std::size_t inputBytes;
        std::uint64_t chunkSize;
        // Input bytes held by each chunk; only the last may be short, as in 10000 = 4096 + 4096 +
        // 1808.
        std::vector<std::size_t> chunkInputs;
    };
    const std::vector<Case> cases = {
        {10000, 4096, {4096, 4096, 1808}},
        {8192, 4096, {4096, 4096}},
        {8193, 4096, {4096, 4096, 1}},
        {100, 4096, {100}},
        {1, 1, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputBytes);
        auto input = MakeInput(c.inputBytes);
        auto output = OutputFor(c.inputBytes, c.chunkSize);
        const CompressedChunks chunks(VecView<const std::uint8_t>(input), VecView<std::uint8_t>(output),
                                      c.chunkSize, 1);
        EXPECT_EQ(chunks.chunkSize, c.chunkSize);
        EXPECT_EQ(chunks.level, 1);
        ASSERT_EQ(chunks.chunkSizes.size(), c.chunkInputs.size());
        // The view starts where the output buffer starts and is as long as the chunk sizes
        // together, so it leaves out the unused tail.
        EXPECT_EQ(chunks.compressed.data(), output.data());
        EXPECT_EQ(chunks.compressed.size(),
                  std::accumulate(chunks.chunkSizes.begin(), chunks.chunkSizes.end(), std::uint64_t{0}));

        std::uint64_t packedOffset = 0;
        std::size_t inputOffset = 0;
        for (std::size_t k = 0; k < chunks.chunkSizes.size(); ++k) {
            // Chunks are packed without gaps, so a chunk starts at the sum of the sizes before it,
            // not at a multiple of ChunkBound.
            const auto restored =
                Inflate(output.data() + packedOffset, chunks.chunkSizes[k], c.chunkInputs[k]);
            const std::vector<std::uint8_t> original(input.begin() + inputOffset,
                                                     input.begin() + inputOffset + c.chunkInputs[k]);
            EXPECT_EQ(restored, original) << "chunk " << k;
            packedOffset += chunks.chunkSizes[k];
            inputOffset += c.chunkInputs[k];
        }
    }
}

TEST(CompressedChunksTest, EmptyInputGivesNoChunks) {
    // No input means no chunks and no room needed, so even an empty output view is accepted.
    const CompressedChunks chunks(VecView<const std::uint8_t>(), VecView<std::uint8_t>(), 1024, 1);
    EXPECT_TRUE(chunks.chunkSizes.empty());
    EXPECT_EQ(chunks.compressed.size(), 0U);
}

TEST(CompressedChunksTest, OutputSizeIsTestedAtExactlyTheBoundary) {
    auto input = MakeInput(10000);
    // Three chunks at the bound of 4113 bytes need 12339. One byte less is refused before anything
    // is written, whatever the data would compress to, and the fill value makes a stray write
    // visible.
    std::vector<std::uint8_t> output(3 * 4113, 0xAB);
    EXPECT_NO_THROW(
        CompressedChunks(VecView<const std::uint8_t>(input), VecView<std::uint8_t>(output), 4096, 6));

    std::vector<std::uint8_t> small(3 * 4113 - 1, 0xAB);
    EXPECT_THAT(
        [&] { CompressedChunks(VecView<const std::uint8_t>(input), VecView<std::uint8_t>(small), 4096, 6); },
        ThrowsMessage<std::runtime_error>(StrEq("Compressed buffer not large enough for input data.")));
    EXPECT_EQ(small, std::vector<std::uint8_t>(3 * 4113 - 1, 0xAB));  // untouched

    // A short input still needs the room of one whole chunk.
    auto shortInput = MakeInput(10);
    // Ten bytes are one chunk, and the bound is taken from the chunk size of 4096, so 4113 bytes
    // are needed and 4112 are one short.
    std::vector<std::uint8_t> tight(4112);
    EXPECT_THROW(
        CompressedChunks(VecView<const std::uint8_t>(shortInput), VecView<std::uint8_t>(tight), 4096, 1),
        std::runtime_error);
}

TEST(CompressedChunksTest, RefusesZeroChunkSizeAndFailedCompression) {
    auto input = MakeInput(100);
    std::vector<std::uint8_t> output(1000);
    EXPECT_THAT(
        [&] { CompressedChunks(VecView<const std::uint8_t>(input), VecView<std::uint8_t>(output), 0, 1); },
        ThrowsMessage<std::runtime_error>(StrEq("Compression chunk size cannot be zero.")));
    // A level zlib does not know makes compress2 fail; that must not pass
    // as a stored chunk.
    EXPECT_THROW(CompressedChunks(VecView<const std::uint8_t>(input), VecView<std::uint8_t>(output), 100, 42),
                 std::runtime_error);
    // A chunk size whose bound has no 64-bit form cannot fit any buffer.
    EXPECT_THROW(CompressedChunks(VecView<const std::uint8_t>(input), VecView<std::uint8_t>(output),
                                  ~std::uint64_t{0}, 1),
                 std::runtime_error);
}

}  // namespace
}  // namespace Common
