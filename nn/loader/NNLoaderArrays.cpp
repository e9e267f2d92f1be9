// Reading nested JSON arrays into flat vectors, and the gate views of the
// flat encoding's recurrent layers.

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "common/VerbosePrinters.h"
#include "common/logger/Log.h"
#include "nn/loader/LoaderSupport.h"
#include "nn/loader/NNLoader.h"

namespace BasecallCore {

using namespace loader_detail;

namespace {

// Model arrays are matrices of at most three levels; anything this deep is
// malformed, and refusing it keeps the recursion bounded.
constexpr std::uint64_t kMaxArrayDepth = 32;

// Supplies the plural noun that the error texts of AppendLeaf use for ReadType. The last branch
// covers every remaining type, which among the instantiations below is double alone.
template <typename ReadType>
const char* LeafKind() {
    if constexpr (std::is_same_v<ReadType, const char*>) {
        return "strings";
    } else if constexpr (std::is_same_v<ReadType, std::int32_t>) {
        return "32-bit integers";
    } else {
        return "numbers";
    }
}

// ReadType selects at compile time both the type test and the conversion, so a leaf of the wrong
// kind throws before it reaches `out`. Leaves appended earlier stay in `out` when a later one
// throws.
template <typename ReadType, typename OutVecType>
void AppendLeaf(const Value& leaf, OutVecType& out, const char* key) {
    if constexpr (std::is_same_v<ReadType, const char*>) {
        if (!leaf.IsString()) {
            throw std::runtime_error(std::string("Array '") + key + "' must hold only " +
                                     LeafKind<ReadType>() + ".");
        }
        // Stores the pointer only. The characters belong to the JSON value, so the entries in
        // `out` hold as long as that value lives unchanged.
        out.push_back(leaf.GetString());
    } else if constexpr (std::is_same_v<ReadType, std::int32_t>) {
        // IsInt looks at how the number was parsed as well as its range, so 3000000000 is refused,
        // and so are 1.5 and 1.0.
        if (!leaf.IsInt()) {
            throw std::runtime_error(std::string("Array '") + key + "' must hold only " +
                                     LeafKind<ReadType>() + ".");
        }
        out.push_back(leaf.GetInt());
    } else {
        // Integers pass this test too: a weight written as 1 becomes 1.0f, so a file need not
        // write every weight with a decimal point.
        if (!leaf.IsNumber()) {
            throw std::runtime_error(std::string("Array '") + key + "' must hold only " +
                                     LeafKind<ReadType>() + ".");
        }
        const double value = leaf.GetDouble();
        // Converting a double beyond the float range is undefined; such a
        // weight is garbage anyway.
        if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
            std::ostringstream text;
            text << "Array '" << key << "' holds the value " << value
                 << ", which is outside the range of a float.";
            throw std::runtime_error(text.str());
        }
        out.push_back(static_cast<float>(value));
    }
}

}  // namespace

// `out` is appended to and never cleared, so the returned shape describes only the values added by
// this call. An absent member leaves `out` as it was, and callers detect it by the empty shape or
// by a count that does not fit.
template <typename ReadType, typename OutVecType>
NNLoader::Shape NNLoader::AppendArray(const Value& node, const char* key, OutVecType& out) const {
    QLOG_VERBOSE << "Extracting " << key << " from JSON object";
    const Value* member = FindMember(node, key);
    if (member == nullptr) {
        return {};
    }
    if (!member->IsArray()) {
        ThrowMemberType(key, "an array");
    }
    Shape shape;
    // The recursion starts at depth 0 with an empty shape, which the first array met on each level
    // then fills in.
    AppendArrayLevel<ReadType>(*member, shape, 0, out, key);
    QLOG_VERBOSE << "read array of size " << DeferredVector(shape, 100);
    return shape;
}

