#pragma once
// One table of UTF-8 inputs and what a checked decoder makes of them, shared by the tests of every
// UTF-8 codec of the project: a broken sequence becomes U+FFFD once for its longest valid start.

#include <string>

namespace utf8cases {

struct sCase {
    const char* name;
    std::string bytes;
    std::u32string decoded;  // U+FFFD where the input is broken
    bool valid;
};

inline const sCase kCases[] = {
    {"Ascii", "abc", U"abc", true},
    {"Empty", "", U"", true},
    {"TwoBytes", "caf\xC3\xA9", U"caf\u00e9", true},
    {"ThreeBytes", "\xE2\x82\xAC", U"\u20ac", true},
    {"FourBytes", "\xF0\x9F\x8E\xA5", U"\U0001F3A5", true},
    {"Highest", "\xF4\x8F\xBF\xBF", U"\U0010FFFF", true},
    {"NeverALead",
     "a\xFF"
     "b",
     U"a\ufffdb", false},
    {"CutAtTheEnd", "a\xC3", U"a\ufffd", false},
    {"CutThreeBytes", "\xE2\x82", U"\ufffd", false},
    {"LeadWithoutContinuation",
     "\xC3"
     "a",
     U"\ufffda", false},
    {"BadContinuation", "\xE2\x28\xA1", U"\ufffd(\ufffd", false},
    {"BadLastContinuation",
     "\xF0\x9F\x8E"
     "A",
     U"\ufffdA", false},
    {"StrayContinuation", "\x80", U"\ufffd", false},
    {"OverlongTwoBytes", "\xC0\xAF", U"\ufffd\ufffd", false},
    {"OverlongThreeBytes", "\xE0\x80\xAF", U"\ufffd\ufffd\ufffd", false},
    {"Surrogate", "\xED\xA0\x80", U"\ufffd\ufffd\ufffd", false},
    {"AboveTheLastCodePoint", "\xF4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd", false},
};

}  // namespace utf8cases
