/*
 * Reads a JSON model file once, checks it, then answers questions about it and fills a network
 * from the same parsed document. A root member "type" marks a tree of nested layer records and
 * "layers" a plain list; the queries branch on these two tests, the tree form first. The
 * constructor's checks must come before any query, because ValidateLayers also rewrites the tree,
 * renaming some types and adding flag members. Queries on the tree flatten it with CollectLayers
 * into pointers to its records, and InModelFile adds the file's path to the errors they raise.
 */
#include "nn/loader/NNLoader.h"

#include <cctype>
#include <cmath>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "common/logger/Log.h"
#include "nn/loader/LoaderSupport.h"

namespace BasecallCore {

using namespace loader_detail;

namespace {

// These types must stand at the end of the network, and no other type may. "softmax_old" is listed
// because ValidateLayers tests the name as read from the file, before renaming it.
bool IsOutputType(const std::string& type) {
    return type == "softmax" || type == "softmax_old" || type == "GlobalNormTwoState" ||
           type == "GlobalNormTwoStateCatMod";
}

bool IsFlipflopType(const std::string& type) {
    return type == "GlobalNormTwoState" || type == "GlobalNormTwoStateCatMod";
}

std::string ToUpper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values, which bytes above 127 become where char is signed.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// NaN and infinity fail the first test, zero and negative values the second. The constructor
// relies on this when it takes the reciprocals of both temperatures.
void CheckTemperature(const char* name, float value) {
    if (!std::isfinite(value) || !(value > 0.0f)) {
        std::ostringstream text;
        text << name << " must be a finite number above 0, but is " << value << ".";
        throw std::runtime_error(text.str());
    }
}

// "meta" is optional; when present it is an object whose input settings are
// strings.
void CheckMeta(const Value& root) {
    const Value* meta = FindMember(root, "meta");
    if (meta == nullptr) {
        return;
    }
    if (!meta->IsObject()) {
        ThrowMemberType("meta", "an object");
    }
    // The returned strings are dropped: the calls are made because GetStringOr throws when a
    // member is present but is no string.
    GetStringOr(*meta, "feature_function");
    GetStringOr(*meta, "trainer");
}

// Product of the convolution strides, refused when it leaves the 32-bit
// range of the network's total stride.
void MultiplyStride(std::uint64_t& product, const Value& layer) {
    // The product is tested after each factor, so it enters at no more than 2^31 - 1, and
    // multiplying by another 32-bit stride cannot overflow 64 bits.
    product *= static_cast<std::uint64_t>(GetPositiveInt(layer, "stride"));
    if (product > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error("The convolution strides of the model multiply to more than " +
                                 std::to_string(std::numeric_limits<std::int32_t>::max()) + ".");
    }
}

// Finds k for an output size of 4^k + 1 by dividing by 4 until 1 is left. A size of 1025 gives
// 1024 states, then 256, 64, 16, 4 and 1, so k = 5. A size of 41 gives 40, then 10, which 4 does
// not divide, and is refused.
std::uint64_t LabelLengthFromSize(int size) {
    const std::int64_t states = static_cast<std::int64_t>(size) - 1;
    std::int64_t rest = states;
    std::uint64_t count = 0;
    // Zero states would divide by 4 without remainder for ever, so small and negative counts must
    // not enter the loop. A single state, 4^0, is refused here as well.
    if (states >= 4) {
        while (rest % 4 == 0) {
            rest /= 4;
            ++count;
            if (rest == 1) {
                return count;
            }
        }
    }
    throw std::runtime_error("Unsupported number of states: " + std::to_string(states) +
                             ". State count should be a positive power of 4.");
}

}  // namespace

NNLoader::NNLoader(const std::string& modelFile, float temp_weight, float temp_bias) : model_path(modelFile) {
    stream.open(modelFile, std::ios::in | std::ios::binary);
    if (!stream) {
        throw std::runtime_error("Model File \"" + modelFile + "\" could not be opened.");
    }
    // The temperatures are checked before the divisions below, and inside InModelFile so that the
    // error also names the model file.
    InModelFile(model_path, [&] {
        CheckTemperature("temp_weight", temp_weight);
        CheckTemperature("temp_bias", temp_bias);
    });
    inv_temp_weight = 1.0f / temp_weight;
    inv_temp_bias = 1.0f / temp_bias;

    // The whole file at once; iterative parsing keeps deeply nested input
    // from exhausting the stack. A parse error leaves the document null,
    // which the encoding test below refuses.
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // Opened but unreadable (a folder, an I/O error).
        throw std::runtime_error("Model File \"" + modelFile + "\" could not be opened.");
    }
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError()) {
        document.SetNull();
    }
    // A null document has no members, so text that is not JSON and JSON without either marker get
    // the same error.
    if (!IsCorvanetModel() && !IsTrembyModel()) {
        throw std::runtime_error("Model File \"" + modelFile + "\" is not a valid NN model file.");
    }

    InModelFile(model_path, [&] {
        CheckMeta(document);
        // A document with both "type" and "layers" is taken as a tree, here and in the queries.
        // The walk starts at the root as the last layer, outside any reverse or residual wrapper;
        // checkLayerList then looks at the result as a flat list.
        if (IsTrembyModel()) {
            ValidateLayers(document, true, false, false, 0);
            checkLayerList();
        } else {
            checkCorvanetLayers();
        }
    });
}

