/*
 * Turns k-mer state codes and the values attached to them into readable text. The public dump
 * functions are thin overloads that forward to templates in the unnamed namespace, so one body
 * serves a view and a std::vector, or a full matrix and a band. Labels come from KmerLabels, whose
 * table is rebuilt within each dump call, so calls share no state and need no order. Codes taken
 * from a state sequence are checked before they index that table; a bad one throws, and the text
 * built so far is lost.
 */
#include "decode/basecall/DiagnosticDumps.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "common/VerbosePrinters.h"

namespace BasecallCore {

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

// At 15 letters the label count is 1 << 30, which still fits a 32-bit int; 16 letters would need 1
// << 32.
constexpr int kMaxLabelLength = 15;

// Labels plus "[]" for the column or code that follows the k-mer states.
std::vector<std::string> LabelsWithExtra(int k) {
    std::vector<std::string> labels;
    std::map<std::string, int> index;
    KmerLabels(labels, index, k);
    labels.emplace_back("[]");
    return labels;
}

// Only builds the message: the caller has already made the range test, and `labels` is just the
// count to report. DataView passes the count without "[]".
[[noreturn]] void ThrowBadCode(long long code, std::size_t labels, const char* what) {
    throw std::runtime_error(std::string(what) + " " + std::to_string(code) + " has no label among " +
                             std::to_string(labels) + " k-mer labels.");
}

// A code from a sequence, or -1 for "no event"; an index outside the
// sequence is refused.
template <typename Sequence>
int CodeAt(const Sequence& states, std::int32_t event) {
    // -1 must be let through before the range test, which refuses the other negative values.
    if (event == -1) {
        return -1;
    }
    if (event < 0 || static_cast<std::uint64_t>(event) >= states.size()) {
        throw std::runtime_error("Path event " + std::to_string(event) + " is outside a sequence of " +
                                 std::to_string(states.size()) + " states.");
    }
    return states[static_cast<std::size_t>(event)];
}

// `score` and `scorer` are both optional and may be null. Codes are checked only for the pairs
// that are printed, so a bad state in the skipped middle of a long path goes unnoticed.
template <typename Sequence>
std::string IndexPath(const std::vector<std::pair<std::int32_t, std::int32_t>>& path, const Sequence& states1,
                      const Sequence& states2, int ks, int kl, const int* score,
                      const StatePairScorer* scorer) {
    std::vector<std::string> labels;
    std::map<std::string, int> index;
    // Built for kl, the length left after shortening, and without the extra "[]" entry: gaps are
    // written separately below, and code 4^kl is refused.
    KmerLabels(labels, index, kl);

    std::ostringstream out;
    const auto n = static_cast<std::int64_t>(path.size());
    out << "(length " << path.size();
    if (score != nullptr) {
        out << ", score " << *score;
    }
    out << "):";
    if (path.empty()) {
        out << " {}";
    }
    out << "\n";

    auto label = [&](int code) -> const std::string& {
        if (code < 0 || static_cast<std::size_t>(code) >= labels.size()) {
            ThrowBadCode(code, labels.size(), "State");
        }
        return labels[static_cast<std::size_t>(code)];
    };

    for (std::int32_t i = 0; i < n; ++i) {
        // Paths of up to 201 pairs are printed whole. With 300 pairs, 0 to 100 and 200 to 299
        // appear, and the jump in "pos" is the only sign of the gap.
        if (!(i <= 100 || n - i <= 100)) {
            continue;
        }
        const auto [f, s] = path[static_cast<std::size_t>(i)];
        int u = CodeAt(states1, f);
        int v = CodeAt(states2, s);
        if (ks > kl) {
            // -1 has to bypass CentralKmer: masking it to kl = 2, for instance, would give 15 and
            // print the gap as "TT".
            u = u == -1 ? -1 : CentralKmer(u, ks, kl, true);
            v = v == -1 ? -1 : CentralKmer(v, ks, kl, true);
        }
        out << "pos " << i << ": " << f << " = " << s << " (";
        out << (u == -1 ? std::string(" []") : label(u));
        out << " = ";
        out << (v == -1 ? std::string("[] ") : label(v));
        out << ")";
        // The scorer receives the shortened codes, so it must work on kl-mers, and it is not asked
        // about pairs with a gap.
        if (scorer != nullptr && u != -1 && v != -1) {
            out << ", score " << scorer->PairScore(u, v);
        }
        out << "\n";
    }
    return out.str();
}

// The matrix and band forms differ only in the state of value i of row j.
template <typename T>
std::uint64_t StateCountOf(const MatView<const T>& values) {
    return values.cols();
}
// A band also converts to its MatView base, but this overload is the exact match and wins. It is
// needed because the columns of a band count only its width, not all states.
template <typename T>
std::uint64_t StateCountOf(const StateBandView<const T>& values) {
    return values.stateCount;
}
template <typename T>
long long StateOf(const MatView<const T>&, std::uint64_t, std::uint64_t i) {
    return static_cast<long long>(i);
}
template <typename T>
long long StateOf(const StateBandView<const T>& values, std::uint64_t j, std::uint64_t i) {
    // `starts` is a separate vector whose length nothing ties to the row count, so it is checked
    // before use.
    if (j >= values.starts.size()) {
        throw std::runtime_error("State band has no start for row " + std::to_string(j) + ".");
    }
    return static_cast<long long>(values.starts[j]) + static_cast<long long>(i);
}

// T is the plain value type and cannot be deduced from View, so callers name it. Rows go through
// StateOf, which turns a column into a state number: column 3 of a band row starting at 40 is
// state 43.
template <typename T, typename View>
std::string EventStates(const View& values, int k) {
    const std::vector<std::string> labels = LabelsWithExtra(k);
    const std::uint64_t states = StateCountOf<T>(values);

    T threshold = 0;
    if (values.rows() > 0 && states != 0) {
        const VecView<const T> first = values.row(0);
        // The sign of the very first value decides for the whole matrix: negative means
        // logarithms. The natural log of 0.1 is about -2.303, so both thresholds stand for nearly
        // the same probability.
        const bool logValues = first.size() > 0 && first[0] < 0;
        threshold = logValues ? static_cast<T>(-2.3) : static_cast<T>(0.1);
    }

    std::ostringstream out;
    out << values.rows() << " events, " << states << " states\n";
    const std::uint64_t shown = std::min<std::uint64_t>(values.rows(), 200);
    for (std::uint64_t j = 0; j < shown; ++j) {
        out << "\n>>> Event " << j << "<<<";
        const VecView<const T> row = values.row(j);
        for (std::uint64_t i = 0; i < row.size(); ++i) {
            const T value = row[i];
            // Written as a negated comparison so that NaN is skipped too.
            if (!(value > threshold)) {
                continue;
            }
            const long long state = StateOf<T>(values, j, i);
            out << "\nstate " << state;
            // A state beyond the labels is still printed, by number alone; the state equal to 4^k
            // gets "[]".
            if (state >= 0 && static_cast<unsigned long long>(state) < labels.size()) {
                out << " (" << labels[static_cast<std::size_t>(state)] << ")";
            }
            out << ": " << value;
        }
    }
    return out.str();
}

template <typename Sequence>
std::string DataView(const Sequence& states, int k, bool writeAll, int limit) {
    const std::vector<std::string> labels = LabelsWithExtra(k);
    std::vector<std::string> list;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const int code = states[i];
        // The table includes "[]", so with k = 2 code 16 passes and 17 is refused.
        if (code < 0 || static_cast<std::size_t>(code) >= labels.size()) {
            ThrowBadCode(code, labels.size() - 1, "State");
        }
        // The list doubles when full, so its capacity is a power of two.
        if (list.size() == list.capacity()) {
            // Growing by hand keeps the capacity passed to ToString independent of the library's
            // growth policy: five states give 1, 2, 4, then 8.
            list.reserve(list.empty() ? 1 : 2 * list.capacity());
        }
        list.push_back(labels[static_cast<std::size_t>(code)]);
    }
    const VecView<const std::string> view(list.empty() ? nullptr : list.data(), list.size(), 1);
    return skua::data_wrappers::ToString(view, writeAll, limit, static_cast<std::int32_t>(list.capacity()));
}

}  // namespace

