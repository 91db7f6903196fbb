// The teletext generator and subtitle inserter on its own, and with the output player on a
// stepped virtual board: what goes into each teletext line, and what each output frame carries.

#include <gtest/gtest.h>
#include <libzvbi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "PlayerLead.h"
#include "TestBoardOptions.h"
#include "TransportStreamReader.h"
#include "ZvbiReader.h"
#include "com/ClassRegistry.h"
#include "hbsdk/VirtualBoard.h"
#include "teletext/ITeletextPlayer.h"
#include "teletext/TeletextConfig.h"
#include "teletext/TeletextDataField.h"
#include "teletext/TeletextMuxer.h"
#include "teletext/TeletextPacket.h"
#include "teletextgen/SubTitleGenerator.h"

namespace {

namespace fs = std::filesystem;

// One EBU STL file with one subtitle "Hello" on row 20 from 00:00:02:00 to 00:00:04:00.
std::vector<uint8_t> HelloStl() {
    std::vector<uint8_t> file(1024, ' ');
    std::memcpy(&file[0], "850", 3);
    std::memcpy(&file[3], "STL25.01", 8);
    std::memcpy(&file[14], "09", 2);
    std::vector<uint8_t> block(128, 0x8F);
    block[0] = 0;
    block[1] = 1;
    block[2] = 0;
    block[3] = 0xFF;
    block[4] = 0;
    const uint8_t in[4] = {0, 0, 2, 0};
    const uint8_t out[4] = {0, 0, 4, 0};
    std::memcpy(&block[5], in, 4);
    std::memcpy(&block[9], out, 4);
    block[13] = 20;
    block[14] = 0;
    block[15] = 0;
    std::memcpy(&block[16], "Hello", 5);
    file.insert(file.end(), block.begin(), block.end());
    return file;
}

// What libzvbi reads from a stored packet (bytes are kept bit-reversed, as on air).
struct sDecoded {
    int magazine;
    int row;
};
sDecoded Decode(const uint8_t* packet43) {
    const int address =
        vbi_unham16p(std::vector<uint8_t>{ReverseBits(packet43[1]), ReverseBits(packet43[2])}.data());
    return {address & 7, address >> 3};
}
std::string Text(const sTeletextPacketData& packet) {
    std::string text;
    for (size_t i = 3; i < packet.bytes.size(); ++i) {
        text += static_cast<char>(StripParity(packet.bytes[i]));
    }
    return text;
}

class TeletextInserter : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder =
            fs::temp_directory_path() / ("teletext-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_folder / "inner");
        const auto stl = HelloStl();
        std::ofstream(m_folder / "hello.stl", std::ios::binary)
            .write(reinterpret_cast<const char*>(stl.data()), static_cast<std::streamsize>(stl.size()));
        std::ofstream(m_folder / "inner" / "nested.stl", std::ios::binary)
            .write(reinterpret_cast<const char*>(stl.data()), static_cast<std::streamsize>(stl.size()));
        m_config.subtitle_folder = (m_folder / "inner").string();
        m_config.linesPerFrame = 2;
        m_muxer = CTeletextMuxer::Create(m_config);
        ASSERT_TRUE(m_muxer);
    }
    void TearDown() override {
        m_muxer.reset();
        fs::remove_all(m_folder);
    }

    sTeletextPacketData Next(int mode = 0, int seconds = 0, int frames = 0) {
        sTeletextPacketData packet;
        m_muxer->GetFramePackets(0, 0, seconds, frames, mode, packet);
        return packet;
    }

    fs::path m_folder;
    sTeletextConfig m_config;
    std::shared_ptr<CTeletextMuxer> m_muxer;
};

TEST_F(TeletextInserter, StartsByErasingTheSubtitlePageThenSendsServiceDataAndFillers) {
    const auto erase = Next();
    EXPECT_EQ(Decode(erase.bytes.data()).row, 0);
    EXPECT_EQ(Hamming84Decode(erase.bytes[6]) & 8, 8);  // erase page
    EXPECT_EQ(Decode(Next().bytes.data()).row, 0);      // the end header
    const auto serviceData = Next();
    EXPECT_EQ(Decode(serviceData.bytes.data()).row, 30);
    EXPECT_EQ(Decode(serviceData.bytes.data()).magazine, 0);
    // Nothing else waiting: the time-filling header, unless a new UTC second brought 8/30.
    for (int i = 0; i < 4; ++i) {
        const auto packet = Next();
        const int row = Decode(packet.bytes.data()).row;
        EXPECT_TRUE(row == 0 || row == 30) << row;
    }
}

