// Loading of the layer-tree encoding's recurrent layers: GRU, LSTM and the
// bidirectional pairs held in "parallel" records.

#include <cstdint>
#include <stdexcept>

#include "common/logger/Log.h"
#include "nn/loader/LoaderSupport.h"
#include "nn/loader/NNLoader.h"

namespace BasecallCore {

using namespace loader_detail;
using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

// Gate g of a layer whose stored blocks are `size` rows each: the input and
// recurrent views are transposes of the stored blocks.
GateParams GateSet(NNLoader::FloatVector& iW, NNLoader::FloatVector& sW, NNLoader::FloatVector& b,
                   std::int64_t g, std::int64_t insize, std::int64_t size) {
    // With insize 3 and size 2, gate 1 starts at value 6 of iW, value 4 of sW and value 2 of b. In
    // the input view a step along a row is insize apart and a step down a column is 1 apart, so
    // element (i, o) is stored value i + o * insize of the gate's block. The views own nothing:
    // the three vectors must stay alive and unresized while the gate is in use.
    GateParams gate;
    gate.iW = MatView<float>(iW.data() + g * size * insize, static_cast<std::uint64_t>(insize),
                             static_cast<std::uint64_t>(size), 1, insize);
    gate.sW = MatView<float>(sW.data() + g * size * size, static_cast<std::uint64_t>(size),
                             static_cast<std::uint64_t>(size), 1, size);
    gate.b = VecView<float>(b.data() + g * size, static_cast<std::uint64_t>(size), 1);
    return gate;
}

// Throws for every activation but "tanh"; kind appears only in the error message. The loaders call
// this before any weights are read, so an unsupported layer fails early.
std::string RequireTanh(const Value& layer, const char* kind) {
    const std::string activation = GetString(layer, "activation");
    if (activation != "tanh") {
        throw std::runtime_error(std::string(kind) + " layer does not support activation function '" +
                                 activation + "'.");
    }
    return activation;
}

}  // namespace

// The returned gates are views into iW, sW and b, so the caller must keep those vectors alive and
// unchanged for as long as it uses the result. Gates are returned in the order of stored blocks 1,
// 0, 2, which differs from the file order.
GruParams NNLoader::ReadGRUParams(const Value& layer, FloatVector& iW, FloatVector& sW,
                                  FloatVector& b) const {
    const std::int64_t insize = GetPositiveInt(layer, "insize");
    const std::int64_t size = GetPositiveInt(layer, "size");
    const Value& params = GetObject(layer, "params");
    iW.clear();
    AppendArray<double>(params, "iW", iW);
    sW.clear();
    AppendArray<double>(params, "sW", sW);
    // The recurrent weights come in two arrays that are joined in one vector. sW has to be
    // appended first, because GateSet finds a gate by its offset in the joined data.
    AppendArray<double>(params, "sW2", sW);
    // Three gates share each array: insize 3 and size 2 need 18 input weights and, over sW and sW2
    // together, 12 recurrent ones.
    CheckCount(iW, 3 * size * insize, "iW");
    CheckCount(sW, 3 * size * size, "sW");
    if (IsTrue(layer, "bias")) {
        b.clear();
        AppendArray<double>(params, "b", b);
    }
    // GateSet takes a pointer into b for each gate, so a layer without bias needs 3 * size values
    // as well.
    ZerosUnlessGiven(b, 3 * size, "b");
    // Stored blocks in file order: update gate, reset gate, candidate.
    return GruParams{GateSet(iW, sW, b, 1, insize, size), GateSet(iW, sW, b, 0, insize, size),
                     GateSet(iW, sW, b, 2, insize, size)};
}

