/*
 * Pins how a number held in a boost::any is converted to a requested arithmetic type, and how
 * attribute maps are grouped. The conversion depends on the exact stored type, so the tests choose
 * literals and casts with care. Integers follow the ordinary C++ narrowing rules, floating values
 * must fit the integer type once truncated, and other contents throw. The last test combines both
 * headers by reading a number out of nested groups.
 */
#include "data_api/types/AnyToNumber.h"
#include "data_api/types/AttributeMap.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace DataAPI {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(AnyToNumberTest, AcceptsEveryNumericKind) {
    // Suffixes and casts select the stored type. Several values lie beyond the signed range of
    // their width, so a wrong signedness would show: 250 read as a signed byte would be -6, and
    // 60000 as a signed short would be -5536.
    const AttributeMap attributes{
        {"i8", static_cast<signed char>(-5)},
        {"u8", static_cast<unsigned char>(250)},
        {"i16", static_cast<short>(-300)},
        {"u16", static_cast<unsigned short>(60000)},
        {"i32", -70000},
        {"u32", 4000000000U},
        {"i64", -5000000000L},
        {"u64", 9000000000UL},
        {"f32", 2.75F},
        {"f64", -2.75},
    };
    EXPECT_EQ(AnyToNumber<int>(attributes.at("i8")), -5);
    EXPECT_EQ(AnyToNumber<int>(attributes.at("u8")), 250);
    EXPECT_EQ(AnyToNumber<int>(attributes.at("i16")), -300);
    EXPECT_EQ(AnyToNumber<std::uint32_t>(attributes.at("u16")), 60000U);
    EXPECT_EQ(AnyToNumber<double>(attributes.at("i32")), -70000.0);
    EXPECT_EQ(AnyToNumber<std::int64_t>(attributes.at("u32")), 4000000000LL);
    EXPECT_EQ(AnyToNumber<std::int64_t>(attributes.at("i64")), -5000000000LL);
    EXPECT_EQ(AnyToNumber<std::uint64_t>(attributes.at("u64")), 9000000000ULL);
    // 2.75 is exact in binary, so float and double can be compared without a tolerance.
    EXPECT_EQ(AnyToNumber<double>(attributes.at("f32")), 2.75);
    EXPECT_EQ(AnyToNumber<float>(attributes.at("f64")), -2.75F);
}

TEST(AnyToNumberTest, OrdinaryConversionRules) {
    // Floating values truncate toward zero.
    EXPECT_EQ(AnyToNumber<int>(boost::any(2.9)), 2);
    EXPECT_EQ(AnyToNumber<int>(boost::any(-2.9F)), -2);
    // Integers to a narrower kind keep their low bits.
    EXPECT_EQ(AnyToNumber<std::uint8_t>(boost::any(0x1234)), 0x34);
    // The low 16 bits are all ones, which is -1 in a signed 16-bit type.
    EXPECT_EQ(AnyToNumber<std::int16_t>(boost::any(0xFFFFUL)), -1);
    EXPECT_EQ(AnyToNumber<std::uint32_t>(boost::any(-1L)), 0xFFFFFFFFU);
}

TEST(AnyToNumberTest, RefusesValuesThatAreNotNumbers) {
    const char* text = "Unsupported numeric type for generic conversion.";
    // Types close to supported ones are refused too: plain char is distinct from signed and
    // unsigned char, and long long is distinct from long even where both have 64 bits. An empty
    // any gives the same message.
    for (const boost::any& value :
         {boost::any(std::string("12")), boost::any(), boost::any(true), boost::any('c'),
          boost::any(static_cast<long long>(1)), boost::any(1.0L)}) {
        EXPECT_THAT([&] { (void)AnyToNumber<int>(value); }, ThrowsMessage<std::runtime_error>(StrEq(text)));
    }
}

// C++ leaves converting an out-of-range floating value to an integer undefined, so these throw
// where integers would wrap. The test applies to the truncated value: 127.9 fits a signed byte as
// 127, but 128 does not.
TEST(AnyToNumberTest, RefusesFloatingValuesOutsideIntegerRange) {
    EXPECT_THROW((void)AnyToNumber<int>(boost::any(std::nan(""))), std::runtime_error);
    EXPECT_THROW((void)AnyToNumber<std::uint32_t>(boost::any(-1.0)), std::runtime_error);
    EXPECT_THROW((void)AnyToNumber<std::int8_t>(boost::any(128.0F)), std::runtime_error);
    EXPECT_THROW((void)AnyToNumber<std::uint64_t>(boost::any(1e30)), std::runtime_error);
    // The edges that still truncate into range are accepted.
    EXPECT_EQ(AnyToNumber<std::uint32_t>(boost::any(-0.5)), 0U);
    EXPECT_EQ(AnyToNumber<std::int8_t>(boost::any(127.9)), 127);
    // The lowest 64-bit integer, -2^63, is a power of two and therefore exact as a double, so the
    // lower bound has to be inclusive.
    EXPECT_EQ(AnyToNumber<std::int64_t>(boost::any(-9223372036854775808.0)),
              std::numeric_limits<std::int64_t>::min());
}

TEST(AttributeMapTest, GroupsHoldOrderedAttributeMaps) {
    AttributeGroups groups;
    groups["channel_id"]["digitisation"] = 8192.0;
    groups["channel_id"]["channel_number"] = std::string("139");
    groups["raw_data"]["read_number"] = static_cast<int>(7);
    EXPECT_EQ(groups.begin()->first, "channel_id");
    // Keys are sorted, not kept in insertion order: "channel_number" comes first although it was
    // added second.
    EXPECT_EQ(groups.at("channel_id").begin()->first, "channel_number");
    EXPECT_EQ(AnyToNumber<std::uint32_t>(groups.at("raw_data").at("read_number")), 7U);
    EXPECT_EQ(boost::any_cast<std::string>(groups.at("channel_id").at("channel_number")), "139");
    // Lookup with at throws for an absent group, whereas the operator[] used above would insert an
    // empty one.
    EXPECT_THROW((void)groups.at("tracking_id"), std::out_of_range);
}

}  // namespace
}  // namespace DataAPI
