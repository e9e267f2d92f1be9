// Loading the hand-written models of both encodings: the model queries, the
// description fields of the network and the sequence of layers it receives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "common/CapturedLog.h"
#include "nn/layers/Bidir.h"
#include "nn/layers/GlobalNormTwoState.h"
#include "nn/layers/Gru.h"
#include "nn/layers/WindowLayer.h"
#include "nn/loader/NNLoader.h"
#include "nn/runner/NNCallerCblas.h"
#include "tests/nn/loader/ModelTestSupport.h"

namespace BasecallCore::test {
namespace {

using ::testing::ElementsAre;

// Loads good models and checks what the loader tells about them and what it passes on to a network
// builder. Most tests hand LoadInto a RecordingCaller, which keeps the calls it receives as a list
// of layers with their weights, gates and settings, together with the description fields. Fixture
// files of both encodings cover whole models, and small models written inline then pin the order
// in which stored arrays reach the builder. One test uses the real NNCallerCblas instead, to see
// that the fixtures build a working chain of layers.
std::vector<std::string> Kinds(const RecordingCaller& n) {
    std::vector<std::string> kinds;
    for (const auto& l : n.layers) {
        kinds.push_back(l.kind);
    }
    return kinds;
}

TEST(ModelLoading, TrembyEventTransducerModel) {
    const NNLoader loader(ModelPath("tremby_event_transducer.json"), 1.0f, 1.0f);
    EXPECT_TRUE(loader.IsTrembyModel());
    EXPECT_FALSE(loader.IsCorvanetModel());
    EXPECT_EQ(loader.GetDecodeType(), DecodeType::Transducer);
    EXPECT_EQ(loader.GetEventStride(), 1u);
    // 65 outputs are 64 states and one more class; 64 is 4^3, hence a label of 3 bases.
    EXPECT_EQ(loader.GetLablLength(), 3u);
    EXPECT_FALSE(loader.IsRawModel());
    EXPECT_EQ(loader.GetOutputAlphabet(), "");

    RecordingCaller n;
    loader.LoadInto(n);
    EXPECT_EQ(n.featureFunction, FeatureFunction::Studentise);
    EXPECT_EQ(n.decodeType, DecodeType::Transducer);
    // The offsets are relative to the current event, so the window reaches one event back and one
    // ahead, which the next two fields repeat as positive counts.
    EXPECT_THAT(n.eventWindow, ElementsAre(-1, 0, 1));
    EXPECT_EQ(n.windowBefore, 1);
    EXPECT_EQ(n.windowAfter, 1);
    EXPECT_EQ(n.outputSize, 65);
    EXPECT_EQ(n.stateCount, 64);
    // An ASSERT, because the lines below index the layers and would read past the end if one were
    // missing.
    ASSERT_THAT(Kinds(n), ElementsAre("feedforward", "BLSTM", "GRU", "softmax"));
    EXPECT_EQ(n.layers[0].activation, static_cast<int>(Activation::tanh));
    // Three events in the window with four features each make 12 inputs.
    EXPECT_EQ(n.layers[0].insize, 12);
    EXPECT_EQ(n.layers[1].insize, 4);
    EXPECT_EQ(n.layers[1].size, 3);
    // Four gates for each direction, the forward ones first, so index 4 is the first gate of the
    // reverse LSTM.
    ASSERT_EQ(n.layers[1].gates.size(), 8u);
    // The reverse LSTM has "peep" false: zero peepholes.
    EXPECT_THAT(n.layers[1].gates[4].p, ElementsAre(0.0f, 0.0f, 0.0f));
    EXPECT_TRUE(n.layers[2].reverse);
    EXPECT_FALSE(n.layers[2].gruMod);
    // The softmax takes the 5 outputs of the reversed GRU, not twice as many, since only a
    // bidirectional layer doubles its width.
    EXPECT_EQ(n.layers[3].insize, 5);
    EXPECT_EQ(n.layers[3].size, 65);
}

TEST(ModelLoading, TrembyRawFlipflopModelWithModifiedBase) {
    // A weight temperature other than 1 shows up in the scale of the output layer further down.
    const NNLoader loader(ModelPath("tremby_raw_flipflop.json"), 2.0f, 1.0f);
    EXPECT_EQ(loader.GetDecodeType(), DecodeType::Flipflop);
    // The strides of both convolutions multiplied: the first has 2, so the second contributes 3.
    EXPECT_EQ(loader.GetEventStride(), 6u);
    EXPECT_EQ(loader.GetLablLength(), 1u);
    EXPECT_TRUE(loader.IsRawModel());
    EXPECT_EQ(loader.GetOutputAlphabet(), "ACGTm");
    EXPECT_EQ(loader.GetModifiedBaseLongNames(), "5mC");

    RecordingCaller n;
    loader.LoadInto(n);
    EXPECT_EQ(n.featureFunction, FeatureFunction::Raw);
    EXPECT_EQ(n.decodeType, DecodeType::Flipflop);
    EXPECT_THAT(n.eventWindow, ElementsAre(0));
    EXPECT_EQ(n.windowBefore, 0);
    EXPECT_EQ(n.windowAfter, 0);
    EXPECT_EQ(n.stride, 6);
    // The recorder lists one entry for each builder call, so a convolution counts once here
    // although the real network stores more layers for it.
    ASSERT_THAT(Kinds(n), ElementsAre("convolution", "convolution", "BGRU", "GRU", "GlobalNormTwoState"));
    const RecordedLayer& conv = n.layers[0];
    EXPECT_EQ(conv.activation, static_cast<int>(Activation::tanh));
    EXPECT_EQ(conv.winlen, 5);
    EXPECT_EQ(conv.stride, 2);
    EXPECT_EQ(conv.padLeft, 2);
    EXPECT_EQ(conv.padRight, 2);
    EXPECT_EQ(conv.W.size(), 5u);  // insize x winlen rows
    EXPECT_EQ(n.layers[1].activation, static_cast<int>(Activation::relu));
    EXPECT_EQ(n.layers[1].W.size(), 12u);
    EXPECT_TRUE(n.layers[2].gruMod);
    EXPECT_FALSE(n.layers[2].residual);
    EXPECT_TRUE(n.layers[3].residual);
    EXPECT_FALSE(n.layers[3].reverse);
    // "bias" false: zero biases.
    EXPECT_THAT(n.layers[3].gates[0].b, ::testing::Each(0.0f));
    const RecordedLayer& out = n.layers[4];
    EXPECT_FLOAT_EQ(out.scale, 0.5f);  // 1 / temp_weight
    // These columns stand beside the 40 flip-flop columns, which is why the output size below is
    // 42. The single modification also makes the alphabet 4 + 1 = 5 letters, while the state count
    // stays at the 4 bases.
    EXPECT_EQ(out.modColumns, 2);
    EXPECT_THAT(n.canNmods, ElementsAre(1, 0, 0, 0));
    EXPECT_EQ(n.nmods, 1);
    EXPECT_EQ(n.alphabetSize, 5);
    EXPECT_EQ(n.modColumns, 2);
    EXPECT_EQ(n.outputSize, 42);
    EXPECT_EQ(n.stateCount, 4);
}

TEST(ModelLoading, CorvanetEventModel) {
    const NNLoader loader(ModelPath("corvanet_event.json"), 1.0f, 1.0f);
    EXPECT_FALSE(loader.IsTrembyModel());
    EXPECT_TRUE(loader.IsCorvanetModel());
    EXPECT_EQ(loader.GetDecodeType(), DecodeType::Nontransducer);
    EXPECT_EQ(loader.GetEventStride(), 1u);
    EXPECT_EQ(loader.GetLablLength(), 3u);
    EXPECT_FALSE(loader.IsRawModel());

    RecordingCaller n;
    loader.LoadInto(n);
    EXPECT_EQ(n.featureFunction, FeatureFunction::Studentise);  // trainer "tremby"
    EXPECT_THAT(n.eventWindow, ElementsAre(-2, -1, 0, 1, 2));
    EXPECT_EQ(n.windowBefore, 2);
    EXPECT_EQ(n.windowAfter, 2);
    ASSERT_THAT(Kinds(n), ElementsAre("feedforward", "BLSTM", "GRU", "softmax"));
    // Five events of four features each: the wider window of this model gives 20 inputs, where the
    // layer-tree model has 12.
    EXPECT_EQ(n.layers[0].insize, 20);
    EXPECT_EQ(n.layers[1].insize, 4);
    EXPECT_EQ(n.layers[1].size, 3);
    // The bidirectional layer has 3 units in each direction, and the next layer receives both
    // halves, 2 * 3 = 6.
    EXPECT_EQ(n.layers[2].insize, 6);
    EXPECT_FALSE(n.layers[2].reverse);
    EXPECT_EQ(n.layers[3].insize, 3);
    EXPECT_EQ(n.outputSize, 65);
    EXPECT_EQ(n.stateCount, 64);
}

TEST(ModelLoading, CorvanetRawModel) {
    const NNLoader loader(ModelPath("corvanet_raw.json"), 1.0f, 1.0f);
    EXPECT_EQ(loader.GetDecodeType(), DecodeType::Nontransducer);
    EXPECT_EQ(loader.GetEventStride(), 2u);
    EXPECT_EQ(loader.GetLablLength(), 4u);
    EXPECT_TRUE(loader.IsRawModel());  // "RAW" in capitals

    RecordingCaller n;
    loader.LoadInto(n);
    EXPECT_EQ(n.featureFunction, FeatureFunction::Raw);
    EXPECT_THAT(n.eventWindow, ElementsAre(-1, 0, 1));  // no "window": the builder's own
    ASSERT_THAT(Kinds(n), ElementsAre("convolution", "LSTM", "BGRU", "softmax"));
    EXPECT_EQ(n.layers[0].activation, static_cast<int>(Activation::elu));
    EXPECT_TRUE(n.layers[1].reverse);
    EXPECT_EQ(n.layers[1].insize, 4);
    EXPECT_EQ(n.layers[2].insize, 2);
    EXPECT_EQ(n.layers[2].size, 2);
    // 4^4 + 1 outputs, which agrees with the label length of 4 reported above.
    EXPECT_EQ(n.outputSize, 257);
    EXPECT_EQ(n.stateCount, 256);
}

// The real builder accepts every fixture: widths chain, layers in order.
TEST(ModelLoading, FixturesBuildCblasNetworks) {
    struct Case {
        const char* file;
        std::size_t layers;
        int stride;
    };
    // The layer counts exceed those of the recorder by one for each convolution, because the real
    // builder puts a window layer in front of it. The raw flip-flop model has 5 recorded layers
    // and two convolutions, so 7; the flat raw model has 4 and one, so 5.
    for (const Case& c : {Case{"tremby_event_transducer.json", 4, 1}, Case{"tremby_raw_flipflop.json", 7, 6},
                          Case{"corvanet_event.json", 4, 1}, Case{"corvanet_raw.json", 5, 2}}) {
        SCOPED_TRACE(c.file);
        const NNLoader loader(ModelPath(c.file), 1.0f, 1.0f);
        NNCallerCblas n;
        loader.LoadInto(n);
        EXPECT_EQ(n.layers.size(), c.layers);
        EXPECT_EQ(n.stride, c.stride);
    }
    const NNLoader loader(ModelPath("tremby_raw_flipflop.json"), 1.0f, 1.0f);
    NNCallerCblas n;
    loader.LoadInto(n);
    EXPECT_NE(dynamic_cast<WindowLayer*>(n.layers[0].get()), nullptr);
    // The two convolutions fill positions 0 to 3, which puts the bidirectional GRU at 4, the
    // single GRU at 5 and the output at 6. The cast gives null for any other layer type, so the
    // pointer is asserted before use.
    const auto* bidir = dynamic_cast<Bidir<Gru>*>(n.layers[4].get());
    ASSERT_NE(bidir, nullptr);
    EXPECT_EQ(bidir->size, 6);
    const auto* out = dynamic_cast<GlobalNormTwoState*>(n.layers[6].get());
    ASSERT_NE(out, nullptr);
    // Only the 40 flip-flop columns are counted here, not the 2 modified-base columns.
    EXPECT_EQ(out->tanhColumns, 40);
}

// Loading must leave the loader as it was. If LoadInto reordered or scaled the stored arrays in
// place, the second network would get them changed twice and differ from the first.
TEST(ModelLoading, TwoLoadsGiveEqualNetworks) {
    const NNLoader loader(ModelPath("tremby_raw_flipflop.json"), 1.0f, 1.0f);
    RecordingCaller a;
    RecordingCaller b;
    loader.LoadInto(a);
    loader.LoadInto(b);
    ASSERT_EQ(a.layers.size(), b.layers.size());
    for (std::size_t i = 0; i < a.layers.size(); ++i) {
        EXPECT_EQ(a.layers[i].kind, b.layers[i].kind);
        EXPECT_EQ(a.layers[i].W, b.layers[i].W);
        EXPECT_EQ(a.layers[i].b, b.layers[i].b);
        ASSERT_EQ(a.layers[i].gates.size(), b.layers[i].gates.size());
        for (std::size_t g = 0; g < a.layers[i].gates.size(); ++g) {
            EXPECT_EQ(a.layers[i].gates[g].iW, b.layers[i].gates[g].iW);
            EXPECT_EQ(a.layers[i].gates[g].sW, b.layers[i].gates[g].sW);
        }
    }
    EXPECT_EQ(a.stride, b.stride);
    EXPECT_EQ(a.modColumns, b.modColumns);
}

// --- Layer records: how the stored arrays reach the builder. -------------

std::string Serial(const std::string& layers) {
    // Unlike Tree in the error tests, this adds no output record, so the caller must end the list
    // with one, usually through Output.
    return R"({"type": "serial", "sublayers": [)" + layers + "]}";
}

// A one-column softmax closing a network whose last layer has insize outputs.
std::string Output(int insize) {
    // Gives one row of zeros as wide as the layer before it: Output(3) has W = [[0,0,0]]. The
    // width must match, or the weights would not fit the layer.
    std::string zeros;
    for (int i = 0; i < insize; ++i) {
        zeros += i ? ",0" : "0";
    }
    // Begins with a comma so that it can be pasted straight after the last layer record.
    return R"(, {"type": "softmax", "insize": )" + std::to_string(insize) +
           R"(, "size": 1, "params": {"W": [[)" + zeros + "]]}}";
}

TEST(LayerRecords, SoftmaxMovesFirstClassLastAndAppliesTemperatures) {
    // size 5, insize 2; stored rows w0..w4 = (10o, 10o + 1), biases c0..c4 = o.
    const TempModel model(Serial(R"({"type": "softmax", "insize": 2, "size": 5, "params": {
        "W": [[0, 1], [10, 11], [20, 21], [30, 31], [40, 41]], "b": [0, 1, 2, 3, 4]}})"));
    // With both temperatures at 1 the stored numbers come through unchanged, so the first round
    // checks the order alone. The second uses different values, 2 and 4, so weights divided by the
    // bias temperature would be noticed.
    for (const auto& [tw, tb] : {std::pair{1.0f, 1.0f}, std::pair{2.0f, 4.0f}}) {
        const NNLoader loader(model.path(), tw, tb);
        RecordingCaller n;
        loader.LoadInto(n);
        const RecordedLayer& l = n.layers.at(0);
        ASSERT_EQ(l.W.size(), 2u);
        // Row 0 of the result holds the first weight of each class, so the matrix is also
        // transposed. The classes come in the order 1, 2, 3, 4, 0: with a weight temperature of 2
        // the row is 5, 10, 15, 20, 0.
        EXPECT_THAT(l.W[0], ElementsAre(10 / tw, 20 / tw, 30 / tw, 40 / tw, 0 / tw));
        EXPECT_THAT(l.W[1], ElementsAre(11 / tw, 21 / tw, 31 / tw, 41 / tw, 1 / tw));
        EXPECT_THAT(l.b, ElementsAre(1 / tb, 2 / tb, 3 / tb, 4 / tb, 0 / tb));
        EXPECT_EQ(n.outputSize, 5);
        // The class that moved to the end is not counted as a state: 5 outputs, 4 states.
        EXPECT_EQ(n.stateCount, 4);
    }
}

TEST(LayerRecords, MissingOrEmptyOutputBiasesAreZeros) {
    // Runs once without the member "b" and once with an empty array. Both must give one zero for
    // each output instead of a null view or a length error.
    for (const char* bias : {"", R"(, "b": [])"}) {
        const TempModel softmax(Serial(std::string(R"({"type": "softmax", "insize": 1, "size": 2,
            "params": {"W": [[1], [2]])") +
                                       bias + "}}"));
        RecordingCaller n;
        // The loader is a temporary that is gone after this statement, so the check below relies
        // on what n recorded, not on the loader's arrays.
        NNLoader(softmax.path(), 1.0f, 1.0f).LoadInto(n);
        EXPECT_THAT(n.layers.at(0).b, ElementsAre(0.0f, 0.0f));

        // A global-norm output has the 40 flip-flop columns.
        std::string weights = "[1]";
        // Adds rows 2 to 40, one weight each, since the layer is refused with any other number of
        // columns.
        for (int r = 1; r < 40; ++r) weights += ", [" + std::to_string(r + 1) + "]";
        const TempModel gnts(
            Serial(R"({"type": "GlobalNormTwoState", "insize": 1, "size": 40, "params": {"W": [)" + weights +
                   "]" + bias + "}}"));
        RecordingCaller m;
        NNLoader(gnts.path(), 1.0f, 1.0f).LoadInto(m);
        EXPECT_EQ(m.layers.at(0).b, std::vector<float>(40, 0.0f));
    }
}

TEST(LayerRecords, FeedforwardWeightsArriveTransposed) {
    const TempModel model(Serial(R"({"type": "feed-forward", "insize": 2, "size": 3,
        "activation": "logistic", "params": {"W": [[1, 2], [3, 4], [5, 6]], "b": [7, 8, 9]}})" +
                                 Output(3)));
    RecordingCaller n;
    NNLoader(model.path(), 1.0f, 1.0f).LoadInto(n);
    const RecordedLayer& l = n.layers.at(0);
    // The file says "logistic", which selects the same activation as sigmoid.
    EXPECT_EQ(l.activation, static_cast<int>(Activation::sigmoid));
    ASSERT_EQ(l.W.size(), 2u);
    // The file stores one row for each output, the builder gets one for each input: the first
    // weights of the three outputs, 1, 3 and 5, form row 0.
    EXPECT_THAT(l.W[0], ElementsAre(1, 3, 5));
    EXPECT_THAT(l.W[1], ElementsAre(2, 4, 6));
    EXPECT_THAT(l.b, ElementsAre(7, 8, 9));
}