TEST_F(TeletextInserter, LoadsOnlyFilesInsideTheSubtitleFolder) {
    struct sCase {
        std::string name;
        int32_t status;
        std::string message;
        bool loaded;
    };
    const std::vector<sCase> cases = {
        {"", eSubFile_None, "", false},
        {"nested", eSubFile_Loaded, "STL-file with frames = 101", true},
        {"missing", eSubFile_NotFound, "There is no STL file", false},
        {"../hello", eSubFile_NotFound, "There is no STL file", false},
        {(m_folder / "hello").string(), eSubFile_NotFound, "There is no STL file", false},
        {"a/../../hello", eSubFile_NotFound, "There is no STL file", false},
        // A name the file system cannot even look up is an error, not a missing file.
        {std::string(300, 'n'), eSubFile_Error, "Unknown error", false},
    };
    for (const auto& c : cases) {
        std::string message = "unchanged";
        std::unique_ptr<sSubtitleFile> record;
        EXPECT_EQ(m_muxer->LoadFile(c.name, 0.0, true, false, false, message, record), c.status) << c.name;
        EXPECT_TRUE(record) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        m_muxer->SetSubtitle(record);
        EXPECT_FALSE(record);
        std::string current;
        EXPECT_EQ(m_muxer->GetCurrentFile(current), c.loaded ? eSubFile_Loaded : eSubFile_None) << c.name;
        EXPECT_EQ(current, c.loaded ? c.name : "") << c.name;
    }
}

TEST_F(TeletextInserter, ReportsAMissingOrWrongSubtitleFolder) {
    for (const auto& [folder, message] : std::vector<std::pair<std::string, std::string>>{
             {"", "Root folder was not specified"},
             {(m_folder / "hello.stl").string(), "Root path is not a folder"}}) {
        sTeletextConfig config;
        config.subtitle_folder = folder;
        auto muxer = CTeletextMuxer::Create(config);
        std::string text;
        EXPECT_EQ(muxer->SetNewFile("hello", 0.0, true, false, false, text), eSubFile_NoFolder);
        EXPECT_EQ(text, message);
        std::string current;
        EXPECT_EQ(muxer->GetCurrentFile(current), eSubFile_NoFolder);
    }
}

TEST_F(TeletextInserter, SendsTheSubtitlePageOnItsTimeCode) {
    std::string message;
    ASSERT_EQ(m_muxer->SetNewFile("nested", 0.0, true, false, false, message), eSubFile_Loaded) << message;
    // 00:00:01:20 is the page's frame 45: nothing yet but the start erase; then the frame of the
    // page (two frames before the subtitle's 2 s) brings it line by line.
    std::vector<sTeletextPacketData> sent;
    for (int frame = 45; frame <= 49; ++frame) {
        for (int line = 0; line < 2; ++line) {
            sent.push_back(Next(2, frame / 25, frame % 25));
        }
    }
    bool hello = false;
    for (const auto& packet : sent) {
        const auto decoded = Decode(packet.bytes.data());
        if (decoded.magazine == 0 && decoded.row == 20) {
            EXPECT_NE(Text(packet).find("Hello"), std::string::npos) << Text(packet);
            hello = true;
        }
    }
    EXPECT_TRUE(hello);
    const auto status = m_muxer->GetStatus();
    ASSERT_GE(status.size(), 8u);
    EXPECT_EQ(status[2].first, "MediaID");
    EXPECT_EQ(status[2].second, "nested");
    EXPECT_EQ(status[4].second, "48");  // the text frame
}

