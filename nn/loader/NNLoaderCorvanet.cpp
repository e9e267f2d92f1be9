// Loading of the older flat encoding: a "layers" list of records in network
// order, the weights of each layer under its name in "weights", and the
// input settings in "meta".

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/VerbosePrinters.h"
#include "common/logger/Log.h"
#include "nn/layers/Activation.h"
#include "nn/loader/LoaderSupport.h"
#include "nn/loader/NNLoader.h"

namespace BasecallCore {

using namespace loader_detail;
using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

// Event window offsets beyond this add nothing but padding rows, and the
// bound keeps the window extents far from overflow.
constexpr std::int32_t kMaxWindowOffset = 1024;

// The sizes are compared first because std::equal takes its length from `a` alone and would read
// past a shorter `other`. The casts are needed because std::toupper is undefined for negative char
// values.
bool EqualsIgnoringCase(const std::string& a, const char* b) {
    const std::string other(b);
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// Records of these types build no layer. The check and the loader both use this test, so they
// agree on which records count as layers.
bool IsSkipped(const std::string& type) { return type == "input" || type == "multiclass_classification"; }

// The input width of a layer whose "input" array holds `blocks` blocks of
// `units` columns each: the array must be a whole, non-empty multiple.
int InputWidth(const NNLoader::FloatVector& input, std::int64_t blocks, std::int64_t units) {
    // Multiplied in 64 bits, since `units` comes from the file. Callers pass positive values, so
    // the remainder below never divides by zero.
    const std::int64_t per_input = blocks * units;
    const std::int64_t n_in = static_cast<std::int64_t>(input.size());
    // An empty array must be refused by its own test, as 0 is a multiple of everything. The upper
    // limit keeps the cast to int exact. With 4 blocks of 96 units, 4608 values give a width of
    // 12, while 4600 values throw.
    if (n_in == 0 || n_in % per_input != 0 || n_in / per_input > std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error("Array 'input' holds " + std::to_string(n_in) +
                                 " values, which is no positive multiple of " + std::to_string(per_input) +
                                 ".");
    }
    return static_cast<int>(n_in / per_input);
}

// A missing bias becomes a view with a null pointer but the full length. A bias that is present
// must fit the layer's size, so a partial one is not mistaken for a missing one.
VecView<float> BiasView(NNLoader::FloatVector& bias, int size) {
    if (bias.empty()) {
        return VecView<float>(nullptr, static_cast<std::uint64_t>(size), 1);
    }
    CheckCount(bias, size, "bias");
    return VecView<float>(bias.data(), static_cast<std::uint64_t>(size), 1);
}

// The size of a bidirectional record counts the units of both directions together, so 128 means 64
// forward and 64 backward. An odd size could not be split evenly.
int HalfSize(int size) {
    if (size < 2 || size % 2 != 0) {
        throw std::runtime_error(
            "Member 'size' of a bidirectional layer must be even and at least 2, but is " +
            std::to_string(size) + ".");
    }
    return size / 2;
}

}  // namespace

// The layer list must be readable and end in the softmax output layer.
void NNLoader::checkCorvanetLayers() const {
    // The result is dereferenced untested, so this may be called only once the root is known to
    // have a "layers" member.
    const Value& layers = *FindMember(document, "layers");
    if (!layers.IsArray()) {
        ThrowMemberType("layers", "an array");
    }
    if (!HasMember(document, "weights") || !FindMember(document, "weights")->IsObject()) {
        ThrowMemberType("weights", "an object");
    }
    // Index of the last record that builds a layer, with -1 for none, hence the signed type.
    std::int64_t lastBuilt = -1;
    for (rapidjson::SizeType i = 0; i < layers.Size(); ++i) {
        if (!layers[i].IsObject()) {
            throw LayerError("A layer record must be an object.", DescribeLayer(i, ""));
        }
        std::string type;
        // The type is still unknown here, so the description passes an empty one. The lambda hands
        // the result out through the captured `type`.
        InLayer(DescribeLayer(i, ""), [&] { type = GetString(layers[i], "type"); });
        if (!IsSkipped(type)) {
            lastBuilt = i;
        }
    }
    if (lastBuilt < 0) {
        throw std::runtime_error("Error loading RNN model. No layers found.");
    }
    // The last array element need not be the output layer, because skipped records may follow it.
    // For input, gru, softmax, multiclass_classification the record tested is number 2, the
    // softmax.
    const std::string last = GetString(layers[static_cast<rapidjson::SizeType>(lastBuilt)], "type");
    if (last != "softmax") {
        throw LayerError("Layer type '" + last + "' must be last layer.",
                         DescribeLayer(static_cast<std::size_t>(lastBuilt), last));
    }
}

void NNLoader::LoadCorvanetInto(NNCaller& network) const {
    if (!IsCorvanetModel()) {
        throw std::runtime_error("Attempting to load caller with invalid Corvanet file.");
    }
    QLOG_VERBOSE << "starting to load Corvanet-encoded neural net";
    const Value& weights = GetObject(document, "weights");
    const Value& layers = *FindMember(document, "layers");
    if (!layers.IsArray()) {
        ThrowMemberType("layers", "an array");
    }

    // Without "meta" the feature function, event window and decode type stay as the network
    // already had them.
    if (const Value* meta = FindMember(document, "meta")) {
        // An explicit feature function takes precedence over the trainer name, and an unknown one
        // throws. The trainer is consulted only when the feature function is absent, and any
        // trainer other than this one gives None.
        if (HasMember(*meta, "feature_function")) {
            const std::string feature = GetString(*meta, "feature_function");
            if (EqualsIgnoringCase(feature, "raw")) {
                network.featureFunction = FeatureFunction::Raw;
            } else if (EqualsIgnoringCase(feature, "studentise")) {
                network.featureFunction = FeatureFunction::Studentise;
            } else {
                throw std::runtime_error("Unrecognised feature function: " + feature);
            }
        } else if (HasMember(*meta, "trainer") && EqualsIgnoringCase(GetString(*meta, "trainer"), "Tremby")) {
            network.featureFunction = FeatureFunction::Studentise;
        } else {
            network.featureFunction = FeatureFunction::None;
        }
        if (HasMember(*meta, "window")) {
            std::vector<std::int32_t> window;
            AppendArray<std::int32_t>(*meta, "window", window);
            // The offsets are checked before the network receives them. The bound also makes the
            // negation of an offset below safe from overflow, which the smallest 32-bit integer
            // would cause.
            for (const std::int32_t offset : window) {
                if (offset < -kMaxWindowOffset || offset > kMaxWindowOffset) {
                    throw std::runtime_error("Member 'window' holds the offset " + std::to_string(offset) +
                                             ", beyond " + std::to_string(kMaxWindowOffset) + " events.");
                }
            }
            network.eventWindow = window;
        }
        network.decodeType = GetDecodeType();
    }
    // Turns the offsets into the reach on either side of the current event. A window of [-3, 0, 2]
    // raises windowBefore to at least 3 and windowAfter to at least 2; neither value is ever
    // lowered.
    for (const std::int32_t offset : network.eventWindow) {
        network.windowBefore = std::max(network.windowBefore, -offset);
        network.windowAfter = std::max(network.windowAfter, offset);
    }

    int built = 0;
    for (rapidjson::SizeType i = 0; i < layers.Size(); ++i) {
        const Value& layer = layers[i];
        const std::string type = GetString(layer, "type");
        if (IsSkipped(type)) {
            continue;
        }
        InLayer(DescribeLayer(i, type), [&] {
            const std::string name = GetString(layer, "name");
            const int size = GetPositiveInt(layer, "size");
            // These arrays live only until the lambda ends, and the views handed to the network
            // below point into them.
            FloatVector input;
            FloatVector bias;
            FloatVector internal;
            // A layer without an entry in "weights" is not refused here. Its arrays stay empty,
            // and the size checks of the branches below then reject it.
            if (const Value* w = FindMember(weights, name.c_str())) {
                if (!w->IsObject()) {
                    throw std::runtime_error("The weights of layer '" + name + "' must be an object.");
                }
                // The returned shapes are dropped: the branches rely on the total count and the
                // order of the values, so the nesting used in the file does not matter to them.
                AppendArray<double>(*w, "input", input);
                AppendArray<double>(*w, "bias", bias);
                AppendArray<double>(*w, "internal", internal);
            }

            // The logged insize is the number of input values per unit. A gru with 10 inputs
            // therefore shows 30, as its three gates are counted together. The division is sound
            // because `size` is at least 1.
            QLOG_VERBOSE << "Creating a new model layer:"
                         << "\n"
                         << "type:     " << type << "\n"
                         << "name:     " << name << "\n"
                         << "insize:   " << input.size() / static_cast<std::size_t>(size) << "\n"
                         << "size:     " << size << "\n"
                         << "input:    " << DeferredVector(input, 10) << "\n"
                         << "bias:     " << DeferredVector(bias, 10) << "\n"
                         << "internal: " << DeferredVector(internal, 10);

            // The prefix has 12 characters and something must follow it: "feedforward_tanh" yields
            // "tanh", while a bare "feedforward_" ends up as an unsupported type.
            const bool feedforward = type.size() > 12 && type.compare(0, 12, "feedforward_") == 0;
            if (type == "softmax" || feedforward) {
                // Resolve the activation first, as the lookup of the name
                // decides whether the layer is usable at all.
                Activation activation = Activation::identity;
                if (feedforward) {
                    activation = ActivationFromName(type.substr(12).c_str());
                }
                const int c = InputWidth(input, 1, size);
                const MatView<float> W(input.data(), static_cast<std::uint64_t>(c),
                                       static_cast<std::uint64_t>(size), 1, c);
                const VecView<float> b = BiasView(bias, size);
                if (feedforward) {
                    network.AddFeedforwardLayer(activation, c, size, W, b);
                } else {
                    // The scaling happens in place, and W and b look at the same memory, so they
                    // see the new values although they were made earlier. It has to come before
                    // the layer is added. Only the softmax layer is scaled, weights and bias each
                    // by their own factor.
                    for (float& x : input) {
                        x *= inv_temp_weight;
                    }
                    for (float& x : bias) {
                        x *= inv_temp_bias;
                    }
                    network.AddSoftmaxLayer(c, size, W, b);
                }
            } else if (type == "lstm" || type == "rlstm") {
                const int d = size;
                const int c = InputWidth(input, 4, d);
                const std::int64_t dd = static_cast<std::int64_t>(d) * d;
                // "internal" holds four d x d recurrent matrices followed by three peephole
                // vectors of d values. For d = 2 that is 16 + 6 = 22 values. The exact count
                // matters because the peephole offsets below are used without another check.
                CheckCount(internal, 4 * dd + 3 * static_cast<std::int64_t>(d), "internal");
                // Unlike the softmax and feedforward layers, a recurrent layer cannot leave out
                // its bias.
                CheckCount(bias, 4 * static_cast<std::int64_t>(d), "bias");
                LstmParams params{};
                // The file stores the gates in the order 3, 1, 0, 2 of `params`. Changing this
                // list would load weights into the wrong gates without an error, as all blocks
                // have the same size.
                MakeGateViews(input, internal, bias, c, d, {&params[3], &params[1], &params[0], &params[2]});
                auto peephole = [&](std::int64_t offset) {
                    return VecView<float>(internal.data() + offset, static_cast<std::uint64_t>(d), 1);
                };
                // Peepholes follow the gate order of the matrices, but params[3] has none and
                // keeps its empty view. For d = 2 they start at 16, 18 and 20.
                params[1].p = peephole(4 * dd);
                params[0].p = peephole(4 * dd + d);
                params[2].p = peephole(4 * dd + 2 * d);
                network.AddLSTMLayer(c, d, params, type == "rlstm");
            } else if (type == "blstm") {
                const int d = HalfSize(size);
                // The full size is passed, not d, because each of the four blocks covers both
                // directions. With size 4 and 48 input values the width is 48 / 16 = 3.
                const int c = InputWidth(input, 4, size);
                const std::int64_t dd = static_cast<std::int64_t>(d) * d;
                CheckCount(internal, 8 * dd + 6 * static_cast<std::int64_t>(d), "internal");
                CheckCount(bias, 8 * static_cast<std::int64_t>(d), "bias");
                LstmParams fwd{};
                LstmParams bwd{};
                // The two directions alternate within each gate, so the eight blocks of d units
                // are taken in forward and backward pairs. The gate order is that of the lstm
                // branch.
                MakeGateViews(input, internal, bias, c, d,
                              {&fwd[3], &bwd[3], &fwd[1], &bwd[1], &fwd[0], &bwd[0], &fwd[2], &bwd[2]});
                // The same pairing applies to the six peepholes, which start after the eight
                // matrices. For d = 2 they begin at 32, 34 and so on up to 42, and end at the 44
                // values checked above.
                GateParams* peepholes[] = {&fwd[1], &bwd[1], &fwd[0], &bwd[0], &fwd[2], &bwd[2]};
                for (std::int64_t k = 0; k < 6; ++k) {
                    peepholes[k]->p =
                        VecView<float>(internal.data() + 8 * dd + k * d, static_cast<std::uint64_t>(d), 1);
                }
                network.AddBLSTMLayer(c, d, fwd, bwd);
            } else if (type == "gru" || type == "rgru") {
                const int d = size;
                const int c = InputWidth(input, 3, d);
                // A gru has no peepholes, so "internal" is exactly its three d x d matrices.
                CheckCount(internal, 3 * static_cast<std::int64_t>(d) * d, "internal");
                CheckCount(bias, 3 * static_cast<std::int64_t>(d), "bias");
                GruParams params{};
                MakeGateViews(input, internal, bias, c, d, {&params[0], &params[1], &params[2]});
                network.AddGRULayer(c, d, params, type == "rgru", false, false);
            } else if (type == "bgru") {
                const int d = HalfSize(size);
                const int c = InputWidth(input, 3, size);
                CheckCount(internal, 6 * static_cast<std::int64_t>(d) * d, "internal");
                CheckCount(bias, 6 * static_cast<std::int64_t>(d), "bias");
                GruParams fwd{};
                GruParams bwd{};
                // Here the three forward gates come first and the three backward gates after them,
                // unlike the alternating order of the blstm branch.
                MakeGateViews(input, internal, bias, c, d,
                              {&fwd[0], &fwd[1], &fwd[2], &bwd[0], &bwd[1], &bwd[2]});
                network.AddBGRULayer(c, d, fwd, bwd, false, false);
            } else if (type == "convolution") {
                // The width is read from the record, as the array length would only reveal the
                // product of insize and winlen.
                const int insize = GetPositiveInt(layer, "insize");
                const int winlen = GetPositiveInt(layer, "winlen");
                const int stride = GetPositiveInt(layer, "stride");
                const auto [left, right] = GetConvolutionPadding(layer, winlen);
                const Activation activation = ActivationFromName(GetString(layer, "activation").c_str());
                // One column of W covers a whole window: insize 4 and winlen 5 give 20 weights per
                // output, so size 16 needs 320 values. The product is formed in 64 bits, so the
                // range test sees the true value.
                const std::int64_t inputs = static_cast<std::int64_t>(insize) * winlen;
                if (inputs > std::numeric_limits<std::int32_t>::max()) {
                    throw std::runtime_error("Members 'insize' and 'winlen' multiply to more than " +
                                             std::to_string(std::numeric_limits<std::int32_t>::max()) + ".");
                }
                CheckCount(input, inputs * size, "input");
                const MatView<float> W(input.data(), static_cast<std::uint64_t>(inputs),
                                       static_cast<std::uint64_t>(size), 1, inputs);
                const VecView<float> b = BiasView(bias, size);
                network.AddConvolutionLayer(activation, insize, winlen, size, stride, left, right, W, b);
            } else {
                // Thrown inside the lambda, so it passes through InLayer together with the layer's
                // description.
                throw std::runtime_error("Unsupported layer type: " + type);
            }
            ++built;
            // Every layer overwrites these two, so the last one built decides. With a final
            // softmax of size 1025, outputSize ends as 1025 and stateCount as 1024. Skipped
            // records return to the loop earlier and leave both alone.
            network.outputSize = size;
            network.stateCount = size - 1;
        });
    }
    // Reached with 0 when the list is empty or holds only skipped records.
    if (built == 0) {
        throw std::runtime_error("Error loading RNN model. No layers found.");
    }
}

}  // namespace BasecallCore