TEST(LayerRecords, ConvolutionWeightsAreFeatureMajorWindows) {
    // size 1, insize 2, winlen 3: stored [output][feature][position].
    const TempModel model(Serial(R"({"type": "convolution", "insize": 2, "size": 1, "winlen": 3,
        "stride": 1, "padding": [1, 2], "activation": "identity",
        "params": {"W": [[[1, 2, 3], [4, 5, 6]]], "b": [0.5]}})" +
                                 Output(1)));
    RecordingCaller n;
    NNLoader(model.path(), 1.0f, 1.0f).LoadInto(n);
    const RecordedLayer& l = n.layers.at(0);
    EXPECT_EQ(l.padLeft, 1);
    EXPECT_EQ(l.padRight, 2);
    // Two features times three window positions give 6 rows with one column each, for the single
    // output.
    ASSERT_EQ(l.W.size(), 6u);
    // Feature 1 at position 0 is stored as 4 and lands in row 1 * 3 + 0 = 3, so the values simply
    // count up with the rows.
    for (std::size_t r = 0; r < 6; ++r) {
        EXPECT_EQ(l.W[r].at(0), static_cast<float>(r + 1));  // row k*winlen + j
    }
}

TEST(LayerRecords, ConvolutionPaddingOtherThanWinlenMinusOneIsWarned) {
    // Table: padding pair, whether a warning is expected (winlen 3).
    const std::vector<std::pair<std::string, bool>> cases = {
        {"[1, 1]", false}, {"[2, 0]", false}, {"[0, 0]", true}, {"[2, 2]", true}};
    // Only the sum of the pair matters. With winlen 3 it should be 2: [1, 1] and [2, 0] are quiet,
    // while [0, 0] with sum 0 and [2, 2] with sum 4 give the warning. The model loads in all four
    // cases.
    for (const auto& [padding, warned] : cases) {
        const TempModel model(Serial(R"({"type": "convolution", "insize": 1, "size": 1,
            "winlen": 3, "stride": 1, "padding": )" +
                                     padding + R"(, "activation": "identity",
            "params": {"W": [[[1, 2, 3]]], "b": [0.5]}})" +
                                     Output(1)));
        RecordingCaller n;
        // Must exist before the load, since it can only hold what is logged while it lives.
        quarro_test::CapturedLog log;
        NNLoader(model.path(), 1.0f, 1.0f).LoadInto(n);
        EXPECT_EQ(log.Text().find("warning: Convolution padding") != std::string::npos, warned) << padding;
    }
}

