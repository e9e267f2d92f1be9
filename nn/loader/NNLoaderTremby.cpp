// Loading of the layer-tree encoding: the model's input settings and the
// dense, convolution and output layers.

#include <algorithm>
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

// An absent bias array leaves no storage, which the view refuses; a present
// one must hold exactly size values.
VecView<float> BiasView(NNLoader::FloatVector& b, int size, const char* key) {
    // The null view still reports size elements, so code that receives it must test the pointer
    // and not the length. Loaders that need real storage call ZerosUnlessGiven instead.
    if (b.empty()) {
        return VecView<float>(nullptr, static_cast<std::uint64_t>(size), 1);
    }
    CheckCount(b, size, key);
    return VecView<float>(b.data(), static_cast<std::uint64_t>(size), 1);
}

// The stored matrix has one row of n_in values per output; the view is its
// transpose (one row per input value) without a copy.
MatView<float> TransposedView(NNLoader::FloatVector& W, std::int64_t inputs, int size) {
    // With 3 inputs and size 2, W holds outputs 0 and 1 as values 0 to 2 and 3 to 5; view element
    // (2, 1) is value 2 + 1 * 3 = 5. W must outlive the view and must not be resized.
    return MatView<float>(W.data(), static_cast<std::uint64_t>(inputs), static_cast<std::uint64_t>(size), 1,
                          inputs);
}

}  // namespace

// Sets the network's input and decode settings first and then adds the layers one by one, so an
// exception midway leaves the network partly filled.
void NNLoader::LoadTrembyInto(NNCaller& network) const {
    if (!IsTrembyModel()) {
        throw std::runtime_error("Attempting to load caller with invalid Tremby file.");
    }
    QLOG_VERBOSE << "starting to load Tremby-encoded neural net";
    if (GetStringOr(document, "type") != "serial") {
        throw std::runtime_error("Tremby model root type must be 'serial'.");
    }
    network.featureFunction = FeatureFunction::Studentise;
    network.decodeType = GetDecodeType();

    QLOG_VERBOSE << "Looking for meta section";
    if (const Value* meta = FindMember(document, "meta")) {
        // An unknown name stops the load. A known one is set here, but the type of the first layer
        // makes the final choice further down.
        if (HasMember(*meta, "feature_function")) {
            const std::string feature = GetString(*meta, "feature_function");
            if (feature == "raw") {
                network.featureFunction = FeatureFunction::Raw;
            } else if (feature == "studentise") {
                network.featureFunction = FeatureFunction::Studentise;
            } else {
                throw std::runtime_error("Unrecognised feature function: " + feature);
            }
        }
    }

    QLOG_VERBOSE << "Accessing sublayer array";
    const auto list = layerList();
    // Must come before the test of the first layer, since front() of an empty list is undefined.
    if (list.empty()) {
        throw std::runtime_error("No neural network layers found.");
    }
    // The first layer decides the input kind.
    if (GetStringOr(*list.front(), "type") == "convolution") {
        network.featureFunction = FeatureFunction::Raw;
        network.eventWindow = {0};
    } else {
        network.featureFunction = FeatureFunction::Studentise;
        network.eventWindow = {-1, 0, 1};
    }
    // The offsets -1, 0, 1 give one event before and one after; the single offset 0 adds nothing
    // to either side. Because of max, values already in the network are only ever raised.
    for (const std::int32_t offset : network.eventWindow) {
        network.windowBefore = std::max(network.windowBefore, -offset);
        network.windowAfter = std::max(network.windowAfter, offset);
    }

    // List order is the order in which layers join the network. The softmax and two-state loaders
    // also set outputSize and stateCount, so with several of them the last one counts.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Value& layer = *list[i];
        const std::string type = GetStringOr(layer, "type");
        InLayer(DescribeLayer(i, type), [&] {
            if (type == "parallel") {
                LoadBidirectionalLayer(layer, network);
            } else if (type == "feed-forward") {
                LoadFeedforwardLayer(layer, network);
            } else if (type == "softmax") {
                LoadSoftmaxLayer(layer, network);
            } else if (type == "GlobalNormTwoState" || type == "GlobalNormTwoStateCatMod") {
                LoadGlobalNormTwoStateLayer(layer, network);
            } else if (type == "convolution") {
                LoadConvolutionLayer(layer, network);
            } else if (type == "LSTM") {
                LoadLSTMLayer(layer, network);
            } else if (type == "GRU") {
                LoadGRULayer(layer, network);
            } else {
                throw std::runtime_error("Layer type '" + type + "' has no loading implemented.");
            }
        });
    }
}

