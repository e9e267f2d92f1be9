#pragma once

// How every layer keeps its parameters: its own zero-filled buffers aligned
// to a cache line, matrix rows padded to whole blocks of 32 floats, so that
// the product kernels' vector loads never straddle two lines. Layers never keep
// pointers into the arrays they are built from.

#include <cstdint>
#include <vector>

#include "common/Allocator.h"
#include "common/views/MatView.h"
#include "common/views/VecView.h"

namespace BasecallCore {

using AlignedFloats = std::vector<float, Common::Allocator<float, 64>>;

// Row stride of a stored parameter matrix with the given column count.
constexpr std::int64_t PaddedRowStride(std::int64_t cols) { return 32 * ((cols + 31) / 32); }

// Sizes buffer for a rows x cols matrix with padded rows (every value 0.0)
// and returns the view of it. Zero columns give a zero row stride, which the
// view refuses with its stride message.
skua::data_wrappers::MatView<float> AllocateMatrix(AlignedFloats& buffer, int rows, int cols);

// Sizes buffer for exactly n values (every value 0.0) and returns the view.
skua::data_wrappers::VecView<float> AllocateVector(AlignedFloats& buffer, int n);

// Columns first .. first + count - 1 of m, all rows: where one gate's block
// of a stored matrix lies.
skua::data_wrappers::MatView<float> ColumnBlock(const skua::data_wrappers::MatView<float>& m, int first,
                                                int count);

// Copies src into dst element by element, honouring both strides of each.
// Throws "MatView sizes don't match." and copies nothing when the shapes
// differ.
void CopyMatrix(const skua::data_wrappers::MatView<float>& src,
                const skua::data_wrappers::MatView<float>& dst);

// Copies src into dst value by value; the lengths must be equal.
void CopyVector(const skua::data_wrappers::VecView<float>& src,
                const skua::data_wrappers::VecView<float>& dst);

}  // namespace BasecallCore
