#pragma once
// Aligned allocator for the vectors that vectorised maths runs over (network
// weights and working buffers). Blocks start on an Alignment-byte boundary
// and their byte count is rounded up to a whole multiple of Alignment, so a
// vector loop may read a full last block without leaving the allocation.
// Elements are value-initialised as usual: a std::vector<float, Allocator>
// of n elements starts with every element 0.0.

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>

namespace Common {

template <typename T, std::size_t Alignment = 64>
class Allocator {
    static_assert(Alignment > 0 && (Alignment & (Alignment - 1)) == 0, "Alignment must be a power of two");
    static_assert(Alignment >= alignof(T), "Alignment must not be weaker than the type's own");

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    template <typename U>
    struct rebind {
        using other = Allocator<U, Alignment>;
    };

    static constexpr std::size_t alignment = Alignment;

    Allocator() noexcept = default;
    template <typename U>
    Allocator(const Allocator<U, Alignment>&) noexcept {}  // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t n) {
        if (n > (std::numeric_limits<std::size_t>::max() - (Alignment - 1)) / sizeof(T)) {
            throw std::bad_alloc();
        }
        std::size_t bytes = (n * sizeof(T) + Alignment - 1) / Alignment * Alignment;
        if (bytes == 0) {
            // aligned_alloc may answer a zero-byte request with null, which
            // would be taken for a refusal.
            bytes = Alignment;
        }
        void* block = std::aligned_alloc(Alignment, bytes);
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t) noexcept { std::free(block); }

    template <typename U>
    bool operator==(const Allocator<U, Alignment>&) const noexcept {
        return true;
    }
};

}  // namespace Common