bool NNLoader::IsTrembyModel() const { return HasMember(document, "type"); }

bool NNLoader::IsCorvanetModel() const { return HasMember(document, "layers"); }

// The pointers lead into the document and hold only while its records are not changed or moved. A
// parallel record stays one entry, with its branches unopened.
std::vector<const NNLoader::Value*> NNLoader::layerList() const {
    std::vector<const Value*> list;
    CollectLayers(document, list, false);
    return list;
}

void NNLoader::LoadInto(NNCaller& network) const {
    if (IsTrembyModel()) {
        InModelFile(model_path, [&] { LoadTrembyInto(network); });
    } else if (IsCorvanetModel()) {
        InModelFile(model_path, [&] { LoadCorvanetInto(network); });
    } else {
        throw std::runtime_error("Unrecognised model file format in NNLoader::LoadInto()");
    }
}

// A flip-flop output layer decides the result alone. Otherwise the tree form defaults to
// Transducer and the list form to Nontransducer, and "transducer" under "meta", if present,
// overrides either default.
DecodeType NNLoader::GetDecodeType() const {
    DecodeType result = DecodeType::Nontransducer;
    InModelFile(model_path, [&] {
        if (IsTrembyModel()) {
            const auto list = layerList();
            if (!list.empty() && IsFlipflopType(GetStringOr(*list.back(), "type"))) {
                result = DecodeType::Flipflop;
                // This leaves the lambda only, which skips the "meta" override below; the method
                // still returns result.
                return;
            }
            result = DecodeType::Transducer;
        } else if (IsCorvanetModel()) {
            result = DecodeType::Nontransducer;
        } else {
            throw std::runtime_error("NNLoader::GetDecodeType called on invalid model");
        }
        const Value* meta = FindMember(document, "meta");
        const Value* transducer = meta == nullptr ? nullptr : FindMember(*meta, "transducer");
        if (transducer != nullptr) {
            // Any value but the JSON true, a number 1 included, selects Nontransducer.
            result = transducer->IsTrue() ? DecodeType::Transducer : DecodeType::Nontransducer;
        }
    });
    return result;
}

// Multiplies the strides of the convolution layers: strides 2 and 5 give 10, and a model without
// convolutions gives 1. Strides of other layer types are not read.
std::uint64_t NNLoader::GetEventStride() const {
    std::uint64_t product = 1;
    InModelFile(model_path, [&] {
        if (IsTrembyModel()) {
            const auto list = layerList();
            for (std::size_t i = 0; i < list.size(); ++i) {
                const std::string type = GetStringOr(*list[i], "type");
                if (type == "convolution") {
                    InLayer(DescribeLayer(i, type), [&] { MultiplyStride(product, *list[i]); });
                }
            }
        } else if (IsCorvanetModel()) {
            const Value& layers = *FindMember(document, "layers");
            for (rapidjson::SizeType i = 0; i < layers.Size(); ++i) {
                const std::string type = GetString(layers[i], "type");
                if (type == "convolution") {
                    InLayer(DescribeLayer(i, type), [&] { MultiplyStride(product, layers[i]); });
                }
            }
        } else {
            throw std::runtime_error("NNLoader::GetEventStride called on invalid model");
        }
    });
    return product;
}

