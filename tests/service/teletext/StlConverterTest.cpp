// EBU STL files built here from the Tech 3264 layout (a GSI block and TTI blocks), converted to
// teletext packets and events, and read back.

#include <gtest/gtest.h>
#include <libzvbi.h>

#include <cstring>
#include <string>
#include <vector>

#include "teletext/StlConverter.h"

namespace {

// Builds STL files in memory, has STLtoTeletextConverter load them and checks the resulting
// packets byte by byte. StlFile turns a list of subtitles into bytes, LoadStl takes them without a
// file on disk, and the tests step through the events with FindNextFrame and fetch each one with
// PacketsAt. Expected frames follow from this constant: an event of n packets goes out ceil(n / 4)
// frames early, and here that holds for clears as well. The last tests cover input that is refused
// and the message and empty state it leaves.
constexpr int kPacketsPerFrame = 4;

struct sSubtitle {
    uint16_t number;
    int in[4];  // hh mm ss ff
    int out[4];
    uint8_t row;
    std::string text;  // 0x8A between rows
    uint8_t cs = 0;
    uint8_t justification = 0;
};

// Makes one 1024-byte header block and then one 128-byte block per subtitle. Only the code page,
// format code and language are filled in; the rest of the header stays blank, so the converter has
// to manage without its counts. dfc must have at least 8 characters and language 2, because
// exactly that many are copied.
std::vector<uint8_t> StlFile(const std::vector<sSubtitle>& subtitles, const char* dfc = "STL25.01",
                             const char* language = "09") {
    std::vector<uint8_t> file(1024, ' ');
    std::memcpy(&file[0], "850", 3);
    std::memcpy(&file[3], dfc, 8);
    std::memcpy(&file[14], language, 2);
    for (const sSubtitle& s : subtitles) {
        // Text shorter than its field is followed by 0x8F, the filler for unused space.
        std::vector<uint8_t> block(128, 0x8F);
        block[0] = 0;
        // The number is stored low byte first.
        block[1] = static_cast<uint8_t>(s.number);
        block[2] = static_cast<uint8_t>(s.number >> 8);
        block[3] = 0xFF;
        block[4] = s.cs;
        for (int i = 0; i < 4; ++i) {
            block[5 + i] = static_cast<uint8_t>(s.in[i]);
            block[9 + i] = static_cast<uint8_t>(s.out[i]);
        }
        block[13] = s.row;
        block[14] = s.justification;
        block[15] = 0;
        // The text field ends with the block, 16 + 112 = 128, so longer text is cut instead of
        // going on in another block.
        std::memcpy(&block[16], s.text.data(), std::min<size_t>(s.text.size(), 112));
        file.insert(file.end(), block.begin(), block.end());
    }
    return file;
}

// The 40 columns start at byte 3, after the framing code and two address bytes. Control codes stay
// in the string, so an expected text has to include them and count them in its length.
std::string RowText(const sTeletextPacketData& packet) {
    std::string text;
    for (int i = 3; i < 43; ++i) {
        text += static_cast<char>(StripParity(packet.bytes[i]));
    }
    return text;
}

class StlConversion : public ::testing::Test {
protected:
    StlConversion() : converter(kPacketsPerFrame) { converter.SetPageNumber(888); }

    // The packets of the event at exactly that frame.
    std::vector<sTeletextPacketData> PacketsAt(int frame, bool& shown) {
        std::vector<sTeletextPacketData> storage(64);
        std::vector<sTeletextPacketData*> pointers;
        for (auto& p : storage) {
            pointers.push_back(&p);
        }
        const int count = converter.GetPackets(frame, pointers, shown);
        // A negative count becomes an empty list, and otherwise the unused packets are cut off, so
        // size() is the number of packets sent.
        storage.resize(count < 0 ? 0 : count);
        return storage;
    }