TEST(LayerRecords, GruGatesComeInResetUpdateCandidateOrder) {
    // size 2, insize 1; stored blocks in file order: update (a), reset (b),
    // candidate (c); "bias" false gives zero biases.
    const TempModel model(Serial(R"({"type": "GRU", "insize": 1, "size": 2, "activation": "tanh",
        "bias": false, "params": {"iW": [[1], [2], [3], [4], [5], [6]],
        "sW": [[11, 12], [13, 14], [21, 22], [23, 24]], "sW2": [[31, 32], [33, 34]],
        "b": [9, 9, 9, 9, 9, 9]}})" +
                                 Output(2)));
    RecordingCaller n;
    NNLoader(model.path(), 1.0f, 1.0f).LoadInto(n);
    const RecordedLayer& l = n.layers.at(0);
    ASSERT_EQ(l.gates.size(), 3u);
    // The reset gate comes first for the builder but second in the file, so position 0 holds the
    // second block of iW, 3 and 4. The update gate with 1 and 2 follows, and the candidate keeps
    // its place.
    EXPECT_THAT(l.gates[0].iW[0], ElementsAre(3, 4));
    EXPECT_THAT(l.gates[1].iW[0], ElementsAre(1, 2));
    EXPECT_THAT(l.gates[2].iW[0], ElementsAre(5, 6));
    // Recurrent views are the transposes of the stored blocks.
    EXPECT_EQ(l.gates[0].sW, (Dense{{21, 23}, {22, 24}}));
    EXPECT_EQ(l.gates[1].sW, (Dense{{11, 13}, {12, 14}}));
    // The candidate's recurrent weights come from the separate array sW2; sW holds only the update
    // and reset blocks.
    EXPECT_EQ(l.gates[2].sW, (Dense{{31, 33}, {32, 34}}));
    for (const RecordedGate& g : l.gates) {
        // The file does hold biases, all 9, but with "bias" false they must not be used.
        EXPECT_THAT(g.b, ElementsAre(0.0f, 0.0f));
    }
}

