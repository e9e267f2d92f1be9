#pragma once

// The input part x . W of every step of a batch of recurrent chunks, the
// chunks longest first. It does not depend on the recurrent state, so it is
// computed ahead of the steps, in the form that reads the weights least
// often: with many chunks active, each step projects every chunk's input
// row in one product (each weight read once for all of them); with a few,
// each chunk projects a block of its next steps at once. The rows come out
// the same bits either way.

#include <cstdint>

#include "common/views/MatView.h"

namespace BasecallCore {

class InputProjections {
public:
    // Floats of workspace for count chunks of at most rows rows, inputs of
    // `insize` values and projection rows `rowStride` floats apart.
    static std::uint64_t WorkspaceSize(int insize, std::int64_t rowStride, int rows, int count);

    // in: the count chunks; W: insize x width; a reverse layer reads each
    // chunk from its last row. The workspace must stay untouched while this
    // is used.
    InputProjections(const skua::data_wrappers::MatView<float>* in, int count,
                     const skua::data_wrappers::MatView<float>& W, std::int64_t rowStride, bool forward,
                     float* workspace);

    // Makes the projections of step t ready for the first `active` chunks
    // (those longer than t). Reads their input rows of step t, or of the
    // steps of a new block, and nothing else.
    void Prepare(std::uint64_t t, int active);

    // Chunk i's projection at the last prepared step: width values,
    // writable.
    float* Row(int i) const { return base_ + static_cast<std::uint64_t>(i) * chunkStride_; }
    // Floats from one chunk's projection to the next one's.
    std::int64_t ChunkStride() const { return static_cast<std::int64_t>(chunkStride_); }

private:
    const skua::data_wrappers::MatView<float>* in_;
    skua::data_wrappers::MatView<float> W_;
    // Inputs the product kernel cannot read in place go through the step
    // copy whatever the number of chunks.
    bool unitColumns_ = true;
    std::int64_t rowStride_;
    bool forward_;
    int blockRows_;
    std::int64_t inputStride_;
    float* inputs_;       // a step's input rows, inputStride_ apart
    float* projections_;  // their projections, or the chunks' blocks
    // The steps [blockStart_, blockEnd_) whose projections the blocks hold.
    std::uint64_t blockStart_ = 0;
    std::uint64_t blockEnd_ = 0;
    float* base_ = nullptr;
    std::uint64_t chunkStride_ = 0;
};

}  // namespace BasecallCore
