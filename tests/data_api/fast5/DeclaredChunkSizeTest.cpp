// A fast5 file whose signal data set declares a chunk far larger than the
// data set (the size of an extendible data set, made so by the test) must
// not make reading allocate it: the read is refused with the data set, its
// chunk size and its own size named, the file's other reads read as
// before, and the peak memory stays small.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "Fast5Patch.h"
#include "MemoryHighWater.h"
#include "data_api/TestFiles.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/hdf5/StoredChunks.h"

namespace {

using DataAPI::Fast5::ReadSource;

// The most a refused chunk may raise the peak resident memory: far below the
// gigabytes a declared chunk would take, above what a sanitizer's shadow
// memory adds to the reads themselves (about 85 MB under ThreadSanitizer).
constexpr std::uint64_t kMostRise = std::uint64_t{256} << 20;

const std::string kFile =
    std::string(QUARRO_TEST_DATA_DIR) + "/simulated/multi/QRO57075_pass_c4336886_0.fast5";

TEST(DeclaredChunkSize, AChunkBeyondItsDataSetIsRefusedWithoutItsMemory) {
    struct Case {
        std::uint32_t chunk;  // declared elements of the patched read's chunks
        std::string error;    // of that read; empty: it reads as before
    };
    const std::vector<Case> cases = {
        // Extendible only: the file's own chunks of 1024 samples.
        {1024, ""},
        {1u << 30,
         "declares chunks of 1073741824 elements (2147483648 bytes), larger than the data set itself ("},
        {0x7FFFFFFFu, "declares chunks of 2147483647 elements (4294967294 bytes), larger than the data set"},
        // At the bound the size is taken, and the chunk then found not to
        // hold so much: an ordinary damaged read.
        {1u << 23, "Could not read raw dataset."},
    };
    std::vector<std::vector<int16_t>> original;
    std::vector<std::string> ids;
    {
        ReadSource source(kFile, 1);
        ids = source.GetReadIds();
        for (const std::string& id : ids) {
            original.push_back(source.GetRead(id)->GetRawData(0, 0));
        }
    }
    ASSERT_EQ(ids.size(), 8u);
    const std::size_t patched = 3;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(i == patched || original[i].size() != original[patched].size());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        DataApiTest::TempDir dir;
        const std::string copy = dir.File("patched.fast5");
        std::filesystem::copy_file(kFile, copy);
        ASSERT_TRUE(quarro_test::PatchSignalChunk(copy, original[patched].size(), c.chunk));
        quarro_test::MemoryHighWater peak;
        ReadSource source(copy, 1);
        ASSERT_EQ(source.GetReadIds(), ids);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::string error;
            try {
                EXPECT_EQ(source.GetRead(ids[i])->GetRawData(0, 0), original[i]) << ids[i];
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            if (i != patched) {
                EXPECT_EQ(error, "") << ids[i];
                continue;
            }
            EXPECT_EQ(error.empty(), c.error.empty()) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            if (c.chunk > (1u << 24)) {
                EXPECT_EQ(error.rfind("Data set '/read_" + ids[i] + "/Raw/Signal' declares", 0), 0u) << error;
            }
        }
        // The declared chunks alone would take 2 to 4 GB; the bound leaves
        // room for a sanitizer's shadow of what is read.
        EXPECT_LT(peak.Rise(), kMostRise);
    }
}

// The inflating side (the basecaller itself, given the chunks by its reader
// process) holds to the same bound: chunks declared larger are refused
// before their last one is given room, and chunks up to it inflate.
TEST(DeclaredChunkSize, InflatingRefusesChunksBeyondTheBound) {
    const std::vector<std::uint8_t> data(4000, 7);
    std::vector<std::uint8_t> packed(compressBound(data.size()));
    uLongf packed_size = packed.size();
    ASSERT_EQ(compress(packed.data(), &packed_size, data.data(), data.size()), Z_OK);
    packed.resize(packed_size);
    struct Case {
        std::uint64_t chunk_bytes;
        bool inflated;
    };
    for (const Case c : {Case{4000, true}, Case{std::uint64_t{1} << 24, true},
                         Case{std::uint64_t{1} << 31, false}, Case{std::uint64_t{1} << 40, false}}) {
        SCOPED_TRACE(c.chunk_bytes);
        DataAPI::H5Wrapper::StoredChunks chunks;
        chunks.chunk_bytes = c.chunk_bytes;
        chunks.stored = {packed};
        chunks.filter_masks = {0};
        std::vector<std::uint8_t> target(data.size());
        quarro_test::MemoryHighWater peak;
        // At the bound the last chunk is given its room (a last chunk may
        // hold only the rest of the data); beyond it, none is.
        EXPECT_EQ(DataAPI::H5Wrapper::InflateChunks(chunks, target.data(), target.size()), c.inflated);
        EXPECT_LT(peak.Rise(), kMostRise);
        if (c.inflated) {
            EXPECT_EQ(target, data);
        }
    }
}

}  // namespace
