// Which pictures the codec SDK's decoders offer after a loss: a stream's coded frames in decoding
// order, each with the frame it is shown on, and whether the picture each carries is whole.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "ReferenceChain.h"

namespace codecsdk {
namespace {

struct ChainCase {
    const char* name;
    // Coded frames in decoding order: I (key of an open group), C (key of a closed group), L (key of a group
    // whose link to what came before was broken by an edit), P, B, each with the frame it is shown on, or x
    // for a frame lost with its kind.
    const char* stream;
    int concealed;         // the coded frame libavcodec conceals once later frames went in, or -1
    const char* expected;  // per coded frame: + whole, - not
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

class ReferenceChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ReferenceChainTest, PicturesPredictedFromALostOrConcealedFrameAreNotWhole) {
    const ChainCase& c = GetParam();
    std::map<int64_t, int64_t> shownOn;
    ReferenceChain chain([&](int64_t coded) { return shownOn.count(coded) ? shownOn[coded] : -1; });
    std::istringstream tokens(c.stream);
    std::string token;
    int64_t index = 0;
    for (; tokens >> token; ++index) {
        if (token != "x") {
            shownOn[index] = std::stoi(token.substr(1));
        }
        const PictureKind kind = token == "x" ? PictureKind::Unknown
                                 : token[0] == 'I' || token[0] == 'C' || token[0] == 'L' ? PictureKind::Key
                                 : token[0] == 'P' ? PictureKind::Reference
                                                   : PictureKind::NonReference;
        const GroupLink link = token[0] == 'C'   ? GroupLink::Closed
                               : token[0] == 'L' ? GroupLink::Broken
                                                 : GroupLink::Open;
        chain.Note(index, kind, link);
    }
    if (c.concealed >= 0) {
        chain.MarkDamaged(c.concealed);
    }
    std::string whole;
    for (int64_t i = 0; i < index; ++i) {
        whole += chain.Whole(i) ? '+' : '-';
    }
    EXPECT_EQ(whole, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReferenceChainTest,
    ::testing::Values(
        ChainCase{"LostPictureAtTheStartOfARun", "C0 P3 x B2 P6 B4 B5", -1, "++-++++"},
        ChainCase{"LostPictureAtTheEndOfARun", "C0 P3 B1 x P6 B4 B5 P9", -1, "+++-++++"},
        ChainCase{"LostReference", "C0 P3 B1 B2 x B4 B5 P9 B7 B8 C10 P13 B11 B12", -1, "++++------++++"},
        ChainCase{"LostReferenceFollowedByAReference", "C0 P3 B1 B2 x P6 B4 B5 C7 P10 B8 B9", -1,
                  "++++----++++"},
        ChainCase{"LostKeyOfAnOpenGroup",
                  "C0 P3 B1 B2 P6 B4 B5 P9 B7 B8 x B10 B11 P15 B13 B14 I18 B16 B17 P21 B19 B20", -1,
                  "++++++++++------+--+++"},
        ChainCase{"ClosedGroupAfterALoss", "C0 P3 B1 B2 x B4 B5 C9 B7 B8 P12 B10 B11", -1, "++++---++++++"},
        ChainCase{"ConcealedReference", "C0 P3 B1 B2 P6 B4 B5 C9 B7 B8", 1, "+------+++"},
        ChainCase{"LostWithNothingAfterIt", "C0 P1 P2 x", -1, "+++-"},
        // Cut after frame 3: the pictures shown before the key after the cut lost their earlier reference;
        // what follows the key is whole.
        ChainCase{"BrokenLinkAfterACut", "C0 P3 B1 B2 L6 B4 B5 P9 B7 B8", -1, "+++++--+++"},
        ChainCase{"BrokenLinkThenAnOpenGroup", "C0 P3 B1 B2 L6 B4 B5 P9 B7 B8 I12 B10 B11", -1,
                  "+++++--++++++"}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace codecsdk