// Derives the label length from the last layer's output size, except for flip-flop models, which
// have length 1 whatever their size.
std::uint64_t NNLoader::GetLablLength() const {
    std::uint64_t length = 0;
    InModelFile(model_path, [&] {
        const Value* last = nullptr;
        std::size_t index = 0;
        if (IsTrembyModel()) {
            const auto list = layerList();
            if (list.empty()) {
                throw std::runtime_error("No neural network layers found.");
            }
            last = list.back();
            index = list.size() - 1;
            if (IsFlipflopType(GetStringOr(*last, "type"))) {
                length = 1;
                return;
            }
        } else if (IsCorvanetModel()) {
            const Value& layers = *FindMember(document, "layers");
            if (layers.Empty()) {
                throw std::runtime_error("Error loading RNN model. No layers found.");
            }
            index = layers.Size() - 1;
            last = &layers[layers.Size() - 1];
        } else {
            throw std::runtime_error("NNLoader::GetLablLength called on invalid model");
        }
        // The index counts from 0 and DescribeLayer adds 1, so a bad size in the last of five
        // layers is reported for layer 5.
        InLayer(DescribeLayer(index, GetStringOr(*last, "type")),
                [&] { length = LabelLengthFromSize(GetInt(*last, "size")); });
    });
    return length;
}

// The tree form counts as raw when its first layer is a convolution; the list form when
// "feature_function" under "meta" spells "raw" in any mix of cases. A missing or non-string value
// there means not raw.
bool NNLoader::IsRawModel() const {
    bool raw = false;
    InModelFile(model_path, [&] {
        if (IsTrembyModel()) {
            const auto list = layerList();
            if (list.empty()) {
                throw std::runtime_error("No neural network layers found.");
            }
            raw = GetStringOr(*list.front(), "type") == "convolution";
        } else if (IsCorvanetModel()) {
            const Value* meta = FindMember(document, "meta");
            const Value* feature = meta == nullptr ? nullptr : FindMember(*meta, "feature_function");
            raw = feature != nullptr && feature->IsString() &&
                  ToUpper(std::string(feature->GetString(), feature->GetStringLength())) == "RAW";
        } else {
            throw std::runtime_error("NNLoader::IsRawModel called on invalid model");
        }
    });
    return raw;
}

// ---------------------------------------------------------------------------
// The layer tree.

namespace {

// Deeper trees are refused: the walks below recurse once per level.
constexpr int kMaxTreeDepth = 100;

}  // namespace

