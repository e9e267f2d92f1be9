/*
 * Turns the joint decoding of two strands into a base sequence and a quality string.
 * ExtractPairCall merges the state posteriors of both strands along the path, has the state table
 * convert them to per-base probabilities, and passes these to MakeSequenceAndQstring, which
 * overlaps the k-mers of the state path and averages the evidence for each base.
 * ReverseComplementPosteriors flips a posterior matrix in place to the opposite strand, and
 * KmerLength derives k from a state count. A k-mer is held as two bits per base, its first base in
 * the highest bits.
 */
#include "decode/md/PairCall.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace BasecallMD {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

// Indexed by the two-bit base code. In this order a base and its complement add up to 3, which
// ReverseComplement relies on.
constexpr char kBases[] = "ACGT";
// With the cap and the base below, the quality characters run from code 34 to code 123.
constexpr float kMinQuality = 1.0f;
constexpr float kMaxQuality = 90.0f;
constexpr int kQualityBase = 33;
constexpr std::uint64_t kMaxKmerLength = 15;  // state bits must fit the shifts below

[[noreturn]] void ThrowUnsupportedStates() {
    throw std::runtime_error("Unsupported number of states in posteriors.");
}

// The k-mer whose bases are the complements of c's, in reverse order.
std::uint64_t ReverseComplement(std::uint64_t c, std::uint64_t k) {
    std::uint64_t partner = 0;
    for (std::uint64_t p = 0; p < k; ++p) {
        // Takes the bases from the lowest bits up and places them from the highest down. For k =
        // 2, AC is code 1: its C becomes G in the high bits, its A becomes T in the low bits,
        // giving 11, which is GT.
        partner |= (3 - ((c >> (2 * p)) & 3)) << (2 * (k - 1 - p));
    }
    return partner;
}

void CopyRow(const VecView<const float>& from, float* to, std::uint64_t columns) {
    for (std::uint64_t s = 0; s < columns; ++s) {
        to[s] = from[s];
    }
}

// Normalised product of the two rows; a product that sums to 0 carries no
// preference, so every state gets the same share.
void ProductRow(const VecView<const float>& a, const VecView<const float>& b, float* to,
                std::uint64_t columns) {
    float sum = 0.0f;
    for (std::uint64_t s = 0; s < columns; ++s) {
        to[s] = a[s] * b[s];
        sum += to[s];
    }
    if (sum == 0.0f) {
        std::fill(to, to + columns, 1.0f / static_cast<float>(columns));
        return;
    }
    const float scale = 1.0f / sum;
    if (std::isinf(scale)) {
        // A sum too small for its reciprocal: divide instead.
        std::transform(to, to + columns, to, [sum](float v) { return v / sum; });
        return;
    }
    std::transform(to, to + columns, to, [scale](float v) { return v * scale; });
}

char QualityChar(float p, float offset, float scale) {
    // p is the probability that the base is right. With scale 1 and offset 0, p = 0.99 gives 20,
    // written as code 53. With a positive scale, p = 1 gives infinity, which the cap below brings
    // to 90.
    float q = (scale * -10.0f) * std::log10(1.0f - p) + offset;
    if (!(q >= kMinQuality)) {
        q = kMinQuality;  // NaN included
    }
    q = std::min(q, kMaxQuality);
    return static_cast<char>(static_cast<int>(std::round(q)) + kQualityBase);
}

}  // namespace

void ReverseComplementPosteriors(std::uint64_t k, const MatView<float>& posteriors) {
    const std::uint64_t columns = posteriors.cols();
    if (k > 0 && (k > 31 || columns != (std::uint64_t{1} << (2 * k)))) {
        // A partner column would lie outside the row.
        ThrowUnsupportedStates();
    }
    const std::uint64_t rows = posteriors.rows();
    // Reverses the order of the steps by swapping rows from both ends; the middle row of an odd
    // count stays where it is.
    for (std::uint64_t r = 0; r < rows / 2; ++r) {
        const VecView<float> top = posteriors.row(r);
        const VecView<float> bottom = posteriors.row(rows - 1 - r);
        for (std::uint64_t c = 0; c < columns; ++c) {
            std::swap(top[c], bottom[c]);
        }
    }
    if (k == 0) {
        ThrowUnsupportedStates();
    }
    // The partner of a column is the same in each row, so the table is built once.
    std::vector<std::uint64_t> partners(columns);
    for (std::uint64_t c = 0; c < columns; ++c) {
        partners[c] = ReverseComplement(c, k);
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        const VecView<float> row = posteriors.row(r);
        for (std::uint64_t c = 0; c < columns; ++c) {
            // Each pair is met from both of its columns, and the comparison lets just one of them
            // swap; otherwise the second swap would undo the first. A k-mer that is its own
            // reverse complement, such as AT, stays put.
            if (c < partners[c]) {
                std::swap(row[c], row[partners[c]]);
            }
        }
    }
}

int KmerLength(int states) {
    int n = states;
    int k = 0;
    // Refuses 1, 0 and negative counts, which the loop below would not reject.
    bool power = n >= 4;
    while (power && n > 1) {
        // 64 goes to 16, 4 and 1, so k = 3, while 8 goes to 2 and is refused.
        if (n % 4 != 0) {
            power = false;
            break;
        }
        n /= 4;
        ++k;
    }
    if (!power) {
        throw std::runtime_error("Unsupported number of states: " + std::to_string(states) +
                                 ". State count should be a positive power of 4.");
    }
    return k;
}

