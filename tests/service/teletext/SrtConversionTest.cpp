// SRT subtitle files through the subtitle generator object into teletext: the text a receiver
// shows (read back by libzvbi), the frames it comes and goes on, and damaged files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "TestFolder.h"
#include "ZvbiReader.h"
#include "com/ClassRegistry.h"
#include "os/DebugOutput.h"
#include "teletext/StlConverter.h"
#include "teletextgen/SrtParser.h"
#include "teletextgen/SubTitleGenerator.h"

namespace {

// Writes small SRT files, has STLtoTeletextConverter load them and checks the packets it hands out
// frame by frame. The fixture keeps a generator class registered, Write and Load feed the
// converter, and Events walks the converter's frames into a list. Tests compare that list with
// expected frames and header bits, or send its packets to ZvbiReader and look for text in the
// decoded rows. Events reports what the converter holds at that moment, so a Load has to come
// first. The parser test goes round the converter and calls ParseSrt directly.
constexpr int kPacketsPerFrame = 2;

struct sSeenEvent {
    int frame;
    std::vector<sTeletextPacketData> packets;
    // As GetPackets reports it: true for a page and its repeats, false for the lone header that
    // clears the page.
    bool shown;
};

class SrtConversion : public ::testing::Test {
protected:
    SrtConversion() : converter(kPacketsPerFrame) { converter.SetPageNumber(888); }

    // Binary mode keeps CR LF and zero bytes as given. The temporary stream is destroyed at the
    // end of its statement, so the file is closed before the path is returned and loaded.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The defaults leave the 25 frames-per-second timeline unscaled and unshifted. The converter's
    // explanation lands in the message field, which the tests read after the call.
    int32_t Load(const std::string& path, double outputFps = 25.0, double markIn = 0.0) {
        return converter.Load(path, eSubtitle_Srt, outputFps, markIn, false, false, message);
    }

    // Collects the events in frame order, copying the packets out because the next GetPackets call
    // writes into the same storage.
    std::vector<sSeenEvent> Events() {
        std::vector<sSeenEvent> events;
        // This vector is not resized after its addresses are taken, so the pointers stay valid
        // through the loop. An event may hold up to 32 packets here.
        std::vector<sTeletextPacketData> storage(32);
        std::vector<sTeletextPacketData*> pointers;
        for (auto& packet : storage) {
            pointers.push_back(&packet);
        }
        // FindNextFrame also returns an event on the very frame it is given, so the search goes on
        // from frame + 1; otherwise the loop would stay on one event. A negative result ends it.
        for (int frame = converter.FindNextFrame(0); frame >= 0; frame = converter.FindNextFrame(frame + 1)) {
            bool shown = false;
            const int count = converter.GetPackets(frame, pointers, shown);
            EXPECT_GT(count, 0) << frame;
            // EXPECT_GT does not stop the test, so a negative count still gets here; the clamp
            // keeps the copied range from running backwards.
            events.push_back({frame, {storage.begin(), storage.begin() + std::max(count, 0)}, shown});
        }
        return events;
    }

