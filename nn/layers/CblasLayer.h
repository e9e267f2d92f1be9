#pragma once

// The interface every CPU layer of a network implements. The runner calls
// the layers of a network one after the other over the rows of a chunk.
//
// Forward contract: in has rows x insize values; out has OutputLength(rows)
// rows of size values, column stride 1, in a buffer reused from call to call
// (so every value the layer produces is written on every call); workspace
// holds at least WorkspaceSize(rows) floats of undefined content (a layer
// initialises what it reads). A layer keeps no state between calls and
// changes nothing in itself while running, so any number of threads may run
// one layer at once with their own buffers.
//
// ForwardBatch runs several chunks at once, chunk i from in[i] into out[i]
// (each to the same bits as Forward gives it alone), in a workspace of
// BatchWorkspaceSize(rows, count) floats, rows being the longest chunk's.
// Recurrent layers step all chunks together, so that each time step's
// recurrent product is one matrix product over the chunks instead of one
// matrix-vector product per chunk; other layers run Forward chunk by chunk.
//
// A layer whose WritesOver(inStride, outStride) is true may be given, in
// ForwardBatch, each out starting at the first float of its in, rows laid
// with those strides: it has read every input row that an output row covers
// before it writes that output row. The runner then keeps a batch's
// activations in one buffer.

#include <cstdint>

#include "common/views/MatView.h"

namespace BasecallCore {

class CblasLayer {
public:
    CblasLayer(int insize, int size) : insize(insize), size(size) {}
    virtual ~CblasLayer() = default;

    CblasLayer(const CblasLayer&) = delete;
    CblasLayer& operator=(const CblasLayer&) = delete;

    virtual void Forward(const skua::data_wrappers::MatView<float>& in,
                         skua::data_wrappers::MatView<float>& out, float* workspace) const = 0;

    virtual void ForwardBatch(const skua::data_wrappers::MatView<float>* in,
                              skua::data_wrappers::MatView<float>* out, int count, float* workspace) const {
        for (int i = 0; i < count; ++i) {
            Forward(in[i], out[i], workspace);
        }
    }

    // Floats of scratch space that Forward needs for the given input rows.
    virtual std::uint64_t WorkspaceSize(int /*rows*/) const { return 0; }

    // Floats of scratch space that ForwardBatch needs for count chunks of
    // at most rows input rows.
    virtual std::uint64_t BatchWorkspaceSize(int rows, int /*count*/) const { return WorkspaceSize(rows); }

    virtual bool WritesOver(std::int64_t /*inStride*/, std::int64_t /*outStride*/) const { return false; }

    // Output rows for the given input rows.
    virtual int OutputLength(int rows) const { return rows; }

    const int insize;  // width of an input row
    const int size;    // width of an output row
};

}  // namespace BasecallCore