    STLtoTeletextConverter converter;
    std::string message;
};

TEST_F(StlConversion, SubtitlesBecomePagesOnTheirFramesAndAreClearedAtTheirEnd) {
    const auto file = StlFile({
        {1,
         {0, 0, 2, 0},
         {0, 0, 4, 0},
         20,
         "\x0D"
         "Hello\x8A\x8A"
         "World"},
        {2, {0, 0, 6, 10}, {0, 0, 7, 0}, 22, "\x01Red text", 0, 0},
    });
    ASSERT_EQ(converter.LoadStl(file, 25.0, 0.0, false, false, message), eSubLoad_Loaded) << message;
    // The first page: header, X/28/0, "Hello" double height at row 20 with the space row under it,
    // "World" at row 22; sent early enough to be complete on frame 50.
    bool shown = false;
    const int first = converter.FindNextFrame(0);
    const auto page = PacketsAt(first, shown);
    ASSERT_EQ(page.size(), 5u);
    EXPECT_TRUE(shown);
    // Five packets at four per frame need two frames, so the page starts on 48 to be complete on
    // 50.
    EXPECT_EQ(first, 50 - 2);
    EXPECT_EQ(Hamming84Decode(page[0].bytes[6]) & 8, 8);  // erase page
    EXPECT_EQ(DecodeAddress(&page[1].bytes[1]).row, 28);
    EXPECT_EQ(DecodeAddress(&page[2].bytes[1]).row, 20);
    EXPECT_EQ(RowText(page[2]).substr(0, 6), "\x0DHello");
    EXPECT_EQ(DecodeAddress(&page[3].bytes[1]).row, 21);
    EXPECT_EQ(RowText(page[4]).substr(0, 5), "World");
    // The erase at the first subtitle's end: the header alone.
    const int erase = converter.FindNextFrame(first + 1);
    // The single header still takes one frame, so it goes out on 99 for an end at 4 s * 25 = 100.
    EXPECT_EQ(erase, 100 - 1);
    const auto cleared = PacketsAt(erase, shown);
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_FALSE(shown);
    const int second = converter.FindNextFrame(erase + 1);
    // 6 s and 10 frames is 160, and the three packets of this page fit into one frame.
    EXPECT_EQ(second, 160 - 1);
    EXPECT_EQ(RowText(PacketsAt(second, shown)[2]).substr(0, 9), "\x01Red text");
    EXPECT_EQ(converter.FindNextFrame(second + 1), 175 - 1);
    // Counted from the last end time, 7 s * 25 = 175, plus one; the last event itself is already
    // on frame 174.
    EXPECT_EQ(converter.GetFrameCount(), 176);
    EXPECT_EQ(message, "STL-file with frames = 176");
}

TEST_F(StlConversion, ALongSubtitleIsRepeatedWithoutErasing) {
    const auto file =
        StlFile({{1, {0, 0, 1, 0}, {0, 0, 26, 0}, 22, "Long"}, {2, {0, 1, 6, 0}, {0, 1, 7, 0}, 22, "Next"}});
    ASSERT_EQ(converter.LoadStl(file, 25.0, 0.0, false, false, message), eSubLoad_Loaded) << message;
    bool shown = false;
    const int first = converter.FindNextFrame(0);
    const int repeat = converter.FindNextFrame(first + 1);
    // 250 frames are 10 s at 25 frames per second. The page starts on 24 and repeats on 274 and
    // 524, both before its end at 650.
    EXPECT_EQ(repeat, first + 250);
    const auto again = PacketsAt(repeat, shown);
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(shown);
    // Erasing on a repeat would blank a page that is already on screen until its rows arrive
    // again.
    EXPECT_EQ(Hamming84Decode(again[0].bytes[6]) & 8, 0);  // no erase
    EXPECT_EQ(converter.FindNextFrame(repeat + 1), first + 500);
}

TEST_F(StlConversion, RussianFilesUseTheCyrillicSet) {
    // "Да" in ISO 8859-5.
    const auto file = StlFile({{1, {0, 0, 1, 0}, {0, 0, 2, 0}, 22, "\xB4\xD0"}}, "STL25.01", "56");
    ASSERT_EQ(converter.LoadStl(file, 25.0, 0.0, false, false, message), eSubLoad_Loaded) << message;
    bool shown = false;
    const auto page = PacketsAt(converter.FindNextFrame(0), shown);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(Hamming84Decode(page[0].bytes[10]), 2);  // C12 set
    // Bytes 4 to 6 hold the first triplet of the X/28 packet, after its designation byte.
    // ReverseBits puts them into the bit order vbi_unham24p takes.
    const uint8_t triplet[3] = {ReverseBits(page[1].bytes[4]), ReverseBits(page[1].bytes[5]),
                                ReverseBits(page[1].bytes[6])};
    // These seven bits of the decoded triplet select the character set, and without them a
    // receiver would show the codes checked below as the Latin letters "Da".
    EXPECT_EQ((vbi_unham24p(triplet) >> 7) & 0x7F, 0x24);
    EXPECT_EQ(RowText(page[2]).substr(0, 2), "\x44\x61");
}

TEST_F(StlConversion, ThirtyFramesPerSecondFilesAreRescaledToTheOutput) {
    const auto file = StlFile({{1, {0, 0, 10, 0}, {0, 0, 11, 0}, 22, "x"}}, "STL30.01");
    ASSERT_EQ(converter.LoadStl(file, 29.97, 0.0, false, false, message), eSubLoad_Loaded) << message;
    // The lead comes off on the file's own timeline, 300 - 1 = 299. Scaling by 29.97 / 30 = 0.999
    // then gives 298.7, which is cut to 298.
    EXPECT_EQ(converter.FindNextFrame(0), static_cast<int>((300 - 1) * 0.999));
}

TEST_F(StlConversion, AMarkInDropsEarlierSubtitlesAndMovesTheRest) {
    const auto file = StlFile(
        {{1, {0, 59, 0, 0}, {0, 59, 1, 0}, 22, "before"}, {2, {1, 0, 1, 0}, {1, 0, 2, 0}, 22, "after"}});
    ASSERT_EQ(converter.LoadStl(file, 25.0, 3600.0, false, false, message), eSubLoad_Loaded) << message;
    bool shown = false;
    const auto page = PacketsAt(converter.FindNextFrame(0), shown);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(RowText(page[2]).substr(0, 5), "after");
    // The mark-in of 3600 s moves 01:00:01:00 to 1 s, frame 25. Asking from 0 again finds the same
    // event, so looking one up does not use it up.
    EXPECT_EQ(converter.FindNextFrame(0), 25 - 1);
}

// The name becomes part of the GoogleTest test name, so it must be unique and without spaces;
// message needs to be only a part of the converter's text.
struct sBadFile {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
    const char* message;
};

class BadStlFiles : public ::testing::TestWithParam<sBadFile> {};

// Each case gets a new converter, so this shows that a refused file leaves nothing behind, not
// that it clears an earlier load.
TEST_P(BadStlFiles, GiveAClearErrorAndLeaveTheConverterEmpty) {
    STLtoTeletextConverter converter(kPacketsPerFrame);
    std::string message;
    EXPECT_EQ(converter.LoadStl(GetParam().bytes, 25.0, 0.0, false, false, message), GetParam().result);
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_EQ(converter.GetFrameCount(), 0);
    EXPECT_EQ(converter.FindNextFrame(0), -1);
}

// The cases stop at successive stages: no bytes, 600 of the 1024 header bytes, a language that is
// not accepted, a header with no subtitle after it, and a subtitle whose start equals its end and
// which therefore gives no page.
INSTANTIATE_TEST_SUITE_P(
    Files, BadStlFiles,
    ::testing::Values(sBadFile{"Empty", {}, eSubLoad_NoSubtitles, "STL file is empty"},
                      sBadFile{"CutInsideTheGsiBlock", std::vector<uint8_t>(600, ' '), eSubLoad_Rejected,
                               "less than its 1024-byte GSI block"},
                      sBadFile{"OtherLanguage", StlFile({}, "STL25.01", "0F"), eSubLoad_Rejected,
                               "STL file use not Russian or English language code."},
                      sBadFile{"NoSubtitle", StlFile({}), eSubLoad_NoSubtitles,
                               "STL file have not valid teletext pages"},
                      sBadFile{"EqualTimes", StlFile({{1, {0, 0, 1, 0}, {0, 0, 1, 0}, 22, "x"}}),
                               eSubLoad_NoSubtitles, "STL file have not valid teletext pages"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StlFiles, WrongParametersAndMissingFilesAreRefused) {
    STLtoTeletextConverter converter(kPacketsPerFrame);
    std::string message;
    // The file does not exist in either call, yet a rate of 0 is reported as a wrong parameter:
    // the parameters are checked before the file is opened.
    EXPECT_EQ(converter.Load("/nonexistent/a.stl", eSubtitle_Stl, 0.0, 0.0, false, false, message),
              eSubLoad_WrongParameter);
    EXPECT_EQ(message, "Wrong MarkIn or FPS parameter.");
    EXPECT_EQ(converter.Load("/nonexistent/a.stl", eSubtitle_Stl, 25.0, 0.0, false, false, message),
              eSubLoad_CannotOpen);
    EXPECT_EQ(message, "Can't open STL file");
}

}  // namespace
