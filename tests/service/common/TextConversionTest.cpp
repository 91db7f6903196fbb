/*
 * Checks the conversions between UTF-8 and wide text and the search for a cut position that does
 * not split a character. Decoding runs over the case table in Utf8Cases.h; encoding and cutting
 * have their own cases here.
 */
#include "common/TextConversion.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "Utf8Cases.h"

namespace {

std::string Hex(const std::string& bytes) {
    std::string text;
    char digits[4];
    // unsigned char matters: a signed C3 would be extended to FFFFFFC3 and no longer fit the
    // buffer.
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

class Utf8ToWideTest : public testing::TestWithParam<utf8cases::sCase> {};

TEST_P(Utf8ToWideTest, DecodesAsTheSharedTableSays) {
    // Each code point becomes one wchar_t, which needs a 32-bit wchar_t.
    const std::u32string& decoded = GetParam().decoded;
    EXPECT_EQ(Utf8ToWide(GetParam().bytes), std::wstring(decoded.begin(), decoded.end()))
        << Hex(GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8ToWideTest, testing::ValuesIn(utf8cases::kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WideToUtf8, EncodesAndReplacesWhatIsNoCharacter) {
    EXPECT_EQ(WideToUtf8(L"caf\u00e9 \U0001F3A5"), "caf\xC3\xA9 \xF0\x9F\x8E\xA5");
    // D800 is half of a surrogate pair and no character by itself.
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

// The four-byte character after a ends at byte 5: a limit of 4 falls back to 1, a limit of 5 keeps
// it.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8PrefixTest,
                         testing::Values(PrefixCase{"abc", 5, 3}, PrefixCase{"abc", 2, 2},
                                         PrefixCase{"a\xC3\xA9", 2, 1}, PrefixCase{"a\xC3\xA9", 3, 3},
                                         PrefixCase{"a\xF0\x9F\x8E\xA5", 4, 1},
                                         PrefixCase{"a\xF0\x9F\x8E\xA5"
                                                    "b",
                                                    5, 5}));

}  // namespace
