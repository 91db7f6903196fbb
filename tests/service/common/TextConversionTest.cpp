#include "common/TextConversion.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

std::string Hex(const std::string& bytes) {
    std::string text;
    char digits[4];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

struct DecodeCase {
    std::string utf8;
    std::wstring wide;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << Hex(c.utf8);
}

class Utf8ToWideTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8ToWideTest, Decodes) {
    EXPECT_EQ(Utf8ToWide(GetParam().utf8), GetParam().wide);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8ToWideTest,
                         testing::Values(DecodeCase{"abc", L"abc"}, DecodeCase{"caf\xC3\xA9", L"caf\u00e9"},
                                         DecodeCase{"\xE2\x82\xAC", L"\u20ac"},
                                         DecodeCase{"\xF0\x9F\x8E\xA5", L"\U0001F3A5"},
                                         DecodeCase{"a\xFF"
                                                    "b",
                                                    L"a\ufffdb"},          // never a lead byte
                                         DecodeCase{"a\xC3", L"a\ufffd"},  // cut at the end
                                         DecodeCase{"\xC3"
                                                    "a",
                                                    L"\ufffda"},         // lead without continuation
                                         DecodeCase{"\x80", L"\ufffd"},  // stray continuation
                                         DecodeCase{"\xC0\xAF", L"\ufffd\ufffd"},  // overlong two-byte form
                                         DecodeCase{"\xED\xA0\x80", L"\ufffd"}));  // surrogate

TEST(WideToUtf8, EncodesAndReplacesWhatIsNoCharacter) {
    EXPECT_EQ(WideToUtf8(L"caf\u00e9 \U0001F3A5"), "caf\xC3\xA9 \xF0\x9F\x8E\xA5");
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

struct PrefixCase {
    std::string text;
    size_t maxBytes;
    size_t expected;
};

void PrintTo(const PrefixCase& c, std::ostream* os) {
    *os << Hex(c.text) << " max " << c.maxBytes;
}

class Utf8PrefixTest : public testing::TestWithParam<PrefixCase> {};

TEST_P(Utf8PrefixTest, NeverEndsInsideACharacter) {
    EXPECT_EQ(Utf8PrefixLength(GetParam().text, GetParam().maxBytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8PrefixTest,
                         testing::Values(PrefixCase{"abc", 5, 3}, PrefixCase{"abc", 2, 2},
                                         PrefixCase{"a\xC3\xA9", 2, 1}, PrefixCase{"a\xC3\xA9", 3, 3},
                                         PrefixCase{"a\xF0\x9F\x8E\xA5", 4, 1},
                                         PrefixCase{"a\xF0\x9F\x8E\xA5"
                                                    "b",
                                                    5, 5}));

}  // namespace
