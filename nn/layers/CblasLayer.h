#pragma once

// The interface every CPU layer of a network implements. The runner calls
// the layers of a network one after the other over the rows of a chunk.
//
// Forward contract: in has rows x insize values; out has OutputLength(rows)
// rows of size values, column stride 1, in a buffer reused from call to call
// (so every value the layer produces is written on every call); workspace
// holds at least WorkspaceSize(rows) floats, zeroed by the caller. A layer
// keeps no state between calls and changes nothing in itself while running,
// so any number of threads may run one layer at once with their own buffers.

#include <cstdint>

#include "data_source/views/MatView.h"

namespace BasecallCore {

class CblasLayer {
public:
    CblasLayer(int insize, int size) : insize(insize), size(size) {}
    virtual ~CblasLayer() = default;

    CblasLayer(const CblasLayer&) = delete;
    CblasLayer& operator=(const CblasLayer&) = delete;

    virtual void Forward(const skua::data_wrappers::MatView<float>& in,
                         skua::data_wrappers::MatView<float>& out, float* workspace) const = 0;

    // Floats of scratch space that Forward needs for the given input rows.
    virtual std::uint64_t WorkspaceSize(int /*rows*/) const { return 0; }

    // Output rows for the given input rows.
    virtual int OutputLength(int rows) const { return rows; }

    const int insize;  // width of an input row
    const int size;    // width of an output row
};

}  // namespace BasecallCore
