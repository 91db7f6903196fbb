// Names in MXF sets are UTF-16; the writer takes UTF-8 from callers that may hand it broken text
// (file names, client strings), so each broken sequence must come back as U+FFFD, never as a code
// point made of bytes that do not belong to it.

#include <gtest/gtest.h>

#include <map>

#include "com/Utf8.h"
#include "mxfl/LocalSet.h"
#include "Utf8Cases.h"

namespace {

std::string Expected(const std::u32string& decoded) {
    std::string text;
    for (char32_t code : decoded)
        com::AppendUtf8(text, code);
    return text;
}

TEST(MxfText, NamesRoundTripThroughUtf16WithBrokenSequencesReplaced) {
    for (const auto& c : utf8cases::kCases) {
        SCOPED_TRACE(c.name);
        mxfl::Primer primer;
        std::map<mxfl::Item, uint16_t> dynamic_tags;
        mxfl::SetWriter writer(primer, dynamic_tags);
        writer.String(mxfl::Item::TrackName, c.bytes);
        const auto& bytes = writer.Bytes();
        const auto set = mxfl::MetadataSet::Parse(mxfl::SetKey(mxfl::SetKind::Unknown), bytes.data(),
                                                  bytes.size(), primer);
        EXPECT_EQ(set.String(mxfl::Item::TrackName), Expected(c.decoded));
    }
}

}  // namespace