// Walks the tree depth-first, checks each leaf and rewrites its record. residual and reverse are
// passed by value and, once set by a wrapper, hold for all leaves below it but not for its
// siblings. last stays true only along the final child of each wrapper, so it marks the leaf that
// must be the output layer.
void NNLoader::ValidateLayers(Value& v, bool last, bool residual, bool reverse, int depth) {
    if (v.IsNull()) {
        return;
    }
    if (depth > kMaxTreeDepth) {
        throw std::runtime_error("Model layer tree is nested deeper than " + std::to_string(kMaxTreeDepth) +
                                 " levels.");
    }
    // A "type" that is no string throws here. A value that is no object reads as having no type
    // and no children, and is passed over without taking a layer number.
    const std::string T = GetStringOr(v, "type");

    if (T.empty() || T == "serial" || T == "reverse" || T == "residual" || T == "parallel") {
        if (T == "residual") {
            residual = true;
        }
        if (T == "reverse") {
            reverse = true;
        }
        // CollectLayersAt looks up the two spellings in the same order. The walks must agree on
        // this, or the layers used would not be the ones checked.
        Value* children = FindMember(v, "sublayer");
        if (children == nullptr) {
            children = FindMember(v, "sublayers");
        }
        if (children == nullptr) {
            return;
        }
        if (children->IsArray()) {
            const rapidjson::SizeType n = children->Size();
            for (rapidjson::SizeType i = 0; i < n; ++i) {
                // A leaf adds members to its own record, never to the array it sits in, so
                // children stays valid throughout the loop.
                ValidateLayers((*children)[i], last && i + 1 == n, residual, reverse, depth + 1);
            }
        } else if (children->IsObject()) {
            ValidateLayers(*children, last, residual, reverse, depth + 1);
        }
        return;
    }

    // Leaves are numbered in the order visited across the whole tree, so the count is kept outside
    // the recursion.
    const int leaf = validated_leaves++;
    InLayer(DescribeLayer(static_cast<std::size_t>(leaf), T), [&] {
        auto& allocator = document.GetAllocator();
        const bool output = IsOutputType(T);
        // Refuses both an output layer before the end and another kind of layer at the end; the
        // text gains "not " in the second case.
        if (output != last) {
            throw std::runtime_error("Layer type '" + T + "' must " + (last ? "" : "not ") +
                                     "be last layer.");
        }
        if (T == "GRU" || T == "GruMod") {
            // T is a copy, so it still holds the name from the file after the record is renamed.
            // The GruMod member added next keeps the distinction that the shared name loses.
            FindMember(v, "type")->SetString("GRU");
            v.AddMember("GruMod", T == "GruMod" ? 1 : 0, allocator);
        } else if (T == "LSTM") {
            // GRU layers may be both reversed and residual, LSTM layers reversed only, and the
            // remaining types neither.
            if (residual) {
                throw std::runtime_error("Layer type '" + T + "' does not support residual.");
            }
        } else {
            if (T == "softmax_old") {
                FindMember(v, "type")->SetString("softmax");
            } else if (!output && T != "feed-forward" && T != "convolution") {
                throw std::runtime_error("Layer type '" + T + "' has no loading implemented.");
            }
            if (reverse) {
                throw std::runtime_error("Layer type '" + T + "' does not support reverse.");
            }
            if (residual) {
                throw std::runtime_error("Layer type '" + T + "' does not support residual.");
            }
        }
        // Adding a member can move the record's member array, so a pointer from FindMember must
        // not be kept across these calls. The lookups below are made afterwards for that reason.
        v.AddMember("reverse", reverse ? 1 : 0, allocator);
        v.AddMember("residual", residual ? 1 : 0, allocator);

        if (T == "GlobalNormTwoState") {
            // The flip-flop decoder reads exactly the 40 transition columns
            // of four bases; any other width would fail every chunk later.
            const int size = GetInt(v, "size");
            if (size != 40) {
                throw std::runtime_error("Member 'size' is " + std::to_string(size) +
                                         ", but a GlobalNormTwoState layer has the 40 flip-flop columns.");
            }
        }
        if (T == "GlobalNormTwoStateCatMod") {
            const Value* alphabet = FindMember(v, "output_alphabet");
            if (alphabet == nullptr || !HasMember(v, "modified_base_long_names")) {
                throw std::runtime_error(
                    "Model contains GlobalNormTwoStateCatMod layer without output_alphabet and "
                    "modified_base_long_names");
            }
            if (!alphabet->IsString()) {
                ThrowMemberType("output_alphabet", "a string");
            }
            // The alphabet and the joined names are kept in the loader itself, so they can be had
            // without searching the tree again.
            output_alphabet.assign(alphabet->GetString(), alphabet->GetStringLength());
            std::vector<const char*> names;
            AppendArray<const char*>(v, "modified_base_long_names", names);
            modified_base_long_names.clear();
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) {
                    // The separator goes before each name but the first, so names "a" and "b" give
                    // "a b" with no space at either end.
                    modified_base_long_names += ' ';
                }
                modified_base_long_names += names[i];
            }

            // The decoder reads 40 flip-flop columns, then one column per
            // modified base plus one; the alphabet has a letter per base.
            std::vector<std::int32_t> counts;
            AppendArray<std::int32_t>(v, "can_nmods", counts);
            if (counts.size() != 4) {
                throw std::runtime_error("Member 'can_nmods' must hold exactly 4 counts, but holds " +
                                         std::to_string(counts.size()) + ".");
            }
            // Four non-negative 32-bit counts cannot overflow a 64-bit sum.
            std::int64_t nmods = 0;
            for (const std::int32_t count : counts) {
                if (count < 0) {
                    throw std::runtime_error("Member 'can_nmods' must not hold negative counts.");
                }
                nmods += count;
            }
            const std::int64_t letters = 4 + nmods;
            if (static_cast<std::int64_t>(output_alphabet.size()) != letters) {
                throw std::runtime_error(
                    "Member 'output_alphabet' has " + std::to_string(output_alphabet.size()) +
                    " letters, but the modified-base counts need " + std::to_string(letters) + ".");
            }
            // Counts of 1, 1, 0 and 0 give nmods = 2, so 6 letters and 40 + 3 = 43 columns. With
            // no modified bases the extra column goes too, leaving 4 letters and 40 columns.
            const std::int64_t columns = 40 + (nmods > 0 ? nmods + 1 : 0);
            const int size = GetInt(v, "size");
            if (size != columns) {
                throw std::runtime_error("Member 'size' is " + std::to_string(size) +
                                         ", but 40 flip-flop columns and the modified-base columns "
                                         "need " +
                                         std::to_string(columns) + ".");
            }
        }
    });
}

