// Option texts of the movie writers, read the way FFmpeg reads them and, where FFmpeg
// refuses, line by line.
#include "OptionStrings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "AvLib.h"

namespace {

using Entries = std::multimap<std::string, std::string>;

Entries Parse(const std::string& text) {
    AVDictionary* dictionary = kr::ParseOptionText(kr::MakeView(text));
    Entries entries;
    auto& av = Reelkit::AvLib::Instance();
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av.av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)))
        entries.emplace(entry->key, entry->value);
    av.av_dict_free(&dictionary);
    return entries;
}

struct OptionCase {
    const char* text;
    Entries expected;
};

class OptionTextTest : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionTextTest, GivesTheExpectedEntries) {
    ASSERT_EQ(Reelkit::AvLib::Instance().GetStatus(), 0);
    EXPECT_EQ(Parse(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OptionTextTest,
    testing::Values(OptionCase{"profile=AVC_INTRA_CLASS_100", {{"profile", "AVC_INTRA_CLASS_100"}}},
                    OptionCase{"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
                    OptionCase{"a=1\nb=2", {{"a", "1"}, {"b", "2"}}}, OptionCase{"k= v", {{"k", "v"}}},
                    // FFmpeg stores a=1, then refuses "flag"; the line reader adds both again.
                    OptionCase{"a=1\nflag", {{"a", "1"}, {"flag", ""}}},
                    OptionCase{"b= '5000' \nx", {{"b", "5000"}, {"x", ""}}},
                    // The line reader keeps the key as written, blanks included.
                    OptionCase{" k =1\nflag", {{"k", "1"}, {" k ", "1"}, {"flag", ""}}},
                    // Only blank, tab and new line are trimmed: a carriage return stays.
                    OptionCase{"v=\"x\"\r\nflag", {{"v", "x\"\r"}, {"flag", ""}}},
                    OptionCase{"write_index=0", {{"write_index", "0"}}}),
    [](const testing::TestParamInfo<OptionCase>& info) { return "Case" + std::to_string(info.index); });

TEST(OptionText, EmptyTextGivesNoDictionary) {
    EXPECT_EQ(kr::ParseOptionText({}), nullptr);
    EXPECT_EQ(kr::ParseOptionText(kr::MakeView(std::string_view("abc", 0))), nullptr);
}

TEST(OptionText, ReadsTheViewByItsLength) {
    const std::string text = "a=1;b=2";
    AVDictionary* dictionary = kr::ParseOptionText(kr::SimpleView<char>(text.data(), 3));
    auto& av = Reelkit::AvLib::Instance();
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(av.av_dict_get(dictionary, "b", nullptr, 0), nullptr);
    av.av_dict_free(&dictionary);
}

TEST(Trim, RemovesTheSetFromBothEnds) {
    EXPECT_EQ(kr::Trim(" \t a b \n"), "a b");
    EXPECT_EQ(kr::Trim("  \n"), "");
    EXPECT_EQ(kr::Trim("'\"v'", "\"'"), "v");
    EXPECT_EQ(kr::Trim("x\r "), "x\r");
}

}  // namespace
