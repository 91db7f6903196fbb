/*
 * Pins down how the UpdateJson getters turn one JSON member into a typed variable. A call passes a
 * JSON value, a key, the target by reference and a force flag, and the tests look at the returned
 * bool and at the target afterwards. Holder builds the one-member objects they read, and three
 * parameter tables cover 32-bit, 8-bit and 64-bit integers. The remaining tests cover absent keys,
 * the return rule, refused types and the other getters.
 */
#include "common/JsonGetters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using nlohmann::json;

namespace {

struct sIntegerCase {
    const char* member;  // JSON text of the member "v"
    int64_t expected;
};

// The member is spliced in as raw JSON, so a text value must bring its own quotes: "-7" with
// quotes gives {"v":"-7"}, while -7 alone gives a number.
json Holder(const char* member) {
    return json::parse(std::string("{\"v\":") + member + "}");
}

}  // namespace

class UpdateJsonIntCase : public testing::TestWithParam<sIntegerCase> {};

TEST_P(UpdateJsonIntCase, ReadsAsInt32) {
    // -77 is no expected result in the table, so a getter that returned true without writing would
    // be caught.
    int32_t target = -77;
    EXPECT_TRUE(UpdateJsonInt(Holder(GetParam().member), "v", target, true));
    EXPECT_EQ(target, GetParam().expected);
}

// Fractions are cut towards zero and whole numbers keep their low 32 bits: 4294967297 is 2^32 + 1
// and gives 1. 1e300 gives -1, the low 32 bits of the largest int64. Texts skip leading blanks,
// stop at the first character that is no digit and clamp to the int32 range instead of wrapping.
INSTANTIATE_TEST_SUITE_P(Conversions, UpdateJsonIntCase,
                         testing::Values(sIntegerCase{"12", 12}, sIntegerCase{"-12", -12},
                                         sIntegerCase{"\"  42abc\"", 42}, sIntegerCase{"\"-7\"", -7},
                                         sIntegerCase{"\"abc\"", 0}, sIntegerCase{"true", 1},
                                         sIntegerCase{"false", 0}, sIntegerCase{"3.9", 3},
                                         sIntegerCase{"-3.9", -3}, sIntegerCase{"4294967297", 1},
                                         // Saturated, not undefined: 1e300 and huge texts.
                                         sIntegerCase{"1e300", -1},
                                         sIntegerCase{"\"99999999999\"", 2147483647},
                                         sIntegerCase{"\"-99999999999\"", -2147483648LL}));

class UpdateJsonByteCase : public testing::TestWithParam<sIntegerCase> {};

TEST_P(UpdateJsonByteCase, KeepsLowEightBits) {
    uint8_t target = 0;
    EXPECT_TRUE(UpdateJsonByte(Holder(GetParam().member), "v", target, true));
    EXPECT_EQ(target, GetParam().expected);
}

// 258 is 0x102 and keeps 2. The text "4294967297" gives 255 and not 1, because it is clamped to
// 2147483647 (0x7FFFFFFF) before the low byte is taken.
INSTANTIATE_TEST_SUITE_P(Conversions, UpdateJsonByteCase,
                         testing::Values(sIntegerCase{"258", 2}, sIntegerCase{"true", 1},
                                         sIntegerCase{"\"7\"", 7}, sIntegerCase{"-1", 255},
                                         sIntegerCase{"257", 1}, sIntegerCase{"\"4294967297\"", 255},
                                         sIntegerCase{"1e20", 255}, sIntegerCase{"258.7", 2}));

class UpdateJsonUInt64Case : public testing::TestWithParam<sIntegerCase> {};

TEST_P(UpdateJsonUInt64Case, ReadsSixtyFourBits) {
    int64_t target = 0;
    EXPECT_TRUE(UpdateJsonUInt64(Holder(GetParam().member), "v", target, true));
    EXPECT_EQ(target, GetParam().expected);
}