    os::DebugOutputCapture debugOutput;
    TestFolder folder;
    STLtoTeletextConverter converter;
    std::string message;
    // The registration lasts as long as this object, so every test in the fixture starts with a
    // generator available. One test revokes it to see the load refused.
    com::ClassRegistration generator = teletextgen::RegisterSubTitleGenerator();
};

bool Contains(const std::u32string& row, const std::u32string& text) {
    return row.find(text) != std::u32string::npos;
}

TEST_F(SrtConversion, ShowsUtf8TextWithTheNationalCharactersOfItsLanguage) {
    // What is written, and what a receiver shows: typographic quotes and dots become plain ones,
    // and ё is written as е.
    const std::vector<std::pair<std::u32string, std::u32string>> texts = {
        {U"Hello, world!", U"Hello, world!"},
        {U"Grüße aus München", U"Grüße aus München"},
        {U"Voilà, c'est l'été", U"Voilà, c'est l'été"},
        {U"¿Qué pasa, señor?", U"¿Qué pasa, señor?"},
        {U"Är du säker på det?", U"Är du säker på det?"},
        {U"Perché è così?", U"Perché è così?"},
        {U"Příliš žluťoučký kůl", U"Příliš žluťoučký kůl"},
        {U"«Привет, мир!» Ещё раз…", U"\"Привет, мир!\" Еще раз..."},
    };
    for (const auto& [text, shownText] : texts) {
        // Copying UTF-32 units one by one into UTF-16 works because these texts have no character
        // above U+FFFF; one that needs a surrogate pair would be cut here.
        const std::string utf8 = com::Utf16ToUtf8(std::u16string(text.begin(), text.end()));
        const std::string path = Write("cue.srt", "1\n00:00:01,000 --> 00:00:03,000\n" + utf8 + "\n");
        ASSERT_EQ(Load(path), eSubLoad_Loaded) << message;
        const auto events = Events();
        // One page and one clear: a cue of two seconds is too short to be repeated.
        ASSERT_EQ(events.size(), 2u) << utf8;
        // A new decoder for each text, so that a page left from the previous one cannot satisfy
        // the check.
        ZvbiReader zvbi;
        zvbi.SendFrame(events[0].packets);
        // A teletext page has no end mark of its own; the decoder takes it as complete when
        // another header follows. Without this header the row could not be read yet.
        zvbi.SendFrame({BuildSubtitleEndHeader()});
        const auto row = zvbi.Row(888, 22);
        EXPECT_TRUE(Contains(row, shownText))
            << utf8 << " read as " << com::Utf16ToUtf8(std::u16string(row.begin(), row.end()));
    }
}

// An SRT file as ffmpeg writes it (from a WebVTT file): CR LF inside a subtitle, tags kept.
TEST_F(SrtConversion, AnSrtFileWrittenByFfmpegComesOutWithItsTextAndTiming) {
    const std::string vtt = Write("cues.vtt",
                                  "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nGrüße <i>aus</i> München\n\n"
                                  "00:01:00.500 --> 00:01:02.000\nПривет\nмир\n");
    const std::string srt = folder / "cues.srt";
    // The test needs ffmpeg on the path and fails without it. The quotes keep a folder name with
    // spaces in one argument.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + vtt + "' '" + srt + "'").c_str()), 0);
    ASSERT_EQ(Load(srt), eSubLoad_Loaded) << message;
    const auto events = Events();
    ASSERT_EQ(events.size(), 4u);
    // At 25 frames per second, each page ceil(packets / 2) frames before its start.
    EXPECT_EQ(events[0].frame, 25 - 2);
    // The clear goes out on the end frame itself, 3 s * 25 = 75, without the lead a page gets.
    EXPECT_EQ(events[1].frame, 75);
    // 60.5 s * 25 = 1512.5 rounds up to 1513, and the four packets of a two-line page take two
    // frames.
    EXPECT_EQ(events[2].frame, 1513 - 2);
    EXPECT_EQ(events[3].frame, 1550);
    ZvbiReader zvbi;
    zvbi.SendFrame(events[0].packets);
    zvbi.SendFrame({BuildSubtitleEndHeader()});
    EXPECT_TRUE(Contains(zvbi.Row(888, 22), U"Grüße aus München"));
    // The same decoder goes on without having been sent the clear in events[1], so the second page
    // replaces the first directly.
    zvbi.SendFrame(events[2].packets);
    zvbi.SendFrame({BuildSubtitleEndHeader()});
    // Lines lie two rows apart and the last one is on row 22, so two lines take rows 20 and 22,
    // and three take 18, 20 and 22.
    EXPECT_TRUE(Contains(zvbi.Row(888, 20), U"Привет"));
    EXPECT_TRUE(Contains(zvbi.Row(888, 22), U"мир"));
}

TEST_F(SrtConversion, LongLinesWrapAndTheBottomRowsHoldTheText) {
    const std::string path = Write("cue.srt",
                                   "1\r\n00:00:01,000 --> 00:00:03,000\r\n<i>First</i> line\r\n"
                                   "a second line that is far too long for one teletext row\r\n");
    ASSERT_EQ(Load(path), eSubLoad_Loaded) << message;
    const auto events = Events();
    ASSERT_FALSE(events.empty());
    ZvbiReader zvbi;
    zvbi.SendFrame(events[0].packets);
    zvbi.SendFrame({BuildSubtitleEndHeader()});
    EXPECT_TRUE(Contains(zvbi.Row(888, 18), U"First line"));
    // The break falls after 34 characters. Adding " for" would make 38, which the converter no
    // longer puts on the 40-column row.
    EXPECT_TRUE(Contains(zvbi.Row(888, 20), U"a second line that is far too long"));
    EXPECT_TRUE(Contains(zvbi.Row(888, 22), U"for one teletext row"));
}

TEST_F(SrtConversion, SendsEachPageBeforeItsStartRepeatsItAndClearsItAtItsEnd) {
    // The second block has dots in its times and coordinates after them, and both must be
    // accepted. The last two blocks meet at 00:01:02, which puts the page of "after" at 1550 - 2 =
    // 1548 and leaves no event on 1550.
    const std::string srt =
        "1\n00:00:02,000 --> 00:00:04,000\nTwo\nlines\n\n"
        "2\n00:00:30.000 --> 00:00:55.000 X1:10 X2:20\nLong one\n\n"
        "3\n00:01:00,000 --> 00:01:02,000\nAt once\n\n"
        "4\n00:01:02,000 --> 00:01:03,000\nafter\n";
    const std::string path = Write("timed.srt", srt);
    struct sExpected {
        int frame;
        size_t packets;
        bool shown;
        bool erase;
    };
    // A page of n packets goes out ceil(n / 2) frames before its start; repeats every 10 s do
    // not erase; the page of "after" replaces "At once" without a clear between them.
    const std::vector<sExpected> expected = {
        {48, 4, true, true},   {100, 1, false, true},  {748, 3, true, true},
        {998, 3, true, false}, {1248, 3, true, false}, {1375, 1, false, true},
        {1498, 3, true, true}, {1548, 3, true, true},  {1575, 1, false, true},
    };
    // The events must be the same whether or not the generator offers frame seeking. Each
    // registration lasts for one pass of the loop.
    for (const bool frameSeek : {true, false}) {
        teletextgen::sSubTitleGeneratorOptions options;
        options.offerFrameSeek = frameSeek;
        const auto installed = teletextgen::RegisterSubTitleGenerator(options);
        ASSERT_EQ(Load(path), eSubLoad_Loaded) << message;
        // The last clear is on frame 63 * 25 = 1575, and counting from frame 0 makes 1576.
        EXPECT_EQ(message, "STL-file with frames = 1576");
        const auto events = Events();
        ASSERT_EQ(events.size(), expected.size()) << frameSeek;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(events[i].frame, expected[i].frame) << i;
            EXPECT_EQ(events[i].packets.size(), expected[i].packets) << i;
            EXPECT_EQ(events[i].shown, expected[i].shown) << i;
            const auto& header = events[i].packets.front();
            EXPECT_EQ(DecodeAddress(&header.bytes[1]).row, 0);
            EXPECT_EQ(Hamming84Decode(header.bytes[3]), 8);  // the page's units and tens
            EXPECT_EQ(Hamming84Decode(header.bytes[4]), 8);
            // Bit 8 of this byte is the header's erase flag. A clear sets it too: it is a header
            // with erase on and no rows after it.
            EXPECT_EQ((Hamming84Decode(header.bytes[6]) & 8) != 0, expected[i].erase) << i;
        }
    }
}

