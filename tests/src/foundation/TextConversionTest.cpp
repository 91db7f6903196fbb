/*
 * Checks the conversion of text from files and paths into UTF-8, the validity test behind it, and
 * the cutting of a path to its file name. Bytes that are valid UTF-8 pass unchanged, and other
 * input is read as Windows-1252.
 */
#include <gtest/gtest.h>

#include <string>

#include "Utf8Cases.h"
#include "kr/TextConversion.h"

namespace {

// The view borrows the string's bytes; a temporary passed here lives only to the end of the
// calling expression.
kr::SimpleView<char> View(const std::string& text) {
    return {text.data(), text.size()};
}

TEST(TextConversionTest, ToUtf8KeepsValidUtf8AndReadsTheRestAsWindows1252) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Byte 0x80 is the euro sign in Windows-1252, while 0x81 is unassigned there and becomes
    // U+0081. The cut sequence F0 9F 8E turns into three separate characters, U+00F0, U+0178 and
    // U+017D.
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE9", "\xC3\xA9"},
        {"\x80", "\xE2\x82\xAC"},
        {"\x81", "\xC2\x81"},
        {"a\xC0\xAF", "a\xC3\x80\xC2\xAF"},                // overlong '/' is not UTF-8
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // a surrogate is not UTF-8
        {"\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},
        {"\xF0\x9F\x8E", "\xC3\xB0\xC5\xB8\xC5\xBD"},  // cut sequence
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kr::ToUtf8(View(c.input)), c.expected);
    }
}

class Utf8Validity : public testing::TestWithParam<utf8cases::sCase> {};

TEST_P(Utf8Validity, OnlyWhatTheSharedTableDecodesWithoutReplacementIsValid) {
    const std::string& bytes = GetParam().bytes;
    EXPECT_EQ(kr::IsValidUtf8({bytes.data(), bytes.size()}), GetParam().valid);
}

// Each table row becomes a test of its own, named after the row, so the names must be unique and
// valid in a test name.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Validity, testing::ValuesIn(utf8cases::kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextConversionTest, ViewsAreReadByLengthOnly) {
    // The array has no terminating zero, so code that looked for one would read past its end.
    const char bytes[] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(kr::ToUtf8({bytes, 2}), "ab");
    EXPECT_EQ(kr::FileBaseName({bytes, 3}), "abc");
}

TEST(TextConversionTest, WideConversions) {
    // No UTF-8 check happens here: each byte is converted on its own.
    EXPECT_EQ(kr::AnsiToWide(View("\xE9\x80")), std::wstring(L"\u00E9\u20AC"));
    const std::wstring wide = L"clip\u00E9\U0001F3AC";
    EXPECT_EQ(kr::WideToUtf8({wide.data(), wide.size()}), "clip\xC3\xA9\xF0\x9F\x8E\xAC");
    EXPECT_EQ(kr::PathToUtf8(L"C:\\media\\clip.mxf"), "C:/media/clip.mxf");
}

TEST(TextConversionTest, FileBaseName) {
    EXPECT_EQ(kr::FileBaseName(View("C:\\media/clips\\a.mxf")), "a.mxf");
    EXPECT_EQ(kr::FileBaseName(View("a.mxf")), "a.mxf");
    // A path that ends in a separator has no file name, and the directory before it is not used
    // instead.
    EXPECT_EQ(kr::FileBaseName(View("/srv/media/")), "");
    EXPECT_EQ(kr::FileBaseName({}), "");
}

}  // namespace
