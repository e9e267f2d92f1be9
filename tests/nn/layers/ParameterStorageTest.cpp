/*
 * Checks the buffers that hold layer parameters, and the defaults of the layer base class. An
 * Allocate call sizes a caller-owned buffer and returns a view into it, and a Copy call then fills
 * that view from a source of the same shape. The view depends on the buffer, so the buffer must
 * outlive it.
 */
#include "nn/layers/ParameterStorage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nn/layers/CblasLayer.h"
#include "nn/layers/LayerTestUtil.h"

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using test::ExpectThrowWithMessage;

// The smallest concrete layer: it overrides only Forward, so the other answers come from the base
// class.
class PlainLayer : public CblasLayer {
public:
    PlainLayer() : CblasLayer(3, 4) {}
    void Forward(const MatView<float>&, MatView<float>&, float*) const override {}
};

TEST(CblasLayer, DefaultsAnswerNoWorkspaceAndOneRowPerRow) {
    const PlainLayer layer;
    EXPECT_EQ(0u, layer.WorkspaceSize(100));
    EXPECT_EQ(17, layer.OutputLength(17));
    EXPECT_EQ(3, layer.insize);
    EXPECT_EQ(4, layer.size);
}

TEST(ParameterStorage, MatrixRowsArePaddedWithZerosAndAligned) {
    std::vector<float> source(3 * 40);
    // Values start at 1, so a source value that strayed into the padding could not pass for zero.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = 1.0f + i;
    AlignedFloats buffer;
    const MatView<float> m = AllocateMatrix(buffer, 3, 40);
    CopyMatrix(MatView<float>(source.data(), 3, 40), m);
    // Rows are padded to a multiple of 32 floats: 40 becomes 64 and 33 becomes 64, while 32 stays
    // 32.
    EXPECT_EQ(64, m.row_stride());
    EXPECT_EQ(1, m.col_stride());
    EXPECT_EQ(3u * 64u, buffer.size());
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(m.data()) % 32);
    for (std::uint64_t r = 0; r < 3; ++r) {
        EXPECT_EQ(source[r * 40 + 39], m(r, 39));
        for (int c = 40; c < 64; ++c) EXPECT_EQ(0.0f, m.data()[r * 64 + c]);
    }
    EXPECT_EQ(32, PaddedRowStride(32));
    EXPECT_EQ(64, PaddedRowStride(33));
}

TEST(ParameterStorage, CopyHonoursTheSourceStrides) {
    // A 2 x 3 matrix stored as its 3 x 2 transpose.
    std::vector<float> stored = {1, 4, 2, 5, 3, 6};
    AlignedFloats buffer;
    const MatView<float> m = AllocateMatrix(buffer, 2, 3);
    // With row stride 1 and column stride 2, element (r, c) is stored[r + 2 * c], so (1, 2) reads
    // stored[5] = 6.
    CopyMatrix(MatView<float>(stored.data(), 2, 3, 1, 2), m);
    EXPECT_EQ(2.0f, m(0, 1));
    EXPECT_EQ(4.0f, m(1, 0));
    EXPECT_EQ(6.0f, m(1, 2));
}

TEST(ParameterStorage, VectorKeepsExactlyItsValues) {
    std::vector<float> source = {1, 2, 3, 4, 5};
    AlignedFloats buffer;
    const VecView<float> v = AllocateVector(buffer, 5);
    CopyVector(VecView<float>(source), v);
    EXPECT_EQ(5u, buffer.size());
    EXPECT_EQ(5u, v.size());
    EXPECT_EQ(1, v.stride());
    EXPECT_EQ(5.0f, v[4]);
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(v.data()) % 32);
}

TEST(ParameterStorage, Failures) {
    std::vector<float> source(12, 1.0f);
    AlignedFloats buffer;
    const MatView<float> m = AllocateMatrix(buffer, 3, 4);
    ExpectThrowWithMessage<std::runtime_error>([&] { CopyMatrix(MatView<float>(source.data(), 4, 3), m); },
                                               "MatView sizes don't match.");
    // Must be read before the buffer goes to another Allocate call, which may resize it under m.
    EXPECT_EQ(0.0f, m(0, 0));  // nothing copied
    // Zero columns give a row stride of 0, which the view refuses.
    ExpectThrowWithMessage<std::runtime_error>([&] { AllocateMatrix(buffer, 3, 0); },
                                               "Strides (0,1) cannot be zero.");
    const VecView<float> v = AllocateVector(buffer, 4);
    EXPECT_THROW(CopyVector(VecView<float>(source.data(), 3, 1), v), std::runtime_error);
    // A std::length_error from an oversized vector would not pass, as it is a logic_error and not
    // a runtime_error.
    EXPECT_THROW(AllocateVector(buffer, -1), std::runtime_error);
}

}  // namespace
}  // namespace BasecallCore
