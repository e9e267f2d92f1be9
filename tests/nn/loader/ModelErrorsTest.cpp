// Every refusal of a bad model, each on a minimal model: the error text, the
// stage at which it comes (reading the file, loading a network, or building
// a configuration), and that the text names the model file.

#include <gtest/gtest.h>

#include <string>

#include "nn/loader/BasecallConfig.h"
#include "nn/loader/NNLoader.h"
#include "nn/runner/NNCallerCblas.h"
#include "tests/nn/loader/ModelTestSupport.h"

namespace BasecallCore::test {
namespace {

// Writes deliberately broken models to temporary files and checks how each one is refused. Small
// string helpers assemble the JSON in either encoding, and Cases pairs each text with the expected
// stage and message. The table test runs each case through the loader's constructor and LoadInto,
// or through BasecallConfig, noting the last stage entered before the exception. It then compares
// that stage, the start of the message and the quoted file path. The remaining tests cover what
// the table does not: the layer suffix, paths that are no model file, and bad temperatures.
enum class Stage { Read, Load, Config };

// One row of the table. The message is compared only as a prefix, because the loader may add the
// file and the layer after it. The model and message are std::string since many are pasted
// together at run time, while the name is a plain literal.
struct BadModel {
    const char* name;
    // The stage in which the exception must come. A model listed under Load must therefore pass
    // reading without an error, so moving a check between the constructor and LoadInto means
    // moving its rows too.
    Stage stage;
    std::string model;
    std::string message;  // the start of the error text; {path} is the model file
};

// Builds a flat JSON array of n equal values: Numbers(3) gives [0,0,0] and Numbers(0) gives [].
// The weight cases use flat arrays where real models nest them, which works because the loader's
// length errors count leaves.
std::string Numbers(int n, const char* value = "0") {
    std::string text;
    for (int i = 0; i < n; ++i) {
        // The comma goes before each value but the first, since a trailing comma would make the
        // JSON invalid and the case would fail at the reading stage instead.
        text += i ? std::string(",") + value : std::string(value);
    }
    return "[" + text + "]";
}

// A layer-tree model: the given layers, then the given output record.
std::string Tree(const std::string& layers, const std::string& output = R"({"type": "softmax"})") {
    // With no layers the separator is dropped, so Tree("", x) holds x alone. The layers argument
    // may hold several records, but the caller must put the commas between them. The default
    // output has only a type, which is enough to pass the reading stage; a case that must get as
    // far as loading the output needs a full record.
    return R"({"type": "serial", "sublayers": [)" + layers + (layers.empty() ? "" : ", ") + output + "]}";
}

// Layer-tree records that load, to put in front of a faulty one.
const std::string kEventFF = R"({"type": "feed-forward", "insize": 12, "size": 2, "activation": "tanh",
    "params": {"W": )" + Numbers(24) +
                             R"(, "b": [0, 0]}})";

// The record has no params, so it can only be used where the error comes before the weights are
// read. The activation cases show that order: a GRU with "relu" is refused for its activation, not
// for the missing params.
std::string Gru(int insize, int size, const char* activation = "tanh") {
    return std::string(R"({"type": "GRU", "insize": )") + std::to_string(insize) + R"(, "size": )" +
           std::to_string(size) + R"(, "activation": ")" + activation + R"("})";
}

// The wrapper uses the singular member "sublayer" with one record, whereas serial and parallel
// records hold a "sublayers" array.
std::string Reversed(const std::string& layer) { return R"({"type": "reverse", "sublayer": )" + layer + "}"; }

// The loader wants a forward layer first and a reversed one second, but nothing is enforced here,
// so that the cases can break each part of that rule: the direction, the type, the size and the
// activation.
std::string Parallel(const std::string& a, const std::string& b) {
    return R"({"type": "parallel", "sublayers": [)" + a + ", " + b + "]}";
}

// The extra text is pasted as bare members and must not be empty, or a trailing comma would
// remain. The counts in can_nmods decide the rest: [1, 0, 0, 0] adds one letter to the four bases,
// so the alphabet needs 5 letters, and the layer needs 40 + 2 = 42 columns.
std::string CatMod(const std::string& extra) {
    return R"({"type": "GlobalNormTwoStateCatMod", )" + extra + "}";
}

// A flat-encoding model: layers and weights.
std::string Flat(const std::string& layers, const std::string& weights, const std::string& meta = "") {
    // The layers and weights are pasted inside their brackets, but meta must be a complete JSON
    // object. An empty meta leaves the member out altogether instead of writing an empty value.
    // Weights are keyed by layer name, so a record with the name "l" reads its arrays from the
    // member "l".
    return "{" + (meta.empty() ? std::string() : R"("meta": )" + meta + ", ") + R"("layers": [)" + layers +
           R"(], "weights": {)" + weights + "}}";
}

// Size 65 is 4^3 + 1, the output width of a 3-mer model. The name "s" is the key under which the
// weights are looked up. Cases that pass no "s" weights expect an earlier error, except the one
// which tests that the softmax finds 0 input values.
const std::string kFlatSoftmax = R"({"type": "softmax", "name": "s", "size": 65})";

// The rows are grouped by stage. Most records hold only what is read before the expected error, so
// a row also pins the order of the checks: the record with size 3.5 has neither insize nor params,
// yet the error must be about size. When a check is moved earlier or later, expect such rows to
// report a different member.
std::vector<BadModel> Cases() {
    // Nests 150 serial records, well past the limit of 100 levels, around a valid softmax. The
    // depth is then the only thing wrong with the model.
    const std::string deep = [] {
        std::string text;
        for (int i = 0; i < 150; ++i) {
            text += R"({"type": "serial", "sublayer": )";
        }
        text += R"({"type": "softmax"})";
        // One closing brace for each record opened above; the two counts must stay equal or the
        // text is no longer JSON and another error comes first.
        for (int i = 0; i < 150; ++i) {
            text += "}";
        }
        // The outermost record is the ordinary serial root with a "sublayers" array, so the model
        // is recognised as a layer tree before the depth is met.
        return R"({"type": "serial", "sublayers": [)" + text + "]}";
    }();
    // Forty brackets around a single 1 pass the limit of 32 array levels. The depth limit for
    // arrays is separate from the 100 levels allowed for layers.
    const std::string deepArray = std::string(40, '[') + "1" + std::string(40, ']');
    // The array lengths in the rows follow from the sizes. A GRU with insize 12 and size 1 has
    // three gates, so iW needs 3 * 12 * 1 = 36 values and 35 is too short. An LSTM has four, hence
    // 48, and three peephole vectors. In the flat encoding one "internal" array holds both the
    // recurrent weights and the peepholes: 4 * 1 * 1 + 3 * 1 = 7. Two strides of 65536 multiply to
    // 2^32, above the 32-bit limit of 2147483647.
    return {
        // Reading the file.
        {"empty file", Stage::Read, "", "Model File \"{path}\" is not a valid NN model file."},
        {"not JSON", Stage::Read, "hello", "Model File \"{path}\" is not a valid NN model file."},
        {"root array", Stage::Read, "[1]", "Model File \"{path}\" is not a valid NN model file."},
        {"neither encoding", Stage::Read, R"({"sublayers": []})",
         "Model File \"{path}\" is not a valid NN model file."},
        {"trailing comma", Stage::Read, R"({"type": "serial",})",
         "Model File \"{path}\" is not a valid NN model file."},
        {"NaN literal", Stage::Read, R"({"type": "serial", "x": NaN})",
         "Model File \"{path}\" is not a valid NN model file."},
        {"last leaf not output", Stage::Read, Tree(kEventFF, R"({"type": "LSTM"})"),
         "Layer type 'LSTM' must be last layer."},
        {"output not last", Stage::Read, Tree(R"({"type": "softmax"})"),
         "Layer type 'softmax' must not be last layer."},
        {"parallel last", Stage::Read,
         R"({"type": "serial", "sublayers": [)" + Parallel(Gru(12, 2), Reversed(Gru(12, 2))) + "]}",
         "Layer type 'GRU' must be last layer."},
        {"reverse convolution", Stage::Read, Tree(Reversed(R"({"type": "convolution"})")),
         "Layer type 'convolution' does not support reverse."},
        {"reverse output", Stage::Read, Tree("", Reversed(R"({"type": "softmax"})")),
         "Layer type 'softmax' does not support reverse."},
        {"residual LSTM", Stage::Read, Tree(R"({"type": "residual", "sublayer": {"type": "LSTM"}})"),
         "Layer type 'LSTM' does not support residual."},
        {"residual feed-forward", Stage::Read,
         Tree(R"({"type": "residual", "sublayer": {"type": "feed-forward"}})"),
         "Layer type 'feed-forward' does not support residual."},
        {"unknown leaf", Stage::Read, Tree(R"({"type": "dropout"})"),
         "Layer type 'dropout' has no loading implemented."},
        {"CatMod without alphabet", Stage::Read, Tree("", CatMod(R"("modified_base_long_names": [])")),
         "Model contains GlobalNormTwoStateCatMod layer without output_alphabet and "
         "modified_base_long_names"},
        {"ragged names", Stage::Read,
         Tree("", CatMod(R"("output_alphabet": "ACGT", "modified_base_long_names": [["a"], []])")),
         "Can only load structured array. Sizes should be [size 2, capacity 2] {2; 1}, but size in "
         "dimension 2 was 0"},
        {"CatMod three counts", Stage::Read,
         Tree("",
              CatMod(R"("output_alphabet": "ACGT", "modified_base_long_names": [], "can_nmods": [0, 0, 0])")),
         "Member 'can_nmods' must hold exactly 4 counts, but holds 3."},
        {"CatMod negative count", Stage::Read,
         Tree(
             "",
             CatMod(
                 R"("output_alphabet": "ACGT", "modified_base_long_names": [], "can_nmods": [1, -1, 0, 0])")),
         "Member 'can_nmods' must not hold negative counts."},
        {"CatMod alphabet length", Stage::Read,
         Tree(
             "",
             CatMod(
                 R"("output_alphabet": "ACGT", "modified_base_long_names": ["5mC"], "can_nmods": [1, 0, 0, 0])")),
         "Member 'output_alphabet' has 4 letters, but the modified-base counts need 5."},
        {"CatMod size", Stage::Read,
         Tree(
             "",
             CatMod(
                 R"("output_alphabet": "ACGTm", "modified_base_long_names": ["5mC"], "can_nmods": [1, 0, 0, 0], "size": 41)")),
         "Member 'size' is 41, but 40 flip-flop columns and the modified-base columns need 42."},
        {"global norm size", Stage::Read, Tree("", R"({"type": "GlobalNormTwoState", "size": 41})"),
         "Member 'size' is 41, but a GlobalNormTwoState layer has the 40 flip-flop columns."},
        {"no layers", Stage::Read, R"({"type": "serial", "sublayers": []})",
         "Model has no layers: an output layer must be last layer."},
        {"trailing empty record", Stage::Read, R"({"type": "serial", "sublayers": [{"type": "GRU"}, {}]})",
         "Layer type 'GRU' must be last layer."},
        {"type not a string", Stage::Read, Tree(R"({"type": 5})"), "Member 'type' must be a string."},
        {"tree too deep", Stage::Read, deep, "Model layer tree is nested deeper than 100 levels."},
        {"meta not an object", Stage::Read,
         R"({"type": "serial", "meta": 1, "sublayers": [{"type": "softmax"}]})",
         "Member 'meta' must be an object."},
        {"flat: no layers", Stage::Read, Flat("", ""), "Error loading RNN model. No layers found."},
        {"flat: only skipped layers", Stage::Read,
         Flat(R"({"type": "input"}, {"type": "multiclass_classification"})", ""),
         "Error loading RNN model. No layers found."},
        {"flat: no weights", Stage::Read, R"({"layers": [{"type": "softmax"}]})",
         "Member 'weights' must be an object."},
        {"flat: last not softmax", Stage::Read, Flat(R"({"type": "gru"})", ""),
         "Layer type 'gru' must be last layer."},
        {"flat: layer not an object", Stage::Read, Flat(R"(1, {"type": "softmax"})", ""),
         "A layer record must be an object."},

        // Loading a network.
        {"root not serial", Stage::Load, R"({"type": "softmax"})",
         "Tremby model root type must be 'serial'."},
        {"unknown feature function", Stage::Load,
         R"({"type": "serial", "meta": {"feature_function": "events"}, "sublayers": [{"type": "softmax"}]})",
         "Unrecognised feature function: events"},
        {"GRU activation", Stage::Load, Tree(Gru(12, 2, "relu")),
         "GRU layer does not support activation function 'relu'."},
        {"LSTM activation", Stage::Load, Tree(R"({"type": "LSTM", "activation": "sigmoid"})"),
         "LSTM layer does not support activation function 'sigmoid'."},
        {"parallel of three", Stage::Load,
         Tree(R"({"type": "parallel", "sublayers": [)" + Gru(12, 2) + ", " + Gru(12, 2) + ", " +
              Reversed(Gru(12, 2)) + "]}"),
         "Parallel layer must have two sublayers."},
        {"parallel not reversed", Stage::Load, Tree(Parallel(Gru(12, 2), Gru(12, 2))),
         "Parallel layer must be bidirectional."},
        {"parallel type", Stage::Load,
         Tree(Parallel(Gru(12, 2), Reversed(R"({"type": "LSTM", "activation": "tanh"})"))),
         "fwdLayer[type] = GRU, but revLayer[type] = LSTM"},
        {"parallel size", Stage::Load, Tree(Parallel(Gru(12, 96), Reversed(Gru(12, 128)))),
         "fwdLayer[size] = 96, but revLayer[size] = 128"},
        {"parallel activation", Stage::Load, Tree(Parallel(Gru(12, 2, "relu"), Reversed(Gru(12, 2, "relu")))),
         "Bidirectional layer does not support activation function 'relu'."},
        {"parallel of parallels", Stage::Load,
         Tree(Parallel(R"({"type": "parallel", "activation": "tanh", "reverse": 0})",
                       R"({"type": "parallel", "activation": "tanh", "reverse": 1})")),
         "Bidirectional layer does not support type 'parallel'."},
        {"convolution without b", Stage::Load,
         Tree(R"({"type": "convolution", "insize": 1, "size": 1, "winlen": 1, "stride": 1,
              "padding": [0, 0], "activation": "tanh", "params": {"W": [[[1]]]}})"),
         "Cannot view nullptr with size > 0"},
        {"unknown activation", Stage::Load,
         Tree(R"({"type": "feed-forward", "insize": 12, "size": 1, "activation": "gelu",
              "params": {"W": [)" +
              Numbers(12) + "]}}"),
         "Unknown activation: gelu"},
        {"padding of three", Stage::Load,
         Tree(R"({"type": "convolution", "insize": 1, "size": 1, "winlen": 3, "stride": 1,
              "padding": [0, 0, 0]})"),
         "Member 'padding' must be an array of two 32-bit integers."},
        {"negative padding", Stage::Load,
         Tree(R"({"type": "convolution", "insize": 1, "size": 1, "winlen": 3, "stride": 1,
              "padding": [-1, 0]})"),
         "Member 'padding' must hold values from 0 to winlen - 1, but is [-1, 0]."},
        {"zero stride", Stage::Load,
         Tree(R"({"type": "convolution", "insize": 1, "size": 1, "winlen": 3, "stride": 0})"),
         "Member 'stride' must be at least 1, but is 0."},
        {"zero insize", Stage::Load, Tree(R"({"type": "feed-forward", "insize": 0, "size": 1})"),
         "Member 'insize' must be at least 1, but is 0."},
        {"size not an integer", Stage::Load, Tree(R"({"type": "feed-forward", "size": 3.5})"),
         "Member 'size' must be a 32-bit integer."},
        {"size a string", Stage::Load, Tree(R"({"type": "feed-forward", "size": "3"})"),
         "Member 'size' must be a 32-bit integer."},
        {"params missing", Stage::Load, Tree(R"({"type": "feed-forward", "insize": 12, "size": 1})"),
         "Member 'params' must be an object."},
        {"short W", Stage::Load,
         Tree(R"({"type": "feed-forward", "insize": 12, "size": 1, "activation": "tanh",
              "params": {"W": )" +
              Numbers(11) + "}}"),
         "Array 'W' holds 11 values, but the layer needs 12."},
        {"long b", Stage::Load,
         Tree(R"({"type": "feed-forward", "insize": 12, "size": 1, "activation": "tanh",
              "params": {"W": )" +
              Numbers(12) + R"(, "b": [0, 0]}})"),
         "Array 'b' holds 2 values, but the layer needs 1."},
        {"ragged W", Stage::Load,
         Tree(R"({"type": "feed-forward", "insize": 2, "size": 2, "params": {"W": [[1, 2], [3]]}})"),
         "Can only load structured array. Sizes should be [size 2, capacity 2] {2; 2}, but size in "
         "dimension 2 was 1"},
        {"W of strings", Stage::Load,
         Tree(R"({"type": "feed-forward", "insize": 1, "size": 1, "params": {"W": ["1"]}})"),
         "Array 'W' must hold only numbers."},
        {"W not an array", Stage::Load,
         Tree(R"({"type": "feed-forward", "insize": 1, "size": 1, "params": {"W": 1}})"),
         "Member 'W' must be an array."},
        {"W beyond float", Stage::Load,
         Tree(R"({"type": "feed-forward", "insize": 1, "size": 1, "params": {"W": [1e39]}})"),
         "Array 'W' holds the value 1e+39, which is outside the range of a float."},
        {"W nested too deep", Stage::Load,
         Tree(R"({"type": "feed-forward", "insize": 1, "size": 1, "params": {"W": )" + deepArray + "}}"),
         "Array 'W' is nested deeper than 32 levels."},
        {"first width of an event model", Stage::Load,
         Tree(R"({"type": "feed-forward", "insize": 10, "size": 1, "activation": "tanh",
              "params": {"W": )" +
              Numbers(10) + R"(, "b": [0]}})"),
         "Layer 1 (feed-forward) takes 10 values per row, but an event input row has 12."},
        {"first width of a raw model", Stage::Load,
         Tree(R"({"type": "convolution", "insize": 2, "size": 1, "winlen": 1, "stride": 1,
              "padding": [0, 0], "activation": "tanh", "params": {"W": [[[1], [1]]], "b": [0]}})"),
         "Layer 1 (convolution) takes 2 values per row, but a raw-signal input row has 1."},
        {"widths do not chain", Stage::Load,
         Tree(kEventFF, R"({"type": "softmax", "insize": 3, "size": 1, "params": {"W": [[1, 2, 3]]}})"),
         "Layer 2 (softmax) takes 3 values per row, but the previous layer gives 2."},
        {"short GRU iW", Stage::Load,
         Tree(R"({"type": "GRU", "insize": 12, "size": 1, "activation": "tanh",
              "params": {"iW": )" +
              Numbers(35) + "}}"),
         "Array 'iW' holds 35 values, but the layer needs 36."},
        {"short LSTM peepholes", Stage::Load,
         Tree(R"({"type": "LSTM", "insize": 12, "size": 1, "activation": "tanh", "peep": true,
              "params": {"iW": )" +
              Numbers(48) + R"(, "sW": [0, 0, 0, 0], "p": [1, 2]}})"),
         "Array 'p' holds 2 values, but the layer needs 3."},
        {"network stride overflow", Stage::Load,
         Tree(R"({"type": "convolution", "insize": 1, "size": 1, "winlen": 1, "stride": 65536,
              "padding": [0, 0], "activation": "tanh", "params": {"W": [[[1]]], "b": [0]}},
             {"type": "convolution", "insize": 1, "size": 1, "winlen": 1, "stride": 65536,
              "padding": [0, 0], "activation": "tanh", "params": {"W": [[[1]]], "b": [0]}})"),
         "The convolution strides of the network multiply to more than 2147483647."},
        {"flat: unknown feature function", Stage::Load,
         Flat(kFlatSoftmax, "", R"({"feature_function": "events"})"),
         "Unrecognised feature function: events"},
        {"flat: unsupported type", Stage::Load,
         Flat(R"({"type": "dropout", "name": "d", "size": 1}, )" + kFlatSoftmax, ""),
         "Unsupported layer type: dropout"},
        {"flat: bare feedforward prefix", Stage::Load,
         Flat(R"({"type": "feedforward_", "name": "d", "size": 1}, )" + kFlatSoftmax, ""),
         "Unsupported layer type: feedforward_"},
        {"flat: unknown activation", Stage::Load,
         Flat(R"({"type": "feedforward_gelu", "name": "d", "size": 1}, )" + kFlatSoftmax, ""),
         "Unknown activation: gelu"},
        {"flat: softmax without weights", Stage::Load, Flat(kFlatSoftmax, ""),
         "Array 'input' holds 0 values, which is no positive multiple of 65."},
        {"flat: convolution without bias", Stage::Load,
         Flat(R"({"type": "convolution", "name": "c", "size": 1, "insize": 1, "winlen": 1,
              "stride": 1, "padding": [0, 0], "activation": "tanh"}, )" +
                  kFlatSoftmax,
              R"("c": {"input": [1]})", R"({"feature_function": "raw"})"),
         "Cannot view nullptr with size > 0"},
        {"flat: short internal", Stage::Load,
         Flat(R"({"type": "lstm", "name": "l", "size": 1}, )" + kFlatSoftmax,
              R"("l": {"input": )" + Numbers(48) + R"(, "internal": [1], "bias": [0, 0, 0, 0]})"),
         "Array 'internal' holds 1 values, but the layer needs 7."},
        {"flat: odd bidirectional size", Stage::Load,
         Flat(R"({"type": "blstm", "name": "l", "size": 5}, )" + kFlatSoftmax, ""),
         "Member 'size' of a bidirectional layer must be even and at least 2, but is 5."},
        {"flat: window offset", Stage::Load, Flat(kFlatSoftmax, "", R"({"window": [0, 5000]})"),
         "Member 'window' holds the offset 5000, beyond 1024 events."},
        {"flat: weights not an object", Stage::Load, Flat(kFlatSoftmax, R"("s": [1])"),
         "The weights of layer 's' must be an object."},

        // Building a configuration.
        {"2-mer output", Stage::Config, Tree("", R"({"type": "softmax", "size": 17})"),
         "Unsupported k-mer length 2: a k-mer model needs 4^k + 1 outputs with k from 3 to 6"},
        {"7-mer output", Stage::Config, Flat(R"({"type": "softmax", "size": 16385})", ""),
         "Unsupported k-mer length 7: a k-mer model needs 4^k + 1 outputs with k from 3 to 6"},
        {"three states", Stage::Config, Tree("", R"({"type": "softmax", "size": 4})"),
         "Unsupported number of states: 3. State count should be a positive power of 4."},
        {"48 states", Stage::Config, Tree("", R"({"type": "softmax", "size": 49})"),
         "Unsupported number of states: 48. State count should be a positive power of 4."},
        {"zero stride in a query", Stage::Config,
         Tree(R"({"type": "convolution", "stride": 0})", R"({"type": "softmax", "size": 65})"),
         "Member 'stride' must be at least 1, but is 0."},
        {"model stride overflow", Stage::Config,
         Tree(R"({"type": "convolution", "stride": 65536}, {"type": "convolution", "stride": 65536})",
              R"({"type": "softmax", "size": 65})"),
         "The convolution strides of the model multiply to more than 2147483647."},
    };
}