// 18446744073709551615 has all 64 bits set, which the signed target shows as -1. Numbers and texts
// beyond the range clamp to the nearer int64 limit.
INSTANTIATE_TEST_SUITE_P(
    Conversions, UpdateJsonUInt64Case,
    testing::Values(sIntegerCase{"15000000000000000", 15000000000000000LL},
                    sIntegerCase{"\"15000000000000000\"", 15000000000000000LL}, sIntegerCase{"-1", -1},
                    sIntegerCase{"18446744073709551615", -1}, sIntegerCase{"2.5", 2},
                    sIntegerCase{"1e300", std::numeric_limits<int64_t>::max()},
                    sIntegerCase{"-1e300", std::numeric_limits<int64_t>::min()},
                    sIntegerCase{"\"-9223372036854775808\"", std::numeric_limits<int64_t>::min()},
                    sIntegerCase{"\"99999999999999999999999\"", std::numeric_limits<int64_t>::max()}));

TEST(UpdateJsonGetters, AbsentKeyLeavesTargetAndGivesFalse) {
    int32_t number = 5;
    std::string text = "keep";
    bool flag = true;
    // force is true in all four calls, yet the result is false: without a member to read, force
    // has no effect. An array or a bare number counts as lacking the key and does not throw.
    EXPECT_FALSE(UpdateJsonInt(json::object(), "v", number, true));
    EXPECT_FALSE(UpdateJsonString(json::object(), "v", text, true));
    EXPECT_FALSE(UpdateJsonBool(json::array(), "v", flag, true));
    EXPECT_FALSE(UpdateJsonInt(json(3), "v", number, true));
    EXPECT_EQ(number, 5);
    EXPECT_EQ(text, "keep");
    EXPECT_TRUE(flag);
}

TEST(UpdateJsonGetters, ResultIsForceOrChanged) {
    int32_t number = 5;
    EXPECT_FALSE(UpdateJsonInt(Holder("5"), "v", number, false));
    EXPECT_TRUE(UpdateJsonInt(Holder("5"), "v", number, true));
    EXPECT_TRUE(UpdateJsonInt(Holder("6"), "v", number, false));
    EXPECT_EQ(number, 6);
}

TEST(UpdateJsonGetters, UnusableTypesRaiseTypeError302) {
    struct sCase {
        const char* member;
        const char* text;
    };
    for (const sCase& c : {sCase{"null", "type must be number, but is null"},
                           sCase{"[1]", "type must be number, but is array"},
                           sCase{"{}", "type must be number, but is object"}}) {
        int32_t number = 0;
        uint8_t byte = 0;
        try {
            UpdateJsonInt(Holder(c.member), "v", number, true);
            ADD_FAILURE() << c.member;
        } catch (const json::type_error& error) {
            EXPECT_EQ(error.id, 302);
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
        }
        EXPECT_THROW(UpdateJsonByte(Holder(c.member), "v", byte, true), json::type_error);
    }
    int64_t time = 0;
    double speed = 0;
    std::string text;
    // Booleans read as 1 and 0 through UpdateJsonInt, but the 64-bit and double getters refuse
    // them.
    EXPECT_THROW(UpdateJsonUInt64(Holder("true"), "v", time, true), json::type_error);
    EXPECT_THROW(UpdateJsonDouble(Holder("false"), "v", speed, true), json::type_error);
    EXPECT_THROW(UpdateJsonString(Holder("5"), "v", text, true), json::type_error);
}

TEST(UpdateJsonGetters, DoubleFromNumberAndText) {
    double value = 0;
    EXPECT_TRUE(UpdateJsonDouble(Holder("0.5"), "v", value, false));
    EXPECT_EQ(value, 0.5);
    EXPECT_TRUE(UpdateJsonDouble(Holder("\" 1.25x\""), "v", value, false));
    EXPECT_EQ(value, 1.25);
    // NaN compares unequal to itself, so the second read also reports a change without force.
    EXPECT_TRUE(UpdateJsonDouble(Holder("\"nan\""), "v", value, false));
    EXPECT_TRUE(std::isnan(value));
    EXPECT_TRUE(UpdateJsonDouble(Holder("\"nan\""), "v", value, false)) << "NaN always counts as changed";
}