TEST(LayerRecords, LstmGatesAndPeepholes) {
    // size 2, insize 1; stored blocks: candidate, input, forget, output.
    const std::string params = R"("iW": [[1], [1], [2], [2], [3], [3], [4], [4]],
        "sW": [[0, 0], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0]],
        "b": [10, 10, 20, 20, 30, 30, 40, 40], "p": [1, 2, 3, 4, 5, 6])";
    // The first set of flags uses the values 1 and "yes", which look switched on but are not the
    // JSON value true.
    for (const char* flags : {R"("bias": 1, "peep": "yes")", R"("bias": true, "peep": true)"}) {
        const TempModel model(Serial(std::string(R"({"type": "LSTM", "insize": 1, "size": 2,
            "activation": "tanh", )") +
                                     flags + R"(, "params": {)" + params + "}}" + Output(2)));
        RecordingCaller n;
        NNLoader(model.path(), 1.0f, 1.0f).LoadInto(n);
        const RecordedLayer& l = n.layers.at(0);
        ASSERT_EQ(l.gates.size(), 4u);
        // The forget block is third in the file and comes first here. In the file the order is 1
        // candidate, 2 input, 3 forget, 4 output; the builder gets 3, 2, 4, 1.
        EXPECT_THAT(l.gates[0].iW[0], ElementsAre(3, 3));  // forget
        EXPECT_THAT(l.gates[1].iW[0], ElementsAre(2, 2));  // input
        EXPECT_THAT(l.gates[2].iW[0], ElementsAre(4, 4));  // output
        EXPECT_THAT(l.gates[3].iW[0], ElementsAre(1, 1));  // cell candidate
        // The cell candidate has no peephole vector at all, which differs from the zeros given to
        // a gate whose peepholes are switched off.
        EXPECT_TRUE(l.gates[3].p.empty());
        // Picks the expected values from the flag text itself, so a new set of flags must contain
        // "true" only if both switches are on.
        if (std::string(flags).find("true") != std::string::npos) {
            EXPECT_THAT(l.gates[0].b, ElementsAre(30, 30));
            // The peepholes are stored as input, forget, output, so the forget gate takes the
            // second pair.
            EXPECT_THAT(l.gates[0].p, ElementsAre(3, 4));
            EXPECT_THAT(l.gates[1].p, ElementsAre(1, 2));
            EXPECT_THAT(l.gates[2].p, ElementsAre(5, 6));
        } else {
            // Only JSON true switches biases and peepholes on.
            EXPECT_THAT(l.gates[0].b, ElementsAre(0, 0));
            EXPECT_THAT(l.gates[0].p, ElementsAre(0, 0));
        }
    }
}

