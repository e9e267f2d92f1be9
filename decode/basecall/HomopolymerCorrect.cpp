#include "decode/basecall/HomopolymerCorrect.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace BasecallCore {

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

template <int K>
struct KmerMasks {
    static constexpr int N = 1 << (2 * K);
    // b x (4^k - 1) / 3: every digit equal to b.
    static constexpr int homopolymer[4] = {0, (N - 1) / 3, 2 * (N - 1) / 3, N - 1};
    // Last k-2 bases: a state whose newest bases are all the run's base may
    // be stuck just before entering the homopolymer.
    static constexpr int candidate = (1 << (2 * (K - 2))) - 1;
    // First k-2 bases: the run only continues into states that keep them.
    static constexpr int continuation = (N - 1) & ~0xf;
    // Last k-1 bases: entering from such a state is a one-base step.
    static constexpr int entry = (1 << (2 * (K - 1))) - 1;
};

// Share of one event's homopolymer evidence that speaks for a step. A zero
// or non-finite denominator carries no evidence.
float StepRatio(float state, float stay) {
    const float denominator = state + stay;
    if (denominator == 0.0f || !std::isfinite(denominator)) {
        return 0.0f;
    }
    const float ratio = state / denominator;
    return std::isfinite(ratio) ? ratio : 0.0f;
}

// Rounded step count; a sum that is negative or not a number gives 0 rather
// than an undefined conversion.
unsigned RoundSteps(float sum) {
    const float rounded = sum + 0.5f;
    if (!(rounded >= 1.0f)) {
        return 0;
    }
    if (rounded >= 4294967295.0f) {
        return 4294967295u;
    }
    return static_cast<unsigned>(rounded);
}

template <int K>
void Correct(const MatView<const float>& post, const VecView<int>& states, std::vector<std::uint8_t>& moves) {
    using Masks = KmerMasks<K>;
    constexpr int N = Masks::N;
    const std::uint64_t n = states.size();
    if (n <= 1) {
        return;
    }
    if (post.rows() < n || post.cols() < static_cast<std::uint64_t>(N) + 1) {
        throw std::runtime_error("Homopolymer correction needs " + std::to_string(n) + " x " +
                                 std::to_string(N + 1) + " posteriors, got " + std::to_string(post.rows()) +
                                 " x " + std::to_string(post.cols()) + ".");
    }
    if (moves.size() < n) {
        throw std::runtime_error("Homopolymer correction needs " + std::to_string(n) + " moves, got " +
                                 std::to_string(moves.size()) + ".");
    }
    for (std::uint64_t j = 0; j < n; ++j) {
        if (states[j] < 0 || states[j] >= N) {
            throw std::runtime_error("State code " + std::to_string(states[j]) + " at event " +
                                     std::to_string(j) + " is outside the " + std::to_string(N) +
                                     " states of the homopolymer correction.");
        }
    }

    std::uint64_t pos = 1;
    while (pos < n) {
        int a = -1;
        unsigned count = 0;
        const int state = states[pos];
        for (int h : Masks::homopolymer) {
            if (state == h) {
                a = h;
                count = 1;
                break;
            }
        }
        if (a < 0) {
            if (moves[pos] != 0) {
                ++pos;
                continue;
            }
            const int previous = states[pos - 1];
            for (int h : Masks::homopolymer) {
                if ((h & Masks::candidate) == (previous & Masks::candidate)) {
                    a = h;
                    break;
                }
            }
            if (a < 0) {
                ++pos;
                continue;
            }
        }

        // The run lasts while events stay in a's neighbourhood; a scan that
        // reaches the last event ends the run there.
        std::uint64_t end = n - 1;
        for (std::uint64_t j = pos + 1; j < n; ++j) {
            if (states[j] == a) {
                ++count;
            } else if (moves[j] != 0) {
                end = j - 1;
                break;
            }
        }

        if (end < n - 1 && (states[end + 1] & Masks::continuation) != (a & Masks::continuation)) {
            pos = end + 2;
            continue;
        }

        float sum = 0.0f;
        for (std::uint64_t j = pos; j <= end; ++j) {
            sum += StepRatio(post(j, static_cast<std::uint64_t>(a)), post(j, N));
        }
        unsigned steps = RoundSteps(sum);
        if (count > 0 && steps < 2) {
            steps = 1;
        }
        if (steps == 0) {
            pos = end + 2;
            continue;
        }

        for (std::uint64_t i = 0; i <= end - pos; ++i) {
            moves[pos + i] = i < steps ? 1 : 0;
            states[pos + i] = a;
        }
        if ((states[pos - 1] & Masks::entry) != (a & Masks::entry)) {
            moves[pos] = 2;
        }
        if (end < n - 1 && states[end + 1] / 4 == a / 4) {
            moves[end + 1] = 1;
        }
        pos = end + 2;
    }
}

}  // namespace

void HomopolymerCorrect64(const MatView<const float>& posteriors, const VecView<int>& states,
                          std::vector<std::uint8_t>& moves) {
    Correct<3>(posteriors, states, moves);
}

void HomopolymerCorrect256(const MatView<const float>& posteriors, const VecView<int>& states,
                           std::vector<std::uint8_t>& moves) {
    Correct<4>(posteriors, states, moves);
}

void HomopolymerCorrect1024(const MatView<const float>& posteriors, const VecView<int>& states,
                            std::vector<std::uint8_t>& moves) {
    Correct<5>(posteriors, states, moves);
}

void HomopolymerCorrect4096(const MatView<const float>& posteriors, const VecView<int>& states,
                            std::vector<std::uint8_t>& moves) {
    Correct<6>(posteriors, states, moves);
}

}  // namespace BasecallCore