TEST(UpdateJsonGetters, BoolTable) {
    struct sCase {
        const char* member;
        bool expected;
    };
    for (const sCase& c :
         {sCase{"true", true}, sCase{"\"yes\"", true}, sCase{"\"YES\"", true}, sCase{"\"True\"", true},
          sCase{"\"no\"", false}, sCase{"\"FALSE\"", false}, sCase{"\"0\"", false}, sCase{"\"2\"", true},
          sCase{"0", false}, sCase{"5", true}, sCase{"0.0", false}}) {
        bool flag = !c.expected;
        EXPECT_TRUE(UpdateJsonBool(Holder(c.member), "v", flag, true)) << c.member;
        EXPECT_EQ(flag, c.expected) << c.member;
    }
    // Null, arrays and objects leave the flag alone and the result is just force, where the number
    // getters throw.
    for (const char* untouched : {"null", "[]", "{}"}) {
        bool flag = true;
        EXPECT_TRUE(UpdateJsonBool(Holder(untouched), "v", flag, true));
        EXPECT_TRUE(flag);
        EXPECT_FALSE(UpdateJsonBool(Holder(untouched), "v", flag, false));
    }
}

TEST(UpdateJsonGetters, StringWithoutForceIgnoresCase) {
    std::string text = "abc";
    // Without force the texts are compared ignoring case, so ABC is no change and the target keeps
    // its old spelling.
    EXPECT_FALSE(UpdateJsonString(Holder("\"ABC\""), "v", text, false));
    EXPECT_EQ(text, "abc");
    EXPECT_TRUE(UpdateJsonString(Holder("\"ABC\""), "v", text, true));
    EXPECT_EQ(text, "ABC");
    EXPECT_TRUE(UpdateJsonString(Holder("\"abd\""), "v", text, false));
    EXPECT_EQ(text, "abd");
}

TEST(UpdateJsonGetters, IPv4) {
    uint32_t address = 0;
    // The first octet lands in the top byte: 192 is C0, 168 is A8, 0 is 00 and 10 is 0A.
    EXPECT_TRUE(UpdateJsonIPv4(Holder("\"192.168.0.10\""), "v", address, false));
    EXPECT_EQ(address, 0xC0A8000Au);
    EXPECT_FALSE(UpdateJsonIPv4(Holder("\"192.168.0.10\""), "v", address, false));
    EXPECT_TRUE(UpdateJsonIPv4(Holder("\"192.168.0.10\""), "v", address, true));
    EXPECT_TRUE(UpdateJsonIPv4(Holder("\"1.2.3.4.5\""), "v", address, false));
    EXPECT_EQ(address, 0x01020304u);
    // Each part shifts the earlier ones up by a byte, so three parts give 0x010203. The target
    // changes although the result is false, even with force.
    EXPECT_FALSE(UpdateJsonIPv4(Holder("\"1.2.3\""), "v", address, true));
    EXPECT_EQ(address, 0x010203u) << "a short address keeps the parts it had";
    EXPECT_FALSE(UpdateJsonIPv4(Holder("16909060"), "v", address, true));
    EXPECT_FALSE(UpdateJsonIPv4(Holder("null"), "v", address, true));
    // A fresh value, so that the last check can tell a kept address from one overwritten by part
    // of a bad text.
    address = 0x0A000001u;
    EXPECT_FALSE(UpdateJsonIPv4(Holder("\"300.1.1.1\""), "v", address, true));
    EXPECT_FALSE(UpdateJsonIPv4(Holder("\"10.0.0.-1\""), "v", address, true));
    EXPECT_EQ(address, 0x0A000001u) << "an octet out of range leaves the address as it was";
}

TEST(UpdateJsonGetters, OtherWidths) {
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    EXPECT_TRUE(UpdateJsonUInt(Holder("-1"), "v", u32, true));
    EXPECT_EQ(u32, 0xFFFFFFFFu);
    EXPECT_TRUE(UpdateJsonUInt16(Holder("65537"), "v", u16, true));
    EXPECT_EQ(u16, 1);
    // 70000 fits an int32, so the text is not clamped and the low 16 bits remain: 70000 - 65536 =
    // 4464.
    EXPECT_TRUE(UpdateJsonUInt16(Holder("\"70000\""), "v", u16, true));
    EXPECT_EQ(u16, 70000 & 0xFFFF);
}
