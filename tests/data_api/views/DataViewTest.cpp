/*
 * Checks how a view describes memory it points to and how its compressed form splits that memory
 * into zlib chunks. A view is built from a vector, matrix or string and records pointer, element
 * type and shape; Compress then reads through that description and fills compressed_bytes, with
 * chunks referring to those bytes. The tests therefore check repeatedly that the chunk pointer and
 * the buffer still match after recompression, a move or a refused call. Chunk sizes are passed in
 * elements but stored in bytes.
 */
#include "data_api/views/CompressedDataView.h"
#include "data_api/views/DataView.h"

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace skua::data_wrappers {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

const char* const kMatrixChunkText = "Compression chunksize for 2d arrays must be a multiple of num columns.";

void ExpectEmptyFormat(const DataView& view) {
    EXPECT_EQ(view.data, nullptr);
    EXPECT_EQ(view.string_target, nullptr);
    EXPECT_EQ(view.format, DataFormat{});
    EXPECT_EQ(view.format.type, DataType::None);
}

// Each chunk is a complete zlib stream and can be inflated alone. The length goes in as the
// buffer's capacity and comes back as the real size; 64 KiB is ample for the small chunks used
// here.
std::vector<std::uint8_t> Inflate(const std::uint8_t* chunk, std::uint64_t size) {
    std::vector<std::uint8_t> out(1 << 16);
    uLongf length = out.size();
    EXPECT_EQ(uncompress(out.data(), &length, chunk, size), Z_OK);
    out.resize(length);
    return out;
}

// The numeric values and the four-byte width are fixed, so inserting or reordering enumerators
// fails here.
TEST(DataViewTest, TypeCodesAreFixed) {
    EXPECT_EQ(static_cast<int>(DataType::Int8), 0);
    EXPECT_EQ(static_cast<int>(DataType::UInt8), 4);
    EXPECT_EQ(static_cast<int>(DataType::Double), 9);
    EXPECT_EQ(static_cast<int>(DataType::None), 13);
    EXPECT_EQ(sizeof(DataType), 4U);
}

TEST(DataViewTest, DescribesVectorsAndMatrices) {
    ExpectEmptyFormat(DataView());

    std::vector<std::int16_t> samples{1, 2, 3};
    const DataView fromVector(samples);
    EXPECT_EQ(fromVector.data, samples.data());
    EXPECT_EQ(fromVector.format.type, DataType::Int16);
    EXPECT_EQ(fromVector.format.element_size, 2U);
    EXPECT_EQ(fromVector.format.count, 3U);
    EXPECT_EQ(fromVector.format.rows, 0U);

    // Reserving gives the empty vector storage of its own, yet the view must still report a null
    // pointer, while the element type is kept.
    std::vector<std::uint64_t> none;
    none.reserve(8);
    EXPECT_EQ(DataView(none).data, nullptr);
    EXPECT_EQ(DataView(none).format.type, DataType::UInt64);

    std::vector<float> cells(6);
    const DataView fromMatrix(MatView<float>(cells.data(), 2, 3));
    EXPECT_EQ(fromMatrix.format.type, DataType::Float);
    EXPECT_EQ(fromMatrix.format.count, 6U);
    EXPECT_EQ(fromMatrix.format.rows, 2U);
    EXPECT_EQ(fromMatrix.format.columns, 3U);

    const DataView fromConstView(VecView<const double>(std::vector<double>{}));
    EXPECT_EQ(fromConstView.format.type, DataType::Double);

    // A strided source would be read past its elements as contiguous data.
    EXPECT_THROW(DataView(VecView<float>(cells.data(), 3, 2)), std::runtime_error);
    // Three rows of two columns with a step of 3 leave gaps between rows, so the matrix is refused
    // just as the strided vector is.
    EXPECT_THROW(DataView(MatView<float>(cells.data(), 3, 2, 1, 3)), std::runtime_error);
}

// A string counts as one element whose size includes the terminating zero: "ACGT" gives 5 bytes.
// The view keeps the address of the string object as well as its characters, so the string must
// outlive it.
TEST(DataViewTest, SetStringAndClearKeepAttributes) {
    std::string text = "ACGT";
    CompressedDataView view;
    view.attributes["_name_"] = std::string("Fastq");
    view.SetString(text);
    EXPECT_EQ(view.data, text.data());
    EXPECT_EQ(view.string_target, &text);
    EXPECT_EQ(view.format.type, DataType::String);
    EXPECT_EQ(view.format.element_size, 5U);
    EXPECT_EQ(view.format.count, 1U);

    view.Compress(8, 1);
    ASSERT_NE(view.chunks, nullptr);
    // Clearing through the base reference must also drop the chunks and their bytes, or they would
    // describe data the view no longer has. The attributes survive.
    DataView& base = view;
    base.Clear();  // dispatches to the compressed form
    ExpectEmptyFormat(view);
    EXPECT_EQ(view.chunks, nullptr);
    EXPECT_TRUE(view.compressed_bytes.empty());
    EXPECT_EQ(boost::any_cast<std::string>(view.attributes.at("_name_")), "Fastq");
}

TEST(CompressedDataViewTest, CompressesInChunksOfElements) {
    std::vector<std::int16_t> samples(10);
    std::iota(samples.begin(), samples.end(), -3);
    CompressedDataView view(samples);
    view.Compress(4, 1);

    ASSERT_NE(view.chunks, nullptr);
    EXPECT_EQ(view.chunks->chunkSize, 8U);
    EXPECT_EQ(view.chunks->level, 1);
    // Ten 2-byte samples in chunks of four split into 8, 8 and 4 bytes. The buffer is sized by
    // zlib's bound for a full chunk, 8 + 13 = 21, and is not shrunk to the compressed length.
    EXPECT_EQ(view.compressed_bytes.size(), 63U);  // 3 chunks of bound 21
    ASSERT_EQ(view.chunks->chunkSizes.size(), 3U);
    EXPECT_EQ(view.chunks->compressed.data(), view.compressed_bytes.data());

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
    // The streams lie back to back, so the next one starts after the actual compressed size of the
    // previous one, not after its 21-byte bound.
    std::uint64_t offset = 0;
    const std::vector<std::size_t> inputBytes{8, 8, 4};
    for (std::size_t k = 0; k < 3; ++k) {
        const auto restored = Inflate(view.compressed_bytes.data() + offset, view.chunks->chunkSizes[k]);
        EXPECT_EQ(restored, std::vector<std::uint8_t>(bytes + 8 * k, bytes + 8 * k + inputBytes[k]));
        offset += view.chunks->chunkSizes[k];
    }

    // A second call replaces the chunks.
    view.Compress(2, 1);
    EXPECT_EQ(view.chunks->chunkSize, 4U);
    EXPECT_EQ(view.chunks->chunkSizes.size(), 5U);
    EXPECT_EQ(view.chunks->compressed.data(), view.compressed_bytes.data());

    // Moving keeps the chunks valid over the moved bytes.
    const CompressedDataView moved(std::move(view));
    EXPECT_EQ(moved.chunks->compressed.data(), moved.compressed_bytes.data());
}

// With three columns, 1024 elements would cut a row (1024 = 341 * 3 + 1), while 1023 is exactly
// 341 rows. The 3000 cells then need three chunks of 1023, 1023 and 954. A plain vector over the
// same cells has no such limit.
TEST(CompressedDataViewTest, MatrixChunksMustHoldWholeRows) {
    std::vector<std::uint8_t> cells(3000, 7);
    CompressedDataView matrix(MatView<std::uint8_t>(cells.data(), 1000, 3));
    EXPECT_THAT([&] { matrix.Compress(1024, 1); },
                ThrowsMessage<std::runtime_error>(StrEq(kMatrixChunkText)));
    EXPECT_EQ(matrix.chunks, nullptr);
    matrix.Compress(1023, 1);
    EXPECT_EQ(matrix.chunks->chunkSizes.size(), 3U);

    CompressedDataView vector(cells);
    EXPECT_NO_THROW(vector.Compress(1024, 1));
}

TEST(CompressedDataViewTest, EmptyAndInvalidInputs) {
    std::vector<std::int16_t> nothing;
    CompressedDataView empty(nothing);
    empty.Compress(1024, 1);
    // Compressing nothing still creates the chunk record, which sets an empty result apart from a
    // view that was not compressed.
    ASSERT_NE(empty.chunks, nullptr);
    EXPECT_TRUE(empty.chunks->chunkSizes.empty());
    EXPECT_TRUE(empty.compressed_bytes.empty());

    std::vector<std::int16_t> samples(100, 1);
    CompressedDataView view(samples);
    EXPECT_THROW(view.Compress(0, 1), std::runtime_error);
    view.Compress(16, 1);
    const auto earlierChunks = view.chunks->chunkSizes;

    // A null pointer with a size is refused and leaves the earlier
    // compression intact and still pointing at live bytes.
    view.data = nullptr;
    EXPECT_THAT([&] { view.Compress(4, 1); },
                ThrowsMessage<std::runtime_error>(StrEq("Cannot view nullptr with size > 0")));
    ASSERT_NE(view.chunks, nullptr);
    EXPECT_EQ(view.chunks->chunkSizes, earlierChunks);
    EXPECT_EQ(view.chunks->compressed.data(), view.compressed_bytes.data());

    // An unknown zlib level fails without leaving chunks behind.
    view.data = samples.data();
    // Here the earlier compression is lost, in contrast to the null pointer case, where the
    // refusal leaves it in place.
    EXPECT_THROW(view.Compress(16, 99), std::runtime_error);
    EXPECT_EQ(view.chunks, nullptr);

    // Sizes whose byte count does not fit 64 bits.
    view.format.count = ~std::uint64_t{0};
    EXPECT_THROW(view.Compress(16, 1), std::runtime_error);
}

}  // namespace
}  // namespace skua::data_wrappers