TEST(LayerRecords, CorvanetLstmGateOrder) {
    // d = 1, c = 1: input blocks 0..3 = 1..4, recurrent 11..14, peepholes 21..23.
    const TempModel model(R"({"meta": {"feature_function": "raw"}, "layers": [
        {"type": "convolution", "name": "c", "size": 1, "insize": 1, "winlen": 1, "stride": 1,
         "padding": [0, 0], "activation": "identity"},
        {"type": "lstm", "name": "l", "size": 1}, {"type": "softmax", "name": "s", "size": 1}],
      "weights": {"c": {"input": [1], "bias": [0]},
        "l": {"input": [1, 2, 3, 4], "internal": [11, 12, 13, 14, 21, 22, 23], "bias": [5, 6, 7, 8]},
        "s": {"input": [1], "bias": [0]}}})");
    RecordingCaller n;
    NNLoader(model.path(), 1.0f, 1.0f).LoadInto(n);
    const RecordedLayer& l = n.layers.at(1);
    ASSERT_EQ(l.gates.size(), 4u);
    // Blocks 0, 1, 2, 3 go to positions 3, 1, 0, 2.
    EXPECT_THAT(l.gates[3].iW[0], ElementsAre(1));
    EXPECT_THAT(l.gates[1].iW[0], ElementsAre(2));
    EXPECT_THAT(l.gates[0].iW[0], ElementsAre(3));
    EXPECT_THAT(l.gates[2].iW[0], ElementsAre(4));
    // "internal" holds the four recurrent blocks first and the three peepholes after them. Block 2
    // of the recurrent part is 13, and it goes to position 0 like the input block 2.
    EXPECT_THAT(l.gates[0].sW[0], ElementsAre(13));
    EXPECT_THAT(l.gates[0].b, ElementsAre(7));
    // Peepholes 0, 1, 2 go to positions 1, 0, 2.
    EXPECT_THAT(l.gates[1].p, ElementsAre(21));
    // The peepholes have only three blocks, so they need an order of their own: 22 is peephole
    // block 1, yet it joins gate 0, whose other arrays come from block 2.
    EXPECT_THAT(l.gates[0].p, ElementsAre(22));
    EXPECT_THAT(l.gates[2].p, ElementsAre(23));
}