// Takes the text by value and edits that copy. Only the first {path} is replaced, which suffices
// because no message in the table holds two.
std::string Substitute(std::string text, const std::string& path) {
    const auto at = text.find("{path}");
    // Most messages have no placeholder; they come back unchanged, and calling replace with npos
    // would throw.
    if (at != std::string::npos) {
        // 6 is the length of "{path}", so the two must change together.
        text.replace(at, 6, path);
    }
    return text;
}

// Runs the whole table in one test. A failing case is reported and the loop goes on, so a single
// run shows all the rows that a changed message or a moved check affects.
TEST(ModelErrors, EachBadModelIsRefusedWithItsText) {
    for (const BadModel& c : Cases()) {
        // Adds the case name to each failure reported in this round of the loop, since the line
        // numbers are the same for all cases.
        SCOPED_TRACE(c.name);
        // The temporary model must live until the round ends: the loader or the configuration
        // opens its path, and the checks at the bottom still compare with that path.
        const TempModel model(c.model);
        const std::string expected = Substitute(c.message, model.path());
        std::string error;
        // Starts at Read because the NNLoader constructor does the reading; if it throws, the
        // assignment to Load is never reached and this value stands.
        Stage reached = Stage::Read;
        try {
            // Configuration cases go through BasecallConfig in a single call, so their stage is
            // set before that call. The models are refused for their output size or their strides:
            // size 17 is 4^2 + 1 and gives k = 2, size 16385 is 4^7 + 1 and gives k = 7, and size
            // 49 leaves 48 states, which is no power of 4.
            if (c.stage == Stage::Config) {
                reached = Stage::Config;
                // The settings are plain valid values, so that the model is the only possible
                // cause of an error.
                BasecallConfig config("", model.path(),
                                      {.hp_correct = true,
                                       .qscore_offset = 0,
                                       .qscore_scale = 1,
                                       .temp_weight = 1,
                                       .temp_bias = 1,
                                       .stay_penalty = 0});
            } else {
                const NNLoader loader(model.path(), 1.0f, 1.0f);
                // Set only once the constructor has returned, and before LoadInto runs. An error
                // from here on counts as a loading error.
                reached = Stage::Load;
                // Each case gets a new network, so layers added before an error cannot reach the
                // next case.
                NNCallerCblas network;
                loader.LoadInto(network);
            }
            // ADD_FAILURE does not leave the function, unlike FAIL, so the remaining cases still
            // run. The error text then stays empty and the comparisons below fail as well.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // Copied out because the exception object is gone once the handler ends, and the
            // checks stand outside it so that they also run when nothing was thrown.
            error = e.what();
        }
        EXPECT_EQ(reached, c.stage);
        // Only as many characters as expected are compared; substr stops at the end of a shorter
        // text, which then simply differs. The full error is printed because the cut-off part is
        // often what explains a mismatch.
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
        // Every error names the model file.
        EXPECT_NE(error.find("\"" + model.path() + "\""), std::string::npos) << error;
    }
}