TEST_F(SrtConversion, MarkInPageAndOutputRateMoveThePages) {
    const std::string path = Write("timed.srt",
                                   "1\n00:00:02,000 --> 00:00:04,000\nGone\n\n"
                                   "2\n00:00:30,000 --> 00:00:35,000\nKept\n");
    // A mark-in of 20 s drops the first subtitle, which ends at 4 s, and moves the second from 30
    // s to 10 s: 250 - 2 = 248, with its clear at 15 * 25 = 375.
    ASSERT_EQ(Load(path, 25.0, 20.0), eSubLoad_Loaded) << message;
    auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].frame, 248);
    EXPECT_EQ(events[1].frame, 375);

    // At 50 frames per second every frame of the 25 frames-per-second timeline doubles.
    ASSERT_EQ(Load(path, 50.0), eSubLoad_Loaded) << message;
    events = Events();
    ASSERT_EQ(events.size(), 4u);
    // The lead is taken off before the doubling: (750 - 2) * 2 = 1496, not 1500 - 2 = 1498.
    EXPECT_EQ(events[2].frame, 2 * 748);

    // A page of magazine 1: every packet moves there.
    converter.SetPageNumber(150);
    // Loaded again after the page number changes, so the test says nothing about pages that were
    // loaded before the change.
    ASSERT_EQ(Load(path), eSubLoad_Loaded) << message;
    events = Events();
    // The magazine is part of each packet's own address, while the page's tens and units are only
    // in the header, so both places are checked.
    for (const auto& packet : events[0].packets) {
        EXPECT_EQ(DecodeAddress(&packet.bytes[1]).magazine, 1);
    }
    EXPECT_EQ(Hamming84Decode(events[0].packets[0].bytes[3]), 0);
    EXPECT_EQ(Hamming84Decode(events[0].packets[0].bytes[4]), 5);
}