// Walks depth first. The first array on a level fixes that level's length and later arrays there
// must match it: [[1,2,3],[4,5,6]] gives the shape {2,3} and appends 1 to 6 in order.
template <typename ReadType, typename OutVecType>
void NNLoader::AppendArrayLevel(const Value& array, Shape& shape, std::uint64_t depth, OutVecType& out,
                                const char* key) const {
    // The outermost array has depth 0, so exactly 32 nested levels still pass and the 33rd throws.
    if (depth >= kMaxArrayDepth) {
        throw std::runtime_error(std::string("Array '") + key + "' is nested deeper than " +
                                 std::to_string(kMaxArrayDepth) + " levels.");
    }
    const std::uint64_t n = array.Size();
    // Each recursion goes down one level after its parent has recorded a length, so shape.size()
    // is never below depth. Equality therefore means that this is the first array on its level.
    if (shape.size() == depth) {
        // Grows like push_back (capacity 1, 2, 4, ...), which the texts show.
        shape.resize(depth + 1);
        shape[depth] = n;
    } else if (shape[depth] != n) {
        // For [[1,2],[3]] the shape is already {2,2} when the second row arrives, so the text
        // reports size 1 in dimension 2.
        throw std::runtime_error("Can only load structured array. Sizes should be " +
                                 skua::data_wrappers::ToString(shape, false, 100) +
                                 ", but size in dimension " + std::to_string(depth + 1) + " was " +
                                 std::to_string(n));
    }
    for (const Value& element : array.GetArray()) {
        if (element.IsArray()) {
            AppendArrayLevel<ReadType>(element, shape, depth + 1, out, key);
        } else {
            AppendLeaf<ReadType>(element, out, key);
        }
    }
}

// The template bodies are in this source file, so other files can link only against the
// instantiations listed here. A new combination of read type and vector needs its own line.
template NNLoader::Shape NNLoader::AppendArray<const char*, std::vector<const char*>>(
    const Value&, const char*, std::vector<const char*>&) const;
template NNLoader::Shape NNLoader::AppendArray<std::int32_t, std::vector<std::int32_t>>(
    const Value&, const char*, std::vector<std::int32_t>&) const;
template NNLoader::Shape NNLoader::AppendArray<double, NNLoader::FloatVector>(const Value&, const char*,
                                                                              NNLoader::FloatVector&) const;

// The views point straight into the three vectors and copy nothing. The vectors must outlive the
// views and must not be resized while these are in use. The order of `gates` tells which block of
// the file belongs to which gate.
void NNLoader::MakeGateViews(FloatVector& input, FloatVector& recurrent, FloatVector& biases, int insize,
                             int size, const std::vector<GateParams*>& gates) {
    using skua::data_wrappers::MatView;
    using skua::data_wrappers::VecView;
    const std::int64_t c = insize;
    const std::int64_t d = size;
    for (std::size_t i = 0; i < gates.size(); ++i) {
        GateParams& gate = *gates[i];
        if (c < 0 || d < 0) {
            throw std::runtime_error("Recurrent layer sizes must not be negative.");
        }
        // A zero size gives a zero column stride, which the view refuses.
        if (c == 0) {
            gate.iW = MatView<float>(input.data(), 0, static_cast<std::uint64_t>(d), 1, 0);
        }
        if (d == 0) {
            gate.sW = MatView<float>(recurrent.data(), 0, 0, 1, 0);
        }
        if (biases.empty()) {
            gate.b = VecView<float>(nullptr, static_cast<std::uint64_t>(d), 1);
        }
        // gates x c x d <= size, written without a product that could wrap.
        const std::uint64_t gate_count = i + 1;
        // The division rounds down, yet size / count >= c*d holds exactly when size >= count*c*d.
        // The need grows with i, so a short array may be noticed only at a later gate, after
        // earlier gates have received their views.
        if (input.size() / gate_count < static_cast<std::uint64_t>(c * d) ||
            recurrent.size() / gate_count < static_cast<std::uint64_t>(d * d) ||
            biases.size() / gate_count < static_cast<std::uint64_t>(d)) {
            throw std::runtime_error("The weight arrays are too short for " + std::to_string(gates.size()) +
                                     " gates of " + std::to_string(c) + " inputs and " + std::to_string(d) +
                                     " units.");
        }
        const std::int64_t k = static_cast<std::int64_t>(i);
        // Each unit's weights lie together, one column per unit with a stride of c. With c = 3 and
        // d = 2, gate 1 starts at input value 6, recurrent value 4 and bias value 2.
        gate.iW = MatView<float>(input.data() + k * c * d, static_cast<std::uint64_t>(c),
                                 static_cast<std::uint64_t>(d), 1, c);
        gate.sW = MatView<float>(recurrent.data() + k * d * d, static_cast<std::uint64_t>(d),
                                 static_cast<std::uint64_t>(d), 1, d);
        gate.b = VecView<float>(biases.data() + k * d, static_cast<std::uint64_t>(d), 1);
    }
}

}  // namespace BasecallCore