// Pins the whole message with its suffix, which the table leaves open. Layers are counted from 1:
// the feed-forward layer is layer 1, so the faulty GRU is layer 2.
TEST(ModelErrors, LayerErrorsNameTheLayer) {
    // The first layer has to load without an error: it takes the 12 values of an event row and
    // gives 2, which match the insize of the GRU. The separator is written out because Tree adds
    // one only before the output.
    const TempModel model(Tree(kEventFF + ", " + Gru(2, 2, "relu")));
    // Constructed outside the try block, since reading this model must succeed; an exception here
    // fails the test instead of being compared.
    const NNLoader loader(model.path(), 1.0f, 1.0f);
    NNCallerCblas network;
    try {
        loader.LoadInto(network);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "GRU layer does not support activation function 'relu'. (model file \"" + model.path() +
                      "\", layer 2 'GRU')");
    }
}

// A path that cannot be opened has its own text, different from the "not a valid NN model file"
// given for content that cannot be used. No network is needed, because the constructor already
// throws.
TEST(ModelErrors, MissingFileFailsBeforeParsing) {
    const std::string path = ModelPath("no_such_model.json");
    try {
        NNLoader loader(path, 1.0f, 1.0f);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The whole text is compared here, so nothing may be added after it, neither a layer nor a
        // second mention of the file.
        EXPECT_EQ(std::string(e.what()), "Model File \"" + path + "\" could not be opened.");
    }
}