// Both vectors are cleared first because the arrays are appended. No counts are checked here; each
// caller does that, as the expected number depends on the layer's shape.
void NNLoader::readWeights(const Value& params, FloatVector& W, FloatVector& b) const {
    W.clear();
    b.clear();
    AppendArray<double>(params, "W", W);
    AppendArray<double>(params, "b", b);
}

void NNLoader::LoadConvolutionLayer(const Value& layer, NNCaller& network) const {
    QLOG_VERBOSE << "Start reading convolution layer";
    const int size = GetPositiveInt(layer, "size");
    const int insize = GetPositiveInt(layer, "insize");
    const int winlen = GetPositiveInt(layer, "winlen");
    const int stride = GetPositiveInt(layer, "stride");
    const auto [padLeft, padRight] = GetConvolutionPadding(layer, winlen);
    // Number of input values in one window. The product is formed in 64 bits so that the test
    // below sees its true value: insize 100000 and winlen 30000 give 3000000000, which is refused,
    // where a 32-bit product would have overflowed.
    const std::int64_t inputs = static_cast<std::int64_t>(insize) * winlen;
    if (inputs > std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error("Members 'insize' and 'winlen' multiply to more than " +
                                 std::to_string(std::numeric_limits<std::int32_t>::max()) + ".");
    }
    const Value& params = GetObject(layer, "params");
    FloatVector W;
    FloatVector b;
    readWeights(params, W, b);

    QLOG_VERBOSE << "Creating a new convolution layer:"
                 << "\n"
                 << "elemSize:   " << insize << "\n"
                 << "windowSize: " << winlen << "\n"
                 << "outSize:    " << size << "\n"
                 << "stride:     " << stride << "\n"
                 << "padLeft:    " << padLeft << "\n"
                 << "padRight:   " << padRight << "\n"
                 << "W:          " << DeferredVector(W, 100) << "\n"
                 << "b:          " << DeferredVector(b, 100);

    // The temporary string lives until the end of this statement, so the pointer from c_str() is
    // valid during the call but must not be kept.
    const Activation activation = ActivationFromName(GetString(layer, "activation").c_str());
    // The count is checked before the view is made, because the view takes its shape from inputs
    // and size and not from the length of W.
    CheckCount(W, inputs * size, "W");
    const MatView<float> Wview = TransposedView(W, inputs, size);
    const VecView<float> bview = BiasView(b, size, "b");
    network.AddConvolutionLayer(activation, insize, winlen, size, stride, padLeft, padRight, Wview, bview);
}

// Same steps as LoadConvolutionLayer without window, stride and padding: one row of insize weights
// per output, and a missing bias is passed on as a null view.
void NNLoader::LoadFeedforwardLayer(const Value& layer, NNCaller& network) const {
    QLOG_VERBOSE << "Start reading feed-forward layer";
    const int size = GetPositiveInt(layer, "size");
    const int insize = GetPositiveInt(layer, "insize");
    const Value& params = GetObject(layer, "params");
    FloatVector W;
    FloatVector b;
    readWeights(params, W, b);

    QLOG_VERBOSE << "Creating a new feed-forward layer:"
                 << "\n"
                 << "inSize:  " << insize << "\n"
                 << "outSize: " << size << "\n"
                 << "W:       " << DeferredVector(W, 100) << "\n"
                 << "b:       " << DeferredVector(b, 100);

    const Activation activation = ActivationFromName(GetString(layer, "activation").c_str());
    // One factor is widened before multiplying, so the product is formed in 64 bits.
    CheckCount(W, static_cast<std::int64_t>(insize) * size, "W");
    const MatView<float> Wview = TransposedView(W, insize, size);
    const VecView<float> bview = BiasView(b, size, "b");
    network.AddFeedforwardLayer(activation, insize, size, Wview, bview);
}