TEST_F(SrtConversion, DamagedFilesGiveAClearErrorOrLoseOnlyTheirDamagedBlocks) {
    struct sCase {
        std::string name;
        std::string content;  // none: the file is not written
        int32_t result;
        std::string message;  // a part of the message
    };
    const std::string good = "1\n00:00:01,000 --> 00:00:02,000\nGood\n\n";
    // Bytes that are not text reject the whole file, even after a good block, while a block with a
    // bad time line or no text is only left out. If no block remains, the result is
    // eSubLoad_NoSubtitles.
    const std::vector<sCase> cases = {
        {"missing", "", eSubLoad_Rejected, "TeletextSubTitleGenerator->Open() ERROR=0x80070002"},
        {"binary", std::string("\x1A\x45\xDF\xA3\x00\x00", 6), eSubLoad_Rejected,
         "ERROR=0x8007000D (line 1: binary"},
        {"latin1", good + "2\n00:00:03,000 --> 00:00:04,000\ncaf\xE9\n", eSubLoad_Rejected,
         "line 7: not UTF-8 text"},
        {"empty", "", eSubLoad_NoSubtitles, "SRT file has no subtitles"},
        {"cut in its time line", "1\n00:00:01,000 --> 00:0", eSubLoad_NoSubtitles,
         "SRT file has no subtitles (left out: line 2: no valid time line)"},
        {"cut after a good block", good + "2\n00:00:05,0", eSubLoad_Loaded, "STL-file with frames = 51"},
        {"ends before it starts", "1\n00:00:05,000 --> 00:00:04,000\nBack\n", eSubLoad_NoSubtitles,
         "line 2: the subtitle ends before it starts"},
        {"without text", "1\n00:00:05,000 --> 00:00:06,000\n\n", eSubLoad_NoSubtitles, "without text"},
        {"minutes out of range", "1\n00:75:05,000 --> 00:76:06,000\nx\n", eSubLoad_NoSubtitles,
         "no valid time"},
    };
    for (const auto& c : cases) {
        const std::string path = folder / (c.name + ".srt");
        // The name decides, not the content: "empty" has no content either, but must exist as a
        // file of zero bytes.
        if (c.name != "missing") {
            Write(c.name + ".srt", c.content);
        }
        EXPECT_EQ(Load(path), c.result) << c.name << ": " << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        // The cases share one converter, so their order matters: the case after "cut after a good
        // block" shows that a failed load also drops the 51 frames loaded before it.
        if (c.result != eSubLoad_Loaded) {
            EXPECT_EQ(converter.GetFrameCount(), 0) << c.name;
        }
    }
}