// Whether opening a directory fails at once or only on the first read depends on the platform. The
// test therefore asks only that the message starts with the quoted path, and accepts either reason
// after it.
TEST(ModelErrors, ADirectoryIsNoModel) {
    const std::string path = std::string(QUARRO_TEST_DATA_DIR) + "/nn/models";
    try {
        NNLoader loader(path, 1.0f, 1.0f);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the very start, so a result of 0 means "starts
        // with"; it does not search the rest of the text.
        EXPECT_EQ(std::string(e.what()).rfind("Model File \"" + path + "\"", 0), 0u) << e.what();
    }
}

// Uses a model that loads well, so only the temperatures can be refused. They act as divisors of
// the output weights and biases: zero would give infinities, a negative value would turn the signs
// round, and NaN would spread to each output.
TEST(ModelErrors, TemperaturesMustBeFiniteAndPositive) {
    const std::string path = ModelPath("tremby_raw_flipflop.json");
    struct Case {
        float weight;
        float bias;
        const char* message;
    };
    // In each case one value is bad and the other is 1, so the message must name the right
    // parameter. NaN needs care in the check itself: it compares false with everything, so a test
    // such as "value <= 0" would let it through. The texts also fix how the value is printed: "0"
    // and "-1" without decimals, "inf" and "nan".
    for (const Case& c : {Case{0.0f, 1.0f, "temp_weight must be a finite number above 0, but is 0."},
                          Case{-1.0f, 1.0f, "temp_weight must be a finite number above 0, but is -1."},
                          Case{1.0f, std::numeric_limits<float>::infinity(),
                               "temp_bias must be a finite number above 0, but is inf."},
                          Case{1.0f, std::numeric_limits<float>::quiet_NaN(),
                               "temp_bias must be a finite number above 0, but is nan."}}) {
        try {
            NNLoader loader(path, c.weight, c.bias);
            // Goes on to the next pair of temperatures when a bad one is accepted, and names the
            // message that did not come.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            // Compares the start only, which leaves room for a suffix such as the file name.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace BasecallCore::test