// The network must end in its output layer: the tree walk above cannot see
// a last branch that holds no leaf at all.
void NNLoader::checkLayerList() const {
    const auto list = layerList();
    if (list.empty()) {
        throw std::runtime_error("Model has no layers: an output layer must be last layer.");
    }
    const std::string last = GetStringOr(*list.back(), "type");
    // A tree ending in a parallel record is refused here too: the list keeps that record whole,
    // and "parallel" is no output type, even if its last branch ends in one.
    if (!IsOutputType(last)) {
        throw LayerError("Layer type '" + last + "' must be last layer.",
                         DescribeLayer(list.size() - 1, last));
    }
}

namespace {

// Appends the leaves below record in document order. Unlike ValidateLayers it changes nothing, and
// it treats a "type" that is no string as absent instead of throwing.
void CollectLayersAt(const NNLoader::Value& record, std::vector<const NNLoader::Value*>& list,
                     bool expandParallel, int depth) {
    // Null and other non-object children add no entry, which is how a wrapper can turn out to hold
    // no layers.
    if (!record.IsObject()) {
        return;
    }
    if (depth > kMaxTreeDepth) {
        throw std::runtime_error("Model layer tree is nested deeper than " + std::to_string(kMaxTreeDepth) +
                                 " levels.");
    }
    const Value* typeValue = FindMember(record, "type");
    const std::string type = typeValue != nullptr && typeValue->IsString()
                                 ? std::string(typeValue->GetString(), typeValue->GetStringLength())
                                 : std::string();
    const bool wrapper = type.empty() || type == "serial" || type == "reverse" || type == "residual" ||
                         (type == "parallel" && expandParallel);
    if (!wrapper) {
        list.push_back(&record);
        return;
    }
    const Value* children = FindMember(record, "sublayer");
    if (children == nullptr) {
        children = FindMember(record, "sublayers");
    }
    if (children == nullptr) {
        return;
    }
    if (children->IsArray()) {
        for (const Value& child : children->GetArray()) {
            // Passing false means expandParallel opens only the record the walk began with; a
            // parallel record nested deeper is listed as one entry.
            CollectLayersAt(child, list, false, depth + 1);
        }
    } else if (children->IsObject()) {
        CollectLayersAt(*children, list, false, depth + 1);
    }
}

}  // namespace

// Entries are added behind what list already holds; it is not cleared first.
void NNLoader::CollectLayers(const Value& record, std::vector<const Value*>& list, bool expandParallel) {
    CollectLayersAt(record, list, expandParallel, 0);
}

}  // namespace BasecallCore