void KmerLabels(std::vector<std::string>& labels, std::map<std::string, int>& index, int k) {
    if (k > kMaxLabelLength) {
        throw std::runtime_error("Unsupported k-mer length for labels: " + std::to_string(k) + ".");
    }
    const int n = k > 0 ? 1 << (2 * k) : 0;
    labels.resize(static_cast<std::size_t>(n));
    index.clear();
    static constexpr char kBases[] = "ACGT";
    for (int j = 0; j < n; ++j) {
        std::string label(static_cast<std::size_t>(k), 'A');
        for (int i = 0; i < k; ++i) {
            // Each base takes two bits, the first base the highest pair. With k = 2, code 6 is
            // binary 01 10, which reads "CG".
            label[static_cast<std::size_t>(i)] = kBases[(j >> (2 * (k - 1 - i))) & 3];
        }
        labels[static_cast<std::size_t>(j)] = label;
        index[label] = j;
    }
}

// Shifting drops e bases from the end, and the mask then drops the rest from the start. "ACGTA" is
// code 108; cut to two bases with startSide set, e is 1 and 108 >> 2 = 27, masked with 15, gives
// 11, "GT". Without startSide, e is 2 and the result is 6, "CG".
int CentralKmer(int code, int k, int c, bool startSide) {
    const int d = k - c;
    if (d <= 0) {
        return code;
    }
    if (c <= 0) {
        return 0;
    }
    int e = d / 2;
    if (d % 2 == 1 && !startSide) {
        ++e;
    }
    // Shifting a 64-bit value by 64 or more is undefined, so large shifts are replaced by what
    // they would converge to: the sign of the code.
    const std::int64_t shifted =
        2 * e < 63 ? static_cast<std::int64_t>(code) >> (2 * e) : (code < 0 ? -1 : 0);
    const std::int64_t mask = 2 * c < 63 ? (std::int64_t{1} << (2 * c)) - 1 : -1;
    return static_cast<int>(shifted & mask);
}

