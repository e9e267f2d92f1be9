// Reading nested JSON arrays into flat vectors and the gate views of the
// flat encoding.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/RapidJson.h"

#include "common/VerbosePrinters.h"
#include "nn/loader/NNLoader.h"
#include "tests/nn/loader/ModelTestSupport.h"

namespace BasecallCore::test {
namespace {

using skua::data_wrappers::ToString;
using skua::data_wrappers::VecView;
using ::testing::ElementsAre;

// Feeds small JSON texts through the loader's AppendArray and checks both results: the returned
// shape and the leaves added to a flat vector. The fixture needs a loader only to have an object
// to call, so it opens one good model and ignores its content. Parse puts each text into the
// shared document, and AppendArray then looks up a member of that document by key. The last test
// needs no fixture: it lays gate views over hand-made flat arrays and reads them back with Copy.
class JsonArrays : public ::testing::Test {
protected:
    const NNLoader loader{ModelPath("tremby_event_transducer.json"), 1.0f, 1.0f};

    // Each call replaces the value held in doc, so a reference from an earlier call then shows the
    // new JSON. Finish with one text before parsing the next.
    const rapidjson::Value& Parse(const char* text) {
        doc.Parse(text);
        return doc;
    }

    rapidjson::Document doc;
};

TEST_F(JsonArrays, ShapesAndLeavesInReadingOrder) {
    NNLoader::FloatVector out;
    // A missing key gives an empty shape, while the empty array below gives a shape of one
    // dimension with size 0. Callers can tell the two apart by the shape alone.
    EXPECT_TRUE(loader.AppendArray<double>(Parse(R"({"a": 1})"), "W", out).empty());
    EXPECT_TRUE(out.empty());

    EXPECT_THAT(loader.AppendArray<double>(Parse(R"({"W": []})"), "W", out), ElementsAre(0u));
    EXPECT_TRUE(out.empty());

    const auto shape = loader.AppendArray<double>(Parse(R"({"W": [[1, 2, 3], [4, 5, 6]]})"), "W", out);
    EXPECT_THAT(shape, ElementsAre(2u, 3u));
    // The text prints the capacity too, so it depends on how the shape vector grew: 2 for two
    // dimensions and 4 for the three dimensions further down.
    EXPECT_EQ(ToString(shape, false, 100), "[size 2, capacity 2] {2; 3}");
    EXPECT_THAT(out, ElementsAre(1, 2, 3, 4, 5, 6));

    // Appends after what the vector holds; numbers may stand beside arrays.
    EXPECT_THAT(loader.AppendArray<double>(Parse(R"({"W": [7, [8, 9]]})"), "W", out), ElementsAre(2u, 2u));
    // Three leaves arrive although the shape reads 2 x 2, so for a mixed array the product of the
    // shape is not the number of leaves.
    EXPECT_THAT(out, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9));

    const auto three = loader.AppendArray<double>(
        Parse(
            R"({"W": [[[1, 1, 1, 1], [1, 1, 1, 1], [1, 1, 1, 1]], [[1, 1, 1, 1], [1, 1, 1, 1], [1, 1, 1, 1]]]})"),
        "W", out);
    EXPECT_EQ(ToString(three, false, 100), "[size 3, capacity 4] {2; 3; 4}");
}

TEST_F(JsonArrays, ConversionsAndDuplicateKeys) {
    NNLoader::FloatVector floats;
    // 16777217 is 2^24 + 1, which a float cannot hold, so it rounds to the even neighbour
    // 16777216.
    loader.AppendArray<double>(Parse(R"({"W": [3, 16777217, -0.5], "W": [9]})"), "W", floats);
    EXPECT_THAT(floats, ElementsAre(3.0f, 16777216.0f, -0.5f));  // the first member is read
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(floats.data()) % 64, 0u);

    std::vector<std::int32_t> ints;
    EXPECT_THAT(loader.AppendArray<std::int32_t>(Parse(R"({"n": [1, 0, -2]})"), "n", ints), ElementsAre(3u));
    EXPECT_THAT(ints, ElementsAre(1, 0, -2));

    // The vector stores bare pointers, so the characters must outlive it; read them before doc is
    // parsed again.
    std::vector<const char*> texts;
    loader.AppendArray<const char*>(Parse(R"({"s": ["5mC", "6mA"]})"), "s", texts);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_STREQ(texts[1], "6mA");
}

// The first row fixes the size of dimension 2 at 2, and the second row then has 1. Nothing is
// rolled back: 1 and 2 stay in the vector, and 3 is not added.
TEST_F(JsonArrays, RaggedArrayKeepsLeavesReadBeforeTheFault) {
    NNLoader::FloatVector out;
    try {
        loader.AppendArray<double>(Parse(R"({"W": [[1, 2], [3]]})"), "W", out);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Can only load structured array. Sizes should be [size 2, capacity 2] "
                     "{2; 2}, but size in dimension 2 was 1");
    }
    EXPECT_THAT(out, ElementsAre(1, 2));
}

TEST_F(JsonArrays, LeavesOfTheWrongKindAreRefused) {
    std::vector<std::int32_t> ints;
    EXPECT_THROW(loader.AppendArray<std::int32_t>(Parse(R"({"n": [1.5]})"), "n", ints), std::runtime_error);
    // 4294967296 is 2^32, an integer but too wide for 32 bits, so it is refused rather than
    // wrapped to 0.
    EXPECT_THROW(loader.AppendArray<std::int32_t>(Parse(R"({"n": [4294967296]})"), "n", ints),
                 std::runtime_error);
    std::vector<const char*> texts;
    EXPECT_THROW(loader.AppendArray<const char*>(Parse(R"({"s": [null]})"), "s", texts), std::runtime_error);
    NNLoader::FloatVector floats;
    EXPECT_THROW(loader.AppendArray<double>(Parse(R"({"W": [true]})"), "W", floats), std::runtime_error);
}

TEST(GateViews, LaidOverTheFlatArrays) {
    // Two gates of c = 2 inputs and d = 1 unit.
    NNLoader::FloatVector input{1, 2, 3, 4};
    NNLoader::FloatVector recurrent{5, 6};
    NNLoader::FloatVector bias{7, 8};
    GateParams a;
    GateParams b;
    // Each gate takes the next c * d = 2 inputs, d * d = 1 recurrent value and d = 1 bias. Gate a
    // therefore gets 1, 2 and gate b gets 3, 4, in the order of the pointer list.
    NNLoader::MakeGateViews(input, recurrent, bias, 2, 1, {&a, &b});
    EXPECT_EQ(Copy(b.iW), (Dense{{3}, {4}}));
    EXPECT_EQ(Copy(b.sW), (Dense{{6}}));
    EXPECT_THAT(Copy(b.b), ElementsAre(8));
    EXPECT_EQ(Copy(a.iW), (Dense{{1}, {2}}));

    // Zero sizes give the views' stride error; absent biases their null error.
    for (const auto& [c, d] : {std::pair{0, 1}, std::pair{2, 0}}) {
        try {
            NNLoader::MakeGateViews(input, recurrent, bias, c, d, {&a});
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Strides (1,0) cannot be zero.");
        }
    }
    NNLoader::FloatVector none;
    try {
        NNLoader::MakeGateViews(input, recurrent, none, 2, 1, {&a});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot view nullptr with size > 0");
    }
    // Arrays shorter than the gates need are refused, never read past.
    EXPECT_THROW(NNLoader::MakeGateViews(input, recurrent, bias, 2, 1, {&a, &b, &a}), std::runtime_error);
}

}  // namespace
}  // namespace BasecallCore::test