TEST_F(SrtConversion, WithoutAWorkingGeneratorObjectTheFileIsRefused) {
    const std::string path = Write("cue.srt", "1\n00:00:01,000 --> 00:00:03,000\nText\n");
    // Revoked first, so that the load finds no class at all; the cases below then register
    // generators that fail at a later step.
    generator.Revoke();
    EXPECT_EQ(Load(path), eSubLoad_NoGenerator);
    EXPECT_EQ(message, "Can't create TeletextSubTitleGenerator");
    struct sCase {
        teletextgen::sSubTitleGeneratorOptions options;
        std::string message;
    };
    // E_FAIL as the third option makes the initialisation fail, and false as the second leaves the
    // object without the interface the converter asks for.
    const std::vector<sCase> cases = {
        {{true, true, com::E_FAIL}, "Can't init TeletextSubTitleGenerator"},
        {{true, false, com::S_OK}, "No interface ISubTitleGenerator2 for TeletextSubTitleGenerator"},
    };
    for (const auto& c : cases) {
        const auto installed = teletextgen::RegisterSubTitleGenerator(c.options);
        EXPECT_EQ(Load(path), eSubLoad_NoGenerator);
        EXPECT_EQ(message, c.message);
    }
}

TEST(SrtParser, ReadsTheFormsSrtFilesComeIn) {
    struct sCase {
        std::string name;
        std::string text;
        int64_t startMs;
        int64_t endMs;
        std::vector<std::u32string> lines;
    };
    // Fractions count as decimals, so "01.5" is 1500 ms and "02.25" is 2250 ms. Tags are removed,
    // but the "<" in "a<b" stays because it opens no tag.
    const std::vector<sCase> cases = {
        {"byte-order mark, CR LF",
         "\xEF\xBB\xBF"
         "7\r\n01:02:03,004 --> 01:02:04,500\r\nA\r\nB\r\n",
         3723004,
         3724500,
         {U"A", U"B"}},
        {"CR alone, no number", "0:00:01.5 --> 0:00:02.25\rOne\r", 1500, 2250, {U"One"}},
        {"tags and position",
         "1\n00:00:01,000 --> 00:00:02,000  X1:1 Y1:2\n{\\an8}<font color=\"red\">Red</font> a<b\n",
         1000,
         2000,
         {U"Red a<b"}},
        {"blank lines first, blank text lines last",
         "\n\n  \n1\n00:00:01,000 --> 00:00:02,000\nÉtoile\n \n",
         1000,
         2000,
         {U"Étoile"}},
    };
    for (const auto& c : cases) {
        teletextgen::sSrtFile file;
        std::string error;
        ASSERT_TRUE(teletextgen::ParseSrt(c.text, file, error)) << c.name << ": " << error;
        ASSERT_EQ(file.cues.size(), 1u) << c.name;
        EXPECT_EQ(file.cues[0].startMs, c.startMs) << c.name;
        EXPECT_EQ(file.cues[0].endMs, c.endMs) << c.name;
        EXPECT_EQ(file.cues[0].lines, c.lines) << c.name;
        // Nothing may be reported as left out, so blank lines before or after the text do not
        // count as damaged blocks.
        EXPECT_TRUE(file.skipped.empty()) << c.name;
    }
    teletextgen::sSrtFile file;
    std::string error;
    // One byte over the limit is refused with a message about the size.
    EXPECT_FALSE(teletextgen::ParseSrt(std::string(teletextgen::kMaxSrtBytes + 1, 'a'), file, error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

}  // namespace