void ExtractPairCall(const PairCallSettings& settings, const MatView<const float>& posteriors1,
                     const MatView<const float>& posteriors2, const std::vector<std::pair<int, int>>& path,
                     const std::vector<short>& statePath, const std::vector<std::int8_t>& moves,
                     std::string& sequence, std::string& qualities) {
    const std::uint64_t columns = posteriors1.cols();
    if (posteriors2.cols() != columns) {
        throw std::runtime_error(
            "The posteriors of the two strands differ in their number of states: " + std::to_string(columns) +
            " and " + std::to_string(posteriors2.cols()) + ".");
    }
    const std::uint64_t steps = path.size();
    std::vector<float> pair(steps * columns, 0.0f);
    for (std::uint64_t r = 0; r < steps; ++r) {
        // The first member is the block of strand 1 and the second that of strand 2.
        const auto [j, i] = path[r];
        float* to = pair.data() + r * columns;
        // A block number of -1 marks the strand that did not observe the
        // step; any other negative number is refused by row().
        if (j != -1 && i != -1) {
            ProductRow(posteriors1.row(static_cast<std::uint64_t>(j)),
                       posteriors2.row(static_cast<std::uint64_t>(i)), to, columns);
        } else if (i == -1) {
            CopyRow(posteriors1.row(static_cast<std::uint64_t>(j)), to, columns);
        } else {
            CopyRow(posteriors2.row(static_cast<std::uint64_t>(i)), to, columns);
        }
    }

    // Four columns, one per base, for each position of the k-mer.
    const std::uint64_t baseColumns = 4 * settings.kmer_length;
    std::vector<float> probabilities(steps * baseColumns, 0.0f);
    const MatView<const float> pairView(pair.empty() ? nullptr : pair.data(), steps, columns);
    const MatView<float> probabilityView(probabilities.empty() ? nullptr : probabilities.data(), steps,
                                         baseColumns);
    // Fills the base probabilities from the merged state rows, so it must run before the call
    // below reads them.
    settings.state_table.GetQualityData(pairView, probabilityView);
    MakeSequenceAndQstring(settings, probabilityView, statePath, moves, sequence, qualities);
}

void MakeSequenceAndQstring(const PairCallSettings& settings, const MatView<const float>& baseProbabilities,
                            const std::vector<short>& statePath, const std::vector<std::int8_t>& moves,
                            std::string& sequence, std::string& qualities) {
    if (moves.size() != statePath.size()) {
        throw std::runtime_error("The state path has " + std::to_string(statePath.size()) + " steps but " +
                                 std::to_string(moves.size()) + " moves.");
    }
    // With no steps both strings are left as they were; otherwise the new bases and qualities are
    // appended to what they hold.
    if (statePath.empty()) {
        return;
    }
    const std::uint64_t k = settings.kmer_length;
    if (k == 0 || k > kMaxKmerLength || baseProbabilities.cols() < 4 * k) {
        throw std::runtime_error("Base probabilities of " + std::to_string(baseProbabilities.cols()) +
                                 " columns do not fit k-mers of length " + std::to_string(k) + ".");
    }
    // The first k-mer is written whole whatever moves[0] says, and each later move adds its own
    // count. With k = 3 and later moves 1, 0, 2 the length is 6.
    std::uint64_t length = k;
    for (std::size_t r = 1; r < moves.size(); ++r) {
        // A move adds at most k new bases; more, or a negative one, would
        // place the step's window outside the sequence.
        if (moves[r] < 0 || static_cast<std::uint64_t>(moves[r]) > k) {
            throw std::runtime_error("Move " + std::to_string(moves[r]) + " of step " + std::to_string(r) +
                                     " is outside 0 .. " + std::to_string(k) + ".");
        }
        length += static_cast<std::uint64_t>(moves[r]);
    }
    sequence.reserve(sequence.size() + length);
    qualities.reserve(qualities.size() + length);

    // Per-base sums over the steps whose k-mer covers that base: the probability of the step's own
    // base, and the total over all four bases.
    std::vector<float> num(length, 0.0f);
    std::vector<float> den(length, 0.0f);
    std::uint64_t written = 0;
    for (std::size_t r = 0; r < statePath.size(); ++r) {
        const VecView<const float> prob = baseProbabilities.row(r);
        const int state = statePath[r];
        const std::uint64_t move = r == 0 ? k : static_cast<std::uint64_t>(moves[r]);
        // Start of this step's k-mer within the new bases. With k = 3, 3 bases written and a move
        // of 1, it covers bases 1 to 3. At least k bases are written after the first step, so the
        // subtraction cannot wrap.
        const std::uint64_t window = r == 0 ? 0 : written + move - k;
        for (std::uint64_t p = 0; p < k; ++p) {
            // The column groups run opposite to the sequence: the last base of the k-mer has
            // columns 0 to 3 and the first has the last group.
            const std::uint64_t column = 4 * (k - 1 - p);
            const auto base = static_cast<std::uint64_t>((state >> (2 * (k - 1 - p))) & 3);
            num[window + p] += prob[column + base];
            den[window + p] += prob[column] + prob[column + 1] + prob[column + 2] + prob[column + 3];
        }
        // Only the final bases of the k-mer are new. With k = 2, AC followed by CG with move 1
        // appends just G, and a move of 0 appends nothing.
        for (std::uint64_t p = k - move; p < k; ++p) {
            sequence.push_back(kBases[(state >> (2 * (k - 1 - p))) & 3]);
        }
        written += move;
    }
    for (std::uint64_t x = 0; x < length; ++x) {
        // Dividing by the total weights each step by its own probability mass and keeps bases
        // covered by many steps comparable with those covered by one. A total of 0 gives NaN,
        // which becomes the lowest quality.
        qualities.push_back(QualityChar(num[x] / den[x], settings.qscore_offset, settings.qscore_scale));
    }
}

}  // namespace BasecallMD
