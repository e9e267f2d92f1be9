#include "common/Allocator.h"

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include <gtest/gtest.h>

namespace Common {
namespace {

template <std::size_t A>
bool IsAligned(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % A == 0;
}

TEST(AllocatorTest, BlocksAreAlignedAndFloatsStartAtZero) {
    for (std::size_t n : {1U, 3U, 16U, 17U, 1000U}) {
        std::vector<float, Allocator<float, 64>> v(n);
        EXPECT_TRUE(IsAligned<64>(v.data())) << n;
        for (float x : v) {
            ASSERT_EQ(x, 0.0F);
        }
        std::vector<float, Allocator<float, 32>> w(n);
        EXPECT_TRUE(IsAligned<32>(w.data())) << n;
    }
    // Growth goes through the allocator too.
    std::vector<float, Allocator<float>> grown;
    for (int i = 0; i < 100; ++i) {
        grown.push_back(static_cast<float>(i));
        ASSERT_TRUE(IsAligned<64>(grown.data()));
    }
    EXPECT_EQ(grown[99], 99.0F);
}

TEST(AllocatorTest, RoundedBlockCanBeUsedToTheAlignmentBoundary) {
    // Three floats take 12 bytes; the block is a whole 64 bytes, so the rest
    // of the block is writable (a vector loop may touch it).
    Allocator<float, 64> alloc;
    float* p = alloc.allocate(3);
    for (int i = 0; i < 16; ++i) {
        p[i] = 1.0F;
    }
    alloc.deallocate(p, 3);
    float* none = alloc.allocate(0);
    EXPECT_NE(none, nullptr);
    alloc.deallocate(none, 0);
}

TEST(AllocatorTest, RefusalThrowsBadAlloc) {
    // A byte count that cannot even be represented is refused up front.
    Allocator<double, 64> alloc;
    EXPECT_THROW((void)alloc.allocate(std::numeric_limits<std::size_t>::max() / 4), std::bad_alloc);
}

}  // namespace
}  // namespace Common