std::string dumpIndexPath(const std::vector<std::pair<std::int32_t, std::int32_t>>& path,
                          const VecView<const int>& states1, const VecView<const int>& states2, int ks,
                          int kl, const int* score, const StatePairScorer* scorer) {
    return IndexPath(path, states1, states2, ks, kl, score, scorer);
}

std::string dumpIndexPath(const std::vector<std::pair<std::int32_t, std::int32_t>>& path,
                          const std::vector<int>& states1, const std::vector<int>& states2, int ks, int kl,
                          const int* score, const StatePairScorer* scorer) {
    return IndexPath(path, states1, states2, ks, kl, score, scorer);
}

std::string dumpEventStates(const MatView<const float>& values, int k) {
    return EventStates<float>(values, k);
}

std::string dumpEventStates(const MatView<const double>& values, int k) {
    return EventStates<double>(values, k);
}

std::string dumpEventStates(const StateBandView<const float>& values, int k) {
    return EventStates<float>(values, k);
}

std::string dumpEventStates(const StateBandView<const double>& values, int k) {
    return EventStates<double>(values, k);
}

std::string dumpDataView(const VecView<const int>& states, int k, bool writeAll, int limit) {
    return DataView(states, k, writeAll, limit);
}

std::string dumpDataView(const std::vector<int>& states, int k, bool writeAll, int limit) {
    return DataView(states, k, writeAll, limit);
}

std::string dumpPathSequence(const std::vector<int>& states, int k) {
    const std::vector<std::string> labels = LabelsWithExtra(k);
    // For even k this is the later of the two central letters: index 2 for k = 4.
    const std::size_t middle = static_cast<std::size_t>(std::max(k, 0) / 2);
    const std::size_t kmers = labels.size() - 1;
    std::string out;
    int previous = -1;
    int written = 0;
    for (int code : states) {
        // Only a change of code writes a letter, so a state held over several events counts once.
        // With k = 3, codes 1, 1, 6 (AAC, AAC, ACG) give "AC".
        if (code != previous) {
            // Tested against the k-mer count alone, since "[]" has no base to take a letter from.
            // With k <= 0 that count is 0, so no code gets as far as the lookup.
            if (code < 0 || static_cast<std::size_t>(code) >= kmers) {
                ThrowBadCode(code, kmers, "State");
            }
            out += labels[static_cast<std::size_t>(code)][middle];
            ++written;
        }
        previous = code;
        if (written == 100) {
            out += "...";
            break;
        }
    }
    return out;
}

}  // namespace BasecallCore
