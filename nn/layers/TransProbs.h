#pragma once
// Transition probabilities between consecutive events: the prior that the
// non-transducer estimator weighs its evidence with, and the figures a chunk
// call reports back to its caller.

namespace BasecallCore {

struct TransProbs {
    // Set: stay, step and skip are given and used as they are. Clear: the
    // estimator derives them from the posteriors first.
    bool fixed = false;
    float stay = 0.0f;  // same state again
    float step = 0.0f;  // one new base
    float skip = 0.0f;  // more than one new base
};

}  // namespace BasecallCore
