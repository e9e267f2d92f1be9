/*
 * Runs two sublayers over one input and lets them write straight into adjoining column ranges of
 * the output, so nothing is merged afterwards. The second pass reads the input again after the
 * first has written, so the output must not lie over it; the inherited WritesOver, which returns
 * false, fits this.
 */
#include "nn/layers/Bidir.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace BasecallCore {

using skua::data_wrappers::MatView;

namespace {

// Used in the constructor's initialiser list, where a null sublayer must be caught before its
// sizes are read; a test in the constructor body would come too late.
template <typename Layer>
const Layer& Checked(const std::unique_ptr<Layer>& layer) {
    if (!layer) {
        throw std::runtime_error("Bidirectional layer built without both sublayers");
    }
    return *layer;
}

}  // namespace

// The base class is initialised before the members, so the pointers are read before they are moved
// from.
template <typename Layer>
Bidir<Layer>::Bidir(std::unique_ptr<Layer> fwd, std::unique_ptr<Layer> rev)
    : CblasLayer(Checked(fwd).insize, Checked(fwd).size + Checked(rev).size),
      fwdLayer(std::move(fwd)),
      revLayer(std::move(rev)) {}

template <typename Layer>
std::uint64_t Bidir<Layer>::WorkspaceSize(int rows) const {
    return std::max(fwdLayer->WorkspaceSize(rows), revLayer->WorkspaceSize(rows));
}

template <typename Layer>
void Bidir<Layer>::Forward(const MatView<float>& in, MatView<float>& out, float* workspace) const {
    const std::uint64_t fwdSize = static_cast<std::uint64_t>(fwdLayer->size);
    const std::uint64_t revSize = static_cast<std::uint64_t>(revLayer->size);
    // Both halves are cut, with their range tests, before either pass runs.
    MatView<float> left = out.Submatrix(0, 0, out.rows(), fwdSize);
    // The reversed half is placed from the right edge: 10 columns with a 6-wide revLayer start it
    // at column 4.
    MatView<float> right = out.Submatrix(0, out.cols() - revSize, out.rows(), revSize);
    fwdLayer->Forward(in, left, workspace);
    revLayer->Forward(in, right, workspace);
}

template <typename Layer>
std::uint64_t Bidir<Layer>::BatchWorkspaceSize(int rows, int count) const {
    return std::max(fwdLayer->BatchWorkspaceSize(rows, count), revLayer->BatchWorkspaceSize(rows, count));
}

template <typename Layer>
void Bidir<Layer>::ForwardBatch(const MatView<float>* in, MatView<float>* out, int count,
                                float* workspace) const {
    const std::uint64_t fwdSize = static_cast<std::uint64_t>(fwdLayer->size);
    const std::uint64_t revSize = static_cast<std::uint64_t>(revLayer->size);
    std::vector<MatView<float>> left;
    std::vector<MatView<float>> right;
    left.reserve(static_cast<std::size_t>(std::max(count, 0)));
    right.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        left.push_back(out[i].Submatrix(0, 0, out[i].rows(), fwdSize));
        right.push_back(out[i].Submatrix(0, out[i].cols() - revSize, out[i].rows(), revSize));
    }
    fwdLayer->ForwardBatch(in, left.data(), count, workspace);
    revLayer->ForwardBatch(in, right.data(), count, workspace);
}

// The member definitions are visible only here, so another Layer type needs its own line here and
// an extern one in the header.
template class Bidir<Gru>;
template class Bidir<Lstm>;

}  // namespace BasecallCore