// libzvbi, fed the inserter's lines frame by frame, shows each subtitle from just before its
// start and clears it on its end: "Hello" of the STL file from 2 s to 4 s (its clearing header
// one frame early, to be out by then), "Grüße" of an SRT file from 1 s to 3 s.
TEST_F(TeletextInserter, SubtitlesAppearAndClearOnTheirFramesInLibzvbi) {
    std::ofstream(m_folder / "inner" / "cue.srt") << "1\n00:00:01,000 --> 00:00:03,000\nGrüße\n";
    const auto generator = teletextgen::RegisterSubTitleGenerator();
    struct sCase {
        std::string name;
        std::u32string text;
        int row;
        int appears;
        int clears;
    };
    for (const auto& c :
         std::vector<sCase>{{"nested", U"Hello", 20, 49, 99}, {"cue", U"Grüße", 22, 24, 75}}) {
        std::string message;
        ASSERT_EQ(m_muxer->SetNewFile(c.name, 0.0, true, false, false, message), eSubFile_Loaded) << message;
        ZvbiReader zvbi;
        int appeared = -1;
        int cleared = -1;
        for (int frame = 10; frame < 150 && cleared < 0; ++frame) {
            std::vector<sTeletextPacketData> lines(2);
            for (auto& line : lines) {
                m_muxer->GetFramePackets(0, 0, frame / 25, frame % 25, 2, line);
            }
            zvbi.SendFrame(lines);
            const bool shown = zvbi.Row(888, c.row).find(c.text) != std::u32string::npos;
            if (shown && appeared < 0) {
                appeared = frame;
            } else if (!shown && appeared >= 0) {
                cleared = frame;
            }
        }
        EXPECT_EQ(appeared, c.appears) << c.name;
        EXPECT_EQ(cleared, c.clears) << c.name;
    }
}

const char* kBoardJson = R"({
  "renderLead": 2,
  "historyFrames": 40,
  "boards": [{"name": "HB-Test", "number": 0, "teletextLines": 384}],
  "titleTargets": [{"name": "PGM", "width": 64, "height": 36, "frameRate": 25, "location": [0, 0]}]
})";

TEST(TeletextPlayer, WritesTheGeneratorsPacketsAsCustomDataOnTheOutputFrames) {
    auto clock = std::make_shared<hbsdk::SteppedClock>();
    hbsdk::VirtualBoard board(hbsdk::BoardConfig::Parse(kBoardJson), clock);
    auto registrations = board.Register();

    EXPECT_FALSE(CTTPlayer::Create("NoSuchOutput", "", -32000, nullptr));
    auto player = CTTPlayer::Create("pgm", "", -32000, nullptr);
    ASSERT_TRUE(player);
    double frameRate = 0;
    uint8_t lines = 0;
    player->GetOutputFormat(frameRate, lines);
    EXPECT_EQ(frameRate, 25.0);
    EXPECT_EQ(lines, 4);  // lines 7 and 8 of both fields

    sTeletextConfig config;
    config.linesPerFrame = lines;
    auto muxer = CTeletextMuxer::Create(config);
    ASSERT_TRUE(muxer);
    player->Start(muxer, 4 * 400'000, 0);

    // The thread keeps a few frames ahead of the output; step the board as it writes.
    ASSERT_TRUE(teletexttest::StepWithThePlayer(board, 10));
    player->Stop();
    std::vector<hbsdk::CustomDataView> carried;
    for (const auto& frame : board.Monitor("PGM")) {
        if (const auto* region = frame.Region("Teletext")) {
            for (const auto& data : region->customData) {
                carried.push_back(data);
            }
        }
    }
    ASSERT_GE(carried.size(), 3u);
    std::vector<sDecoded> packets;
    for (const auto& data : carried) {
        EXPECT_EQ(data.typeName, "Teletext DVB");
        ASSERT_EQ(data.data.size(), TeletextDataFieldSize(4));
        EXPECT_EQ(data.data.size(), 323u);
        EXPECT_EQ(data.data[0], 0x10);
        EXPECT_EQ(data.data[1], 0x02);
        EXPECT_EQ(data.data[2], 0x2C);
        EXPECT_EQ(data.data[3], 0xE0 + 7);
        EXPECT_EQ(data.data[1 + 46 + 2], 0xE0 + 8);
        EXPECT_EQ(data.data[1 + 2 * 46 + 2], 0xC0 + 7);
        EXPECT_EQ(data.data[1 + 3 * 46 + 2], 0xC0 + 8);
        EXPECT_EQ(data.data[4], kTeletextFraming);
        EXPECT_EQ(data.data.back(), 0xFF);
        packets.push_back(Decode(&data.data[4]));
        packets.push_back(Decode(&data.data[4 + 46]));
    }
    // The first frame written carries the erase of the subtitle page and its end header.
    EXPECT_EQ(packets[0].row, 0);
    EXPECT_EQ(packets[0].magazine, 0);
    EXPECT_EQ(packets[1].row, 0);
}

TEST(TeletextPlayer, AfterOneOutputRefusesABufferOnlyThatOutputIsAskedAgain) {
    const char* twoOutputs = R"({
      "renderLead": 2,
      "historyFrames": 40,
      "boards": [{"name": "HB-Test", "number": 0, "teletextLines": 128}],
      "titleTargets": [{"name": "PGM", "width": 64, "height": 36, "frameRate": 25, "location": [0, 0]},
                       {"name": "PGM2", "width": 64, "height": 36, "frameRate": 25, "location": [0, 1]}]
    })";
    auto clock = std::make_shared<hbsdk::SteppedClock>();
    hbsdk::VirtualBoard board(hbsdk::BoardConfig::Parse(twoOutputs), clock);
    auto registrations = board.Register();
    auto player = CTTPlayer::Create("PGM", "PGM2", -32000, nullptr);
    ASSERT_TRUE(player);
    // The second output's first buffer is refused as "not now".
    board.AddFault({"PGM2/", "GetShotBuffer", 0, 1, 1});
    sTeletextConfig config;
    config.linesPerFrame = 2;
    auto muxer = CTeletextMuxer::Create(config);
    ASSERT_TRUE(muxer);
    player->Start(muxer, 4 * 400'000, 0);
    ASSERT_TRUE(teletexttest::StepWithThePlayer(board, 4));
    player->Stop();

    std::vector<hbsdk::CallRecord> asked;
    for (const auto& call : board.Calls()) {
        if (call.method == "GetShotBuffer" || call.method == "SubmitShot") {
            asked.push_back(call);
        }
    }
    auto isFirst = [](const hbsdk::CallRecord& call) { return call.object.rfind("PGM/", 0) == 0; };
    size_t refused = 0;
    while (refused < asked.size() && asked[refused].result == 0) {
        ++refused;
    }
    ASSERT_LT(refused + 1, asked.size());
    ASSERT_EQ(asked[refused].method, "GetShotBuffer");
    EXPECT_FALSE(isFirst(asked[refused]));
    // The retry goes to the output that refused; the first output's buffer is kept, not asked again.
    EXPECT_EQ(asked[refused + 1].method, "GetShotBuffer");
    EXPECT_FALSE(isFirst(asked[refused + 1])) << asked[refused + 1].object;
    // Every buffer taken is filled once: the two outputs alternate buffer and submission.
    int64_t buffersFirst = 0;
    int64_t submitsFirst = 0;
    for (const auto& call : asked) {
        if (isFirst(call) && call.result == 0) {
            (call.method == "GetShotBuffer" ? buffersFirst : submitsFirst) += 1;
        }
    }
    EXPECT_LE(buffersFirst - submitsFirst, 1);
}

}  // namespace

