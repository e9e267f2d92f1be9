#pragma once

// Size-checked element and matrix operations on views, shared by the dense
// and recurrent layers. Each throws a runtime error and leaves its output
// untouched when a check fails. Row-vector convention: x . A multiplies a
// row vector by a matrix.

#include <algorithm>
#include <cstdint>

#include "common/views/MatView.h"
#include "common/views/VecView.h"
#include "nn/layers/CblasLayer.h"

namespace BasecallCore {

// y[i] += x[i]; equal sizes, unit strides.
void elementAdd(const skua::data_wrappers::VecView<float>& y, const skua::data_wrappers::VecView<float>& x);

// Every row of y: y += x, then y[i] = scale * tanh(y[i]) for the first
// `squashed` values, in one pass over them. Rows of unit column stride.
void elementAddTanh(const skua::data_wrappers::MatView<float>& y,
                    const skua::data_wrappers::VecView<float>& x, int squashed, float scale);

// y[i] *= x[i]; equal sizes.
void elementMultiply(const skua::data_wrappers::VecView<float>& y,
                     const skua::data_wrappers::VecView<float>& x);

// y[i] += a[i] * b[i]; equal sizes, unit strides.
void elementAddMultiply(const skua::data_wrappers::VecView<float>& y,
                        const skua::data_wrappers::VecView<float>& a,
                        const skua::data_wrappers::VecView<float>& b);

// out = in . W (in: M x K, W: K x N, out: M x N).
void matrixMultiply(const skua::data_wrappers::MatView<float>& in,
                    const skua::data_wrappers::MatView<float>& W,
                    const skua::data_wrappers::MatView<float>& out);

// y = x . A (x: A rows values, y: A columns values).
void matrixMultiply(const skua::data_wrappers::VecView<float>& x,
                    const skua::data_wrappers::MatView<float>& A,
                    const skua::data_wrappers::VecView<float>& y);

// y += x . A.
void matrixMultiplyAdd(const skua::data_wrappers::VecView<float>& x,
                       const skua::data_wrappers::MatView<float>& A,
                       const skua::data_wrappers::VecView<float>& y);

// The chunks of a recurrent batch must come longest first (`orderError`
// otherwise), each output with its input's rows and `size` columns
// (`sizeError` otherwise).
void checkBatchChunks(const skua::data_wrappers::MatView<float>* in,
                      const skua::data_wrappers::MatView<float>* out, int count, int size,
                      const char* orderError, const char* sizeError);

// The rows a recurrent layer's Forward writes, one per input row: the first
// of out when running forward, the last when reversed. Refuses, in this
// order, a null workspace, an input row not `insize` wide ("Size mismatch
// error in matrixMultiply() function."), too few output rows ("row index out
// of bounds.") and output rows narrower than `size` ("Cannot enlarge
// VecView").
skua::data_wrappers::MatView<float> recurrentOutputRows(const skua::data_wrappers::MatView<float>& in,
                                                        const skua::data_wrappers::MatView<float>& out,
                                                        const float* workspace, int insize, int size,
                                                        bool forward);

// ForwardBatch of a layer whose every output row depends on its own input
// row only: each chunk a block of rows at a time, in row order, through a
// workspace of rowBlockWorkspace(rows, layer size) floats, so that an
// output may start on its input's first float when its rows are no wider.
void forwardRowBlocks(const CblasLayer& layer, const skua::data_wrappers::MatView<float>* in,
                      skua::data_wrappers::MatView<float>* out, int count, float* workspace);
std::uint64_t rowBlockWorkspace(int rows, int size);

// v /= sum of |v[i]| (multiplying by the single-precision reciprocal).
void normalizeVector(const skua::data_wrappers::VecView<float>& v);

}  // namespace BasecallCore