// Works like ReadGRUParams with four gates and a further vector p, into which the result also
// points. Stored blocks 2, 1, 3, 0 become entries 0 to 3 of the result.
LstmParams NNLoader::ReadLSTMParams(const Value& layer, FloatVector& iW, FloatVector& sW, FloatVector& b,
                                    FloatVector& p) const {
    const std::int64_t insize = GetPositiveInt(layer, "insize");
    const std::int64_t size = GetPositiveInt(layer, "size");
    const Value& params = GetObject(layer, "params");
    iW.clear();
    AppendArray<double>(params, "iW", iW);
    sW.clear();
    AppendArray<double>(params, "sW", sW);
    CheckCount(iW, 4 * size * insize, "iW");
    CheckCount(sW, 4 * size * size, "sW");
    if (IsTrue(layer, "bias")) {
        b.clear();
        AppendArray<double>(params, "b", b);
    }
    ZerosUnlessGiven(b, 4 * size, "b");
    // Peepholes are optional like the bias, but there are only three parts: the cell candidate has
    // none. With size 2, p holds 6 values and part 1 starts at value 2.
    if (IsTrue(layer, "peep")) {
        p.clear();
        AppendArray<double>(params, "p", p);
    }
    ZerosUnlessGiven(p, 3 * size, "p");

    auto peephole = [&](std::int64_t part) {
        return VecView<float>(p.data() + part * size, static_cast<std::uint64_t>(size), 1);
    };
    // Stored blocks in file order: cell candidate, input, forget and output
    // gate; the stored peephole parts belong to input, forget, output.
    LstmParams result{GateSet(iW, sW, b, 2, insize, size), GateSet(iW, sW, b, 1, insize, size),
                      GateSet(iW, sW, b, 3, insize, size), GateSet(iW, sW, b, 0, insize, size)};
    // Parts 0 and 1 change places here because the result lists the forget gate before the input
    // gate, while the file stores them the other way round. Entry 3, the candidate, gets no
    // peephole.
    result[0].p = peephole(1);
    result[1].p = peephole(0);
    result[2].p = peephole(2);
    return result;
}

// Checks the activation, reads the settings, then hands the weights over as views. The vectors are
// locals of this method so that they outlive the AddGRULayer call that reads through params.
void NNLoader::LoadGRULayer(const Value& layer, NNCaller& network) const {
    RequireTanh(layer, "GRU");
    const int insize = GetPositiveInt(layer, "insize");
    const int size = GetPositiveInt(layer, "size");
    // A missing flag counts as 0, and any other value than 0 switches it on.
    const bool gruMod = GetIntOr(layer, "GruMod", 0) != 0;
    const bool reverse = GetIntOr(layer, "reverse", 0) != 0;
    const bool residual = GetIntOr(layer, "residual", 0) != 0;
    QLOG_VERBOSE << "Start reading GRU layer, size: " << size << ", insize: " << insize;
    FloatVector iW;
    FloatVector sW;
    FloatVector b;
    const GruParams params = ReadGRUParams(layer, iW, sW, b);
    QLOG_VERBOSE << "Creating a new GRU layer:"
                 << "\n"
                 << "insize:   " << insize << "\n"
                 << "size:     " << size << "\n"
                 << "gruMod:   " << gruMod << "\n"
                 << "reverse:  " << reverse << "\n"
                 << "residual: " << residual;
    // reverse comes before gruMod here, while AddBGRULayer takes gruMod and residual only;
    // adjacent flags of the same type would be swapped without an error from the compiler.
    network.AddGRULayer(insize, size, params, reverse, gruMod, residual);
}

// Follows LoadGRULayer, with a fourth vector for the peepholes that must live as long as the
// others.
void NNLoader::LoadLSTMLayer(const Value& layer, NNCaller& network) const {
    RequireTanh(layer, "LSTM");
    const int insize = GetPositiveInt(layer, "insize");
    const int size = GetPositiveInt(layer, "size");
    const bool reverse = GetIntOr(layer, "reverse", 0) != 0;
    QLOG_VERBOSE << "Start reading LSTM layer, size: " << size << ", insize: " << insize;
    FloatVector iW;
    FloatVector sW;
    FloatVector b;
    FloatVector p;
    const LstmParams params = ReadLSTMParams(layer, iW, sW, b, p);
    QLOG_VERBOSE << "Creating a new LSTM layer:"
                 << "\n"
                 << "insize:   " << insize << "\n"
                 << "size:     " << size << "\n"
                 << "reverse:  " << reverse;
    network.AddLSTMLayer(insize, size, params, reverse);
}