namespace {

TEST(TeletextMainPages, GoOutBetweenSubtitlesWithTheClockInTheirHeader) {
    const fs::path path = fs::temp_directory_path() / ("main-pages-" + std::to_string(::getpid()) + ".tjr");
    {
        sHeaderFields fields;
        fields.pageNumber = 100;
        fields.magazine = 1;
        const std::vector<sTeletextPacketData> packets = {BuildHeader(fields),
                                                          BuildDisplayRow(100, 1, "News")};
        std::ofstream file(path, std::ios::binary);
        for (const auto& packet : packets) {
            file.put(0);
            file.write(reinterpret_cast<const char*>(packet.bytes.data()), 43);
        }
    }
    sTeletextConfig config;
    config.teletext_folder = path.string();
    auto muxer = CTeletextMuxer::Create(config);
    ASSERT_TRUE(muxer);
    // The reader thread loads the file at once; wait for its page to come round.
    const auto headerSeen = [&] {
        sTeletextPacketData packet;
        muxer->GetFramePackets(0, 0, 0, 0, 0, packet);
        const sPacketAddress address = DecodeAddress(&packet.bytes[1]);
        return address.magazine == 1 && address.row == 0;
    };
    ASSERT_TRUE(testwait::Until(headerSeen, "the header of the main page of " + path.string()));
    const auto status = muxer->GetStatus();
    EXPECT_EQ(status[10].first, "Main page index");
    EXPECT_EQ(status[10].second, "0/1");
    EXPECT_NE(status[11].second.find("page:100]"), std::string::npos) << status[11].second;
    muxer.reset();
    fs::remove(path);
}

// The subtitle of an STL file, played by the output player on a board whose output is written to
// an MPEG-TS file: ffmpeg's teletext decoder (libzvbi) finds the subtitle page in the file's DVB
// teletext stream and shows "Hello" from the picture on which the board carried it.
TEST_F(TeletextInserter, AnStlSubtitleReachesTheOutputsTransportStreamOnItsFrames) {
    const std::string path = (m_folder / "pgm.ts").string();
    const std::string json = R"({
      "renderLead": 2, "historyFrames": 40, "monitorFrames": 1000,
      "boards": [{"name": "HB-Test", "number": 0, "teletextLines": 384}],
      "titleTargets": [{"name": "PGM", "width": 64, "height": 36, "frameRate": 25, "location": [0, 0],
                        "connector": ")" +
                             path + R"("}]})";
    auto board = std::make_unique<hbsdk::VirtualBoard>(hbsdk::BoardConfig::Parse(json),
                                                       std::make_shared<hbsdk::SteppedClock>(),
                                                       testboard::OptionsFromEnvironment());
    auto registrations = board->Register();
    auto player = CTTPlayer::Create("PGM", "", -32000, nullptr);
    ASSERT_TRUE(player);
    double frameRate = 0;
    uint8_t lines = 0;
    player->GetOutputFormat(frameRate, lines);
    sTeletextConfig config;
    config.subtitle_folder = m_config.subtitle_folder;
    config.linesPerFrame = lines;
    auto muxer = CTeletextMuxer::Create(config);
    ASSERT_TRUE(muxer);
    std::string message;
    std::unique_ptr<sSubtitleFile> record;
    ASSERT_EQ(muxer->LoadFile("nested", 0.0, true, false, false, message, record), eSubFile_Loaded)
        << message;
    player->Start(muxer, 4 * 400'000, 0);
    player->ScheduleSubtitle(std::move(record), 0.0, board->FrameTime("PGM", board->RenderFrame("PGM") + 5),
                             false);
    // Each step waits for the player to have written the frame it has to be ahead by, so that no
    // frame goes out without its teletext.
    ASSERT_TRUE(teletexttest::StepWithThePlayer(*board, 130, [&] { board->DrainConnector("PGM"); }));
    player->Stop();

    // The frame on which the board carried the page with "Hello", read by libzvbi.
    const std::vector<hbsdk::OutputFrameView> frames = board->Monitor("PGM");
    ASSERT_FALSE(frames.empty());
    const int64_t firstFrame = frames.front().frame;
    ZvbiReader zvbi;
    int64_t helloFrame = -1;
    for (const auto& frame : frames) {
        const auto* region = frame.Region("Teletext");
        if (!region || region->customData.empty()) {
            continue;
        }
        const auto& field = region->customData.front().data;
        std::vector<sTeletextPacketData> packets(lines);
        for (size_t unit = 0; unit < packets.size(); ++unit) {
            std::copy_n(field.begin() + 4 + static_cast<std::ptrdiff_t>(unit * 46), 43,
                        packets[unit].bytes.begin());
        }
        zvbi.SendFrame(packets);
        if (helloFrame < 0 && zvbi.Row(888, 20).find(U"Hello") != std::u32string::npos) {
            helloFrame = frame.frame;
        }
    }
    ASSERT_GT(helloFrame, firstFrame);
    EXPECT_EQ(board->DrainConnector("PGM").dropped, 0);
    board.reset();  // finishes the file

    const TransportStreamReader stream(path);
    const std::vector<int64_t> pictures = stream.PresentationTimes(stream.PidOfType(0x02));
    ASSERT_LT(static_cast<size_t>(helloFrame - firstFrame), pictures.size());
    const std::string subtitles = CommandOutput(
        "ffmpeg -v error -copyts -txt_page 888 -txt_format text -i '" + path + "' -map 0:s:0 -f srt - 2>&1");
    const size_t hello = subtitles.find("Hello");
    ASSERT_NE(hello, std::string::npos) << subtitles;
    // The cue's start, "hh:mm:ss,mmm", against the picture's PTS in milliseconds.
    const size_t arrow = subtitles.rfind(" --> ", hello);
    ASSERT_NE(arrow, std::string::npos) << subtitles;
    const std::string start = subtitles.substr(arrow - 12, 12);
    const int64_t startMs = std::stoll(start.substr(0, 2)) * 3'600'000 +
                            std::stoll(start.substr(3, 2)) * 60'000 + std::stoll(start.substr(6, 2)) * 1000 +
                            std::stoll(start.substr(9, 3));
    EXPECT_NEAR(static_cast<double>(startMs), pictures[static_cast<size_t>(helloFrame - firstFrame)] / 90.0,
                1.0)
        << subtitles;
}

}  // namespace