TEST(LayerRecords, CorvanetMetaSettings) {
    struct Case {
        const char* meta;
        FeatureFunction feature;
        DecodeType decode;
    };
    // Writes n ones without brackets, so that the caller can place them in an array of its own.
    auto ones = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            text += i ? ",1" : "1";
        }
        return text;
    };
    // A softmax over one event window of 12 features.
    const std::string tail = R"("layers": [{"type": "softmax", "name": "s", "size": 65}],
        "weights": {"s": {"input": [)" +
                             ones(65 * 12) + R"(], "bias": [)" + ones(65) + "]}}}";
    // The trainer name is compared without regard to case and selects Studentise when no feature
    // function is given; another trainer leaves None. A transducer needs the JSON value true, so 1
    // still gives Nontransducer. No case sets a window, so the default of three events with four
    // features applies, and the softmax needs 65 * 12 = 780 weights.
    for (const Case& c :
         {Case{R"({"trainer": "TREMBY"})", FeatureFunction::Studentise, DecodeType::Nontransducer},
          Case{R"({"trainer": "other"})", FeatureFunction::None, DecodeType::Nontransducer},
          Case{R"({"feature_function": "Studentise", "transducer": true})", FeatureFunction::Studentise,
               DecodeType::Transducer},
          Case{R"({"transducer": 1})", FeatureFunction::None, DecodeType::Nontransducer}}) {
        SCOPED_TRACE(c.meta);
        const TempModel model(std::string(R"({"meta": )") + c.meta + ", " + tail);
        RecordingCaller n;
        NNLoader(model.path(), 1.0f, 1.0f).LoadInto(n);
        EXPECT_EQ(n.featureFunction, c.feature);
        EXPECT_EQ(n.decodeType, c.decode);
    }
}

}  // namespace
}  // namespace BasecallCore::test
