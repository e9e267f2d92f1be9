#pragma once

// Size-checked element and matrix operations on views, shared by the dense
// and recurrent layers. Each throws a runtime error and leaves its output
// untouched when a check fails. Row-vector convention: x . A multiplies a
// row vector by a matrix.

#include "data_source/views/MatView.h"
#include "data_source/views/VecView.h"

namespace BasecallCore {

// y[i] += x[i]; equal sizes, unit strides.
void elementAdd(const skua::data_wrappers::VecView<float>& y, const skua::data_wrappers::VecView<float>& x);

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

// v /= sum of |v[i]| (multiplying by the single-precision reciprocal).
void normalizeVector(const skua::data_wrappers::VecView<float>& v);

}  // namespace BasecallCore
