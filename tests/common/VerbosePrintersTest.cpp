// The verbose text form of vectors and views, and text built only when a
// record is written.

#include "common/VerbosePrinters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace BasecallCore {
namespace {

using skua::data_wrappers::ToString;
using skua::data_wrappers::VecView;

TEST(VerbosePrinters, TextForms) {
    std::vector<float> empty;
    EXPECT_EQ(ToString(VecView<float>(empty), false, 100, 0), "[type  float, size 0, stride 1] {}");
    std::vector<float> emptied{1, 2, 3, 4};
    // Clearing keeps the storage, so the size is 0 while the capacity stays 4.
    emptied.clear();
    EXPECT_EQ(ToString(emptied, false, 100), "[size 0, capacity 4] {}");
    std::vector<float> three{1, 2, 3};
    // Makes the capacity differ from the size, so mixing up the two would show in the text.
    three.reserve(4);
    EXPECT_EQ(ToString(three, false, 100), "[size 3, capacity 4] {1; 2; 3}");

    std::vector<int> items(102);
    for (int i = 0; i < 102; ++i) {
        items[i] = i;
    }
    // With a limit of 100, the first 100 items and the last one are printed. For 101 items that is
    // all of them, so no dots appear.
    const VecView<int> view101(items.data(), 101, 1);
    const std::string whole = ToString(view101, false, 100, 0);
    EXPECT_NE(whole.find("99; 100}"), std::string::npos);
    // One item more, and item 100 falls between the first hundred and the last, so dots stand in
    // for it.
    const std::string cut = ToString(VecView<int>(items.data(), 102, 1), false, 100, 0);
    EXPECT_NE(cut.find("98; 99; ...; 101}"), std::string::npos);
    EXPECT_EQ(cut.find("; 100;"), std::string::npos);
    // Passing true prints every item whatever the limit.
    EXPECT_NE(ToString(VecView<int>(items.data(), 102, 1), true, 100, 0).find("99; 100; 101}"),
              std::string::npos);

    std::vector<float> twelve(12, 0.5f);
    // Compares from the brace on, which leaves out the size and capacity.
    EXPECT_EQ(ToString(twelve, false, 10).substr(ToString(twelve, false, 10).find('{')),
              "{0.5; 0.5; 0.5; 0.5; 0.5; 0.5; 0.5; 0.5; 0.5; 0.5; ...; 0.5}");

    // A stride of 3 reads positions 0, 3 and 6, so a 9 in the output would mean a wrong step.
    std::vector<float> strided{1, 9, 9, 2, 9, 9, 3};
    EXPECT_EQ(ToString(VecView<float>(strided.data(), 3, 3), false, 100, 0),
              "[type  float, size 3, stride 3] {1; 2; 3}");
    // Numbers appear with six significant digits, and very large or small ones in exponent form.
    std::vector<float> numbers{0.5f, 1234567.0f, 0.00001f, 1.0f / 3.0f};
    EXPECT_EQ(ToString(VecView<float>(numbers), false, 100, 0),
              "[type  float, size 4, stride 1] {0.5; 1.23457e+06; 1e-05; 0.333333}");
    // A stream would print this type as characters, so the items have to be widened to numbers
    // first.
    std::vector<std::int8_t> bytes{1, -2};
    EXPECT_EQ(ToString(bytes, false, 100), "[size 2, capacity 2] {1; -2}");
}

TEST(VerbosePrinters, DeferredTextIsBuiltWhenStreamed) {
    std::vector<float> values{1};
    const DeferredText text = DeferredVector(values, 100);
    values.push_back(2);  // the text refers to the vector, not a copy
    std::ostringstream out;
    // The text is built here, after the second value was added, so both values appear.
    out << text;
    EXPECT_EQ(out.str().substr(out.str().find('{')), "{1; 2}");
    // A default DeferredText has no function to call, so streaming it throws instead of printing
    // nothing.
    std::ostringstream none;
    EXPECT_THROW(none << DeferredText(), std::bad_function_call);
}

}  // namespace
}  // namespace BasecallCore
