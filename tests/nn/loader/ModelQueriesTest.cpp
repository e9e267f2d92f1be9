// The model queries and the layer tree: decode type, label length, input
// kind, the tree's annotations and its flattening.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/RapidJson.h"

#include "nn/loader/NNLoader.h"
#include "tests/nn/loader/ModelTestSupport.h"

namespace BasecallCore::test {
namespace {

using ::testing::ElementsAre;

std::string Tree(const std::string& meta, const std::string& layers) {
    return R"({"type": "serial", )" + (meta.empty() ? std::string() : R"("meta": )" + meta + ", ") +
           R"("sublayers": [)" + layers + "]}";
}

TEST(ModelQueries, DecodeType) {
    struct Case {
        std::string model;
        DecodeType expected;
    };
    const std::string gnts = R"({"type": "GlobalNormTwoState", "size": 40})";
    const std::string catmod = R"({"type": "GlobalNormTwoStateCatMod", "output_alphabet": "ACGT",
        "modified_base_long_names": [], "can_nmods": [0, 0, 0, 0], "size": 40})";
    const std::string flatTail = R"("layers": [{"type": "softmax"}], "weights": {}})";
    for (const Case& c : {
             Case{Tree(R"({"transducer": false})", catmod), DecodeType::Flipflop},
             Case{Tree("", gnts), DecodeType::Flipflop},
             Case{Tree(R"({"transducer": false})", R"({"type": "softmax"})"), DecodeType::Nontransducer},
             Case{Tree(R"({"transducer": true})", R"({"type": "softmax"})"), DecodeType::Transducer},
             Case{Tree("", R"({"type": "softmax_old"})"), DecodeType::Transducer},
             Case{Tree("{}", R"({"type": "softmax"})"), DecodeType::Transducer},
             Case{"{" + flatTail, DecodeType::Nontransducer},
             Case{R"({"meta": {"transducer": 1}, )" + flatTail, DecodeType::Nontransducer},
             Case{R"({"meta": {"transducer": true}, )" + flatTail, DecodeType::Transducer},
             // Both members: read as the layer-tree encoding.
             Case{R"({"type": "serial", "sublayers": [{"type": "softmax"}], "layers": 5})",
                  DecodeType::Transducer},
         }) {
        SCOPED_TRACE(c.model);
        const TempModel model(c.model);
        EXPECT_EQ(NNLoader(model.path(), 1.0f, 1.0f).GetDecodeType(), c.expected);
    }
}

TEST(ModelQueries, LabelLengthFromOutputSize) {
    for (const auto& [size, k] : {std::pair{5, 1u}, std::pair{17, 2u}, std::pair{65, 3u}, std::pair{257, 4u},
                                  std::pair{1025, 5u}, std::pair{4097, 6u}}) {
        const TempModel model(Tree("", R"({"type": "softmax", "size": )" + std::to_string(size) + "}"));
        EXPECT_EQ(NNLoader(model.path(), 1.0f, 1.0f).GetLablLength(), k) << size;
    }
}

TEST(ModelQueries, RawInputKind) {
    struct Case {
        std::string model;
        bool raw;
    };
    const std::string conv = R"({"type": "convolution"}, {"type": "softmax"})";
    const std::string flat = R"(, "layers": [{"type": "softmax"}], "weights": {}})";
    for (const Case& c : {Case{Tree("", conv), true},
                          Case{Tree(R"({"feature_function": "raw"})", R"({"type": "softmax"})"), false},
                          Case{R"({"meta": {"feature_function": "RAW"})" + flat, true},
                          Case{R"({"meta": {"feature_function": "Raw"})" + flat, true},
                          Case{R"({"meta": {"feature_function": "raw "})" + flat, false},
                          Case{R"({"meta": {})" + flat, false}}) {
        SCOPED_TRACE(c.model);
        const TempModel model(c.model);
        EXPECT_EQ(NNLoader(model.path(), 1.0f, 1.0f).IsRawModel(), c.raw);
    }
}

TEST(LayerTree, AcceptedWrappers) {
    // reverse or residual around GRU, reverse around LSTM, a record without
    // type or children before the last position, and the former names.
    const TempModel model(Tree("", R"({"type": "reverse", "sublayer": {"type": "LSTM"}},
        {"type": "residual", "sublayer": {"type": "GruMod"}},
        {"type": "reverse", "sublayers": [{"type": "GRU"}]}, {},
        {"type": "softmax_old"})"));
    const NNLoader loader(model.path(), 1.0f, 1.0f);
    EXPECT_EQ(loader.GetDecodeType(), DecodeType::Transducer);
}

TEST(LayerTree, CollectLayersWalksWrappersInDocumentOrder) {
    rapidjson::Document doc;
    doc.Parse(R"({"type": "serial", "sublayers": [{"type": "convolution", "id": 1},
        {"type": "reverse", "sublayer": {"type": "GRU", "id": 2}},
        {"type": "parallel", "id": 3, "sublayers": [{"type": "GRU", "id": 4},
            {"type": "reverse", "sublayer": {"type": "GRU", "id": 5}}]},
        5, {}, {"type": "softmax", "id": 6}]})");
    auto ids = [](const std::vector<const rapidjson::Value*>& list) {
        std::vector<int> out;
        for (const auto* v : list) {
            out.push_back((*v)["id"].GetInt());
        }
        return out;
    };
    std::vector<const rapidjson::Value*> list;
    NNLoader::CollectLayers(doc, list, false);
    EXPECT_THAT(ids(list), ElementsAre(1, 2, 3, 6));
    std::vector<const rapidjson::Value*> pair;
    NNLoader::CollectLayers(*list[2], pair, true);
    EXPECT_THAT(ids(pair), ElementsAre(4, 5));

    // "sublayer" wins over "sublayers", even when null.
    rapidjson::Document both;
    both.Parse(R"({"type": "serial", "sublayer": null, "sublayers": [{"type": "softmax"}]})");
    std::vector<const rapidjson::Value*> none;
    NNLoader::CollectLayers(both, none, false);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace BasecallCore::test
