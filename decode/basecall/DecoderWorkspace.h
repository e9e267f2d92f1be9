#pragma once
// Scratch memory of the decoders. Back-pointer tables grow with the chunk
// (T x 4^k values), so a runner keeps one workspace and hands it to every
// decode call instead of paying an allocation and its page faults per
// chunk. Calls made without one use a workspace of their own.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/Allocator.h"

namespace BasecallCore {

class DecoderWorkspace {
public:
    // Buffers of at least n elements; contents are unspecified. Each stays
    // valid until the next request for the same buffer.
    std::int32_t* Ints(std::size_t n) { return Grow(m_ints, n); }
    float* Floats(std::size_t n) { return Grow(m_floats, n); }
    std::int8_t* Bytes(std::size_t n) { return Grow(m_bytes, n); }

private:
    template <typename T>
    using Buffer = std::vector<T, Common::Allocator<T, 32>>;

    template <typename T>
    static T* Grow(Buffer<T>& buffer, std::size_t n) {
        if (buffer.size() < n) {
            buffer.clear();
            buffer.resize(n);
        }
        return buffer.data();
    }

    Buffer<std::int32_t> m_ints;
    Buffer<float> m_floats;
    Buffer<std::int8_t> m_bytes;
};

}  // namespace BasecallCore