// Accepts a pair only if both sublayers agree on their settings, because the combined loaders take
// those settings from the forward sublayer alone.
void NNLoader::LoadBidirectionalLayer(const Value& layer, NNCaller& network) const {
    QLOG_VERBOSE << "Start reading bidirection layer";
    std::vector<const Value*> list;
    CollectLayers(layer, list, true);
    if (list.size() != 2) {
        throw std::runtime_error("Parallel layer must have two sublayers.");
    }
    const Value& fwd = *list[0];
    const Value& rev = *list[1];
    // The forward sublayer must come first. Its reverse member may be missing, but the second
    // sublayer must state exactly 1; a 2 is refused, although the single-layer loaders would take
    // it as true.
    if (GetIntOr(fwd, "reverse", 0) != 0 || GetIntOr(rev, "reverse", 0) != 1) {
        throw std::runtime_error("Parallel layer must be bidirectional.");
    }

    QLOG_VERBOSE << "Testing type and activation";
    for (const char* key : {"type", "activation"}) {
        const std::string f = GetStringOr(fwd, key);
        const std::string r = GetStringOr(rev, key);
        if (f != r) {
            throw std::runtime_error(std::string("fwdLayer[") + key + "] = " + f + ", but revLayer[" + key +
                                     "] = " + r);
        }
    }
    QLOG_VERBOSE << "Testing size, insize, residual, GruMod";
    for (const char* key : {"size", "insize", "residual", "GruMod"}) {
        if (!HasMember(fwd, key)) {
            continue;
        }
        const int f = GetInt(fwd, key);
        // A key that only the forward sublayer has is compared with 0: residual 0 against a
        // missing residual passes, residual 1 against a missing one throws.
        const int r = GetIntOr(rev, key, 0);
        if (f != r) {
            throw std::runtime_error(std::string("fwdLayer[") + key + "] = " + std::to_string(f) +
                                     ", but revLayer[" + key + "] = " + std::to_string(r));
        }
    }
    const std::string type = GetStringOr(fwd, "type");
    const std::string activation = GetStringOr(fwd, "activation");
    // One test covers both directions, as the loop above has already found their activations
    // equal.
    if (activation != "tanh") {
        throw std::runtime_error("Bidirectional layer does not support activation function '" + activation +
                                 "'.");
    }
    QLOG_VERBOSE << "found bidirectional " << type << " layer"
                 << ", activation function " << activation << ", insize " << GetIntOr(fwd, "insize", 0)
                 << ", size " << GetIntOr(fwd, "size", 0);
    if (type == "GRU") {
        LoadBGRULayer(fwd, rev, network);
    } else if (type == "LSTM") {
        LoadBLSTMLayer(fwd, rev, network);
    } else {
        throw std::runtime_error("Bidirectional layer does not support type '" + type + "'.");
    }
}

void NNLoader::LoadBGRULayer(const Value& fwd, const Value& rev, NNCaller& network) const {
    RequireTanh(fwd, "BGRU");
    const int insize = GetPositiveInt(fwd, "insize");
    const int size = GetPositiveInt(fwd, "size");
    const bool residual = GetIntOr(fwd, "residual", 0) != 0;
    const bool gruMod = GetIntOr(fwd, "GruMod", 0) != 0;
    QLOG_VERBOSE << "Start reading BGRU layer, insize: " << insize << ", size: 2 * " << size;
    // Each direction needs vectors of its own. ReadGRUParams clears and refills what it is given,
    // so sharing them would leave fwdParams pointing at the reverse weights or at released
    // storage.
    FloatVector fiW, fsW, fb, riW, rsW, rb;
    const GruParams fwdParams = ReadGRUParams(fwd, fiW, fsW, fb);
    const GruParams revParams = ReadGRUParams(rev, riW, rsW, rb);
    QLOG_VERBOSE << "Creating a new BGRU layer:"
                 << "\n"
                 << "insize:   " << insize << "\n"
                 << "size: 2 * " << size << "\n"
                 << "gruMod:   " << gruMod << "\n"
                 << "residual: " << residual;
    // No reverse flag is passed: the argument order, forward before reverse, tells the directions
    // apart.
    network.AddBGRULayer(insize, size, fwdParams, revParams, gruMod, residual);
}

void NNLoader::LoadBLSTMLayer(const Value& fwd, const Value& rev, NNCaller& network) const {
    RequireTanh(fwd, "BLSTM");
    const int insize = GetPositiveInt(fwd, "insize");
    const int size = GetPositiveInt(fwd, "size");
    QLOG_VERBOSE << "Start reading BLSTM layer, insize: " << insize << ", size: 2 * " << size;
    // Eight vectors, four per direction, for the same reason as in LoadBGRULayer; all of them have
    // to live until AddBLSTMLayer returns.
    FloatVector fiW, fsW, fb, fp, riW, rsW, rb, rp;
    const LstmParams fwdParams = ReadLSTMParams(fwd, fiW, fsW, fb, fp);
    const LstmParams revParams = ReadLSTMParams(rev, riW, rsW, rb, rp);
    QLOG_VERBOSE << "Creating a new BLSTM layer:"
                 << "\n"
                 << "insize:   " << insize << "\n"
                 << "size: 2 * " << size;
    network.AddBLSTMLayer(insize, size, fwdParams, revParams);
}

}  // namespace BasecallCore
