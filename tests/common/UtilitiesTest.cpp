/*
 * Checks the text helpers with fixed inputs: formatting, type names, relative paths, base
 * sequences and their number codes, and shortened texts. The calls are independent of one another,
 * and the cases sit at the edges, such as empty input, full buffers and codes out of range.
 */
#include "common/Utilities.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

TEST(StringFormat, StackBufferBoundaryAndLongTexts) {
    // With its closing zero, a text of 1023 characters fills 1024 bytes exactly, while 1024
    // characters need one byte more.
    for (const std::size_t length : {0u, 1023u, 1024u, 5000u}) {
        std::string text(length, 'a');
        if (length > 0) {
            text.back() = 'z';  // the last character must survive
        }
        EXPECT_EQ(Common::StringFormat("%s", text.c_str()), text) << length;
    }
    EXPECT_EQ(Common::StringFormat("%d-%s-%.2f", 7, "x", 2.5), "7-x-2.50");
    // The zero character ends the result early, so "cd" is lost.
    EXPECT_EQ(Common::StringFormat("%s%c%s", "ab", 0, "cd"), "ab");
}

TEST(TypeNames, DemangledAndTidied) {
    EXPECT_EQ(Common::PrettyTypeName(typeid(std::vector<float>).name()), "vector<float>");
    EXPECT_EQ(Common::PrettyTypeName(typeid(unsigned int).name()), "unsigned int");
    // A text that cannot be demangled is not an error; it is tidied like a type name and loses its
    // spaces.
    EXPECT_EQ(Common::PrettyTypeName("not a mangled name"), "notamangledname");
    // Tidying alone keeps the allocator, which PrettyTypeName leaves out above. The space inside
    // "unsigned int" is kept because it belongs to the name.
    EXPECT_EQ(Common::TidyTypeName("std::vector<unsigned int, std::allocator<unsigned int> >"),
              "vector<unsigned int,allocator<unsigned int>>");
    EXPECT_EQ(Common::TidyTypeName("struct Foo"), "Foo");
}

TEST(MakeRelativePath, Cases) {
    struct Case {
        std::string path, base, expected;
    };
    // Slashes at the end of the base make no difference. From /x/q/r two steps up lead to /x,
    // hence ../../y/z. Equal paths give an empty text, and the base "/" leaves the path absolute.
    const Case cases[] = {
        {"/data/in/run1/a.fastq", "/data/in/", "run1/a.fastq"},
        {"/data/in/run1/a.fastq", "/data/in///", "run1/a.fastq"},
        {"/data/in/run1/a.fastq", "/data/in", "run1/a.fastq"},
        {"/x/y/z", "/x/q/r", "../../y/z"},
        {"/x/y", "/x/y", ""},
        {"/a/b", "/", "/a/b"},
        {"rel/a.fq", "rel", "a.fq"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::MakeRelativePath(c.path, c.base), c.expected) << c.path << " " << c.base;
    }
}

TEST(BaseTexts, WhitespaceAndReverseComplement) {
    EXPECT_EQ(Common::RemoveWhitespace(" a\tb\r\n\v\f"), "ab");
    // The bytes of a character outside ASCII must not be taken for whitespace.
    EXPECT_EQ(Common::RemoveWhitespace("\xc3\xa9 x"), "\xc3\xa9x");
    EXPECT_EQ(Common::ReverseComplement(""), "");
    // Read from the end, N becomes X and T, G, C, A become A, C, G, T. Lower-case letters are
    // unknown here and give X as well.
    EXPECT_EQ(Common::ReverseComplement("ACGTN"), "XACGT");
    EXPECT_EQ(Common::ReverseComplement("aC"), "GX");
    // This value is negative where char is signed, and must still count as an unknown base.
    EXPECT_EQ(Common::ReverseComplement(std::string(1, static_cast<char>(200))), "X");
}

TEST(BaseCodes, ConversionsAndOutOfRangeCodes) {
    EXPECT_EQ(Common::CodesToBases(std::vector<std::int8_t>{0, 1, 2, 3}), "ACGT");
    EXPECT_EQ(Common::CodesToBases(std::vector<std::int8_t>{4, -1, 127, 2}), "NNNG");
    const std::int8_t raw[] = {3, 3};
    EXPECT_EQ(Common::CodesToBases(raw, 2), "TT");
    // Lower-case letters are accepted here, unlike in ReverseComplement; an unknown letter gives
    // -1.
    EXPECT_EQ(Common::BasesToCodes("ACGTacgtN"), (std::vector<std::int32_t>{0, 1, 2, 3, 0, 1, 2, 3, -1}));
    // Each code c becomes 3 - c in reverse order: 2, 1, 0, 0 turns into 1, 2, 3, 3. Codes outside
    // 0 to 3 give -1.
    EXPECT_EQ(Common::ReverseComplementCodes({0, 0, 1, 2}), (std::vector<std::int8_t>{1, 2, 3, 3}));
    EXPECT_EQ(Common::ReverseComplementCodes({5, -3}), (std::vector<std::int8_t>{-1, -1}));
}

TEST(TextFormatting, TruncateAndFloat) {
    // The limit includes the three dots, so 6 leaves room for three letters. Below 3 the text is
    // simply cut, and a negative limit gives an empty text.
    EXPECT_EQ(Common::TruncateText("abcdefgh", 6), "abc...");
    EXPECT_EQ(Common::TruncateText("abcdefgh", 8), "abcdefgh");
    EXPECT_EQ(Common::TruncateText("abcdefgh", 3), "...");
    EXPECT_EQ(Common::TruncateText("abcdefgh", 2), "ab");
    EXPECT_EQ(Common::TruncateText("abcdefgh", -1), "");
    // Zeros at the end are dropped, but one decimal stays, so 7 gives "7.0". A value that rounds
    // to zero also loses its minus sign.
    const std::map<float, std::string> cases = {
        {2.5f, "2.5"}, {7.0f, "7.0"}, {-0.0001f, "0.0"}, {1.25f, "1.25"}, {-3.1f, "-3.1"}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(Common::FormatFloat(value, 3), expected) << value;
    }
}

}  // namespace