// Unlike the dense and convolution loaders, this one changes the weights before passing them on:
// it moves the first class to the end and applies the temperature factors.
void NNLoader::LoadSoftmaxLayer(const Value& layer, NNCaller& network) const {
    QLOG_VERBOSE << "Start reading softmax layer";
    const int size = GetPositiveInt(layer, "size");
    const int insize = GetPositiveInt(layer, "insize");
    const Value& params = GetObject(layer, "params");
    FloatVector W;
    FloatVector b;
    readWeights(params, W, b);
    // Both counts have to be settled before the rotation: W.size() / size is then exactly insize,
    // and b has a first element to move even if the file gave no bias.
    CheckCount(W, static_cast<std::int64_t>(insize) * size, "W");
    ZerosUnlessGiven(b, size, "b");

    // The model's first class (the stay or bucket class) becomes the last
    // output column, where the decoders expect it.
    std::rotate(b.begin(), b.begin() + 1, b.end());
    // W moves by one whole output row and b by one value, which keeps them matched. With size 3
    // and insize 2, the rows A A B B C C become B B C C A A, and biases a b c become b c a.
    std::rotate(W.begin(), W.begin() + static_cast<std::ptrdiff_t>(W.size() / size), W.end());

    QLOG_VERBOSE << "Creating a new softmax layer:"
                 << "\n"
                 << "inSize:  " << insize << "\n"
                 << "outSize: " << size << "\n"
                 << "W:       " << DeferredVector(W, 100) << "\n"
                 << "b:       " << DeferredVector(b, 100);

    const MatView<float> Wview = TransposedView(W, insize, size);
    const VecView<float> bview(b.data(), static_cast<std::uint64_t>(size), 1);
    // Scaling happens in place, so the views made above see the new values. Nothing may resize W
    // or b from here until AddSoftmaxLayer has returned.
    for (float& w : W) {
        w *= inv_temp_weight;
    }
    // The bias has its own factor. When both are 2, an input sum of 0.5 * x + 1 becomes x + 2;
    // with unequal factors the balance between weights and bias shifts.
    for (float& x : b) {
        x *= inv_temp_bias;
    }
    network.AddSoftmaxLayer(insize, size, Wview, bview);
    network.outputSize = size;
    // The last column is not a k-mer state and is left out: size 1025 gives 1024 states, which is
    // 4^5.
    network.stateCount = size - 1;
}

// Serves two layer types. The class order stays as stored and nothing is scaled here; the weight
// factor goes to the network as an argument instead.
void NNLoader::LoadGlobalNormTwoStateLayer(const Value& layer, NNCaller& network) const {
    const std::string type = GetString(layer, "type");
    QLOG_VERBOSE << "Start reading " << type << " layer";
    const int size = GetPositiveInt(layer, "size");
    const int insize = GetPositiveInt(layer, "insize");
    const Value& params = GetObject(layer, "params");
    FloatVector W;
    FloatVector b;
    readWeights(params, W, b);
    CheckCount(W, static_cast<std::int64_t>(insize) * size, "W");
    ZerosUnlessGiven(b, size, "b");

    QLOG_VERBOSE << "Creating a new " << type << " layer:"
                 << "\n"
                 << "inSize:  " << insize << "\n"
                 << "outSize: " << size << "\n"
                 << "W:       " << DeferredVector(W, 100) << "\n"
                 << "b:       " << DeferredVector(b, 100);

    const MatView<float> Wview = TransposedView(W, insize, size);
    const VecView<float> bview(b.data(), static_cast<std::uint64_t>(size), 1);

    if (type == "GlobalNormTwoStateCatMod") {
        // The layer takes modColumns from the network when it is added.
        std::vector<std::int32_t> counts;
        AppendArray<std::int32_t>(layer, "can_nmods", counts);
        // Summed in 64 bits so that counts which together exceed the 32-bit range are noticed. The
        // margin of 64 leaves room for nmods + 1 and, with up to 64 counts, for counts.size() +
        // nmods.
        std::int64_t nmods = 0;
        for (const std::int32_t count : counts) {
            nmods += count;
        }
        if (nmods < 0 || nmods > std::numeric_limits<std::int32_t>::max() - 64) {
            throw std::runtime_error("Member 'can_nmods' holds an unusable count.");
        }
        network.canNmods = counts;
        network.nmods = static_cast<std::int32_t>(nmods);
        // Counts 1, 1, 0, 0 give nmods 2, alphabetSize 4 + 2 = 6 and modColumns 3. If the sum is
        // zero both sizes are 0, so the decoder treats every column as a transition.
        if (network.nmods != 0) {
            network.alphabetSize = static_cast<std::int32_t>(counts.size()) + network.nmods;
            network.modColumns = network.nmods + 1;
        } else {
            network.alphabetSize = 0;
            network.modColumns = 0;
        }
    }
    network.AddGlobalNormTwoStateLayer(insize, size, Wview, bview, inv_temp_weight);
    network.outputSize = size;
    // Fixed at the four bases whatever the layer's size; the runner's check accepts it as 4^1.
    network.stateCount = 4;
}

}  // namespace BasecallCore
