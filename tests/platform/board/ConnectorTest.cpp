// The board's connectors against real files: what an output renders is encoded to a file that
// ffmpeg reads back frame by frame, and an input shows a clip decoded from a file.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestFolder.h"
#include "hbsdk/VirtualBoard.h"

namespace hbsdk {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 36;
constexpr size_t kPictureBytes = kWidth * kHeight * 2;

std::string RunCommand(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        return output;
    }
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        output.append(buffer, got);
    }
    return output;
}

// Every picture of a video file as UYVY at the test size.
std::vector<std::string> DecodePictures(const std::string& path) {
    const std::string bytes =
        RunCommand("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt uyvy422 -s " + std::to_string(kWidth) + "x" +
            std::to_string(kHeight) + " - 2>/dev/null");
    std::vector<std::string> pictures;
    for (size_t at = 0; at + kPictureBytes <= bytes.size(); at += kPictureBytes) {
        pictures.push_back(bytes.substr(at, kPictureBytes));
    }
    return pictures;
}

std::string BoardJson(const std::string& output, const std::string& input) {
    std::string json = R"({"titleTargets": [{"name": "Main", "width": 64, "height": 36,
        "fieldOrder": "progressive", "liveRegions": [{"name": "Input1", "input": "Input1", "layer": 101}])";
    if (!output.empty()) {
        json += R"(, "connector": {"url": ")" + output +
                R"(", "format": "nut", "videoCodec": "rawvideo", "audioCodec": "pcm_f32le"})";
    }
    json += R"(}], "videoSources": [{"name": "Input1", "width": 64, "height": 36, "fieldOrder": "progressive")";
    if (!input.empty()) {
        json += R"(, "connector": ")" + input + R"(")";
    }
    return json + "}]}";
}

TEST(BoardConnector, AnOutputsRenderedFramesReachItsFileInOrder) {
    TestFolder folder;
    const std::string out = folder / "main.nut";
    int64_t firstFrame = 0;
    {
        VirtualBoard board(BoardConfig::Parse(BoardJson(out, "")), std::make_shared<SteppedClock>());
        firstFrame = board.RenderFrame("Main");
        board.StepFrames(12);
        const auto counts = board.DrainConnector("Main");
        EXPECT_EQ(counts.written, board.RenderFrame("Main") - firstFrame);
        EXPECT_EQ(counts.dropped, 0);
    }
    const auto pictures = DecodePictures(out);
    ASSERT_GE(pictures.size(), 12u);
    // The output shows its live input, whose pictures carry their frame numbers.
    int64_t previous = -1;
    for (const std::string& picture : pictures) {
        VideoStamp stamp{};
        std::memcpy(&stamp, picture.data(), sizeof stamp);
        ASSERT_EQ(stamp.magic, VideoStamp::kMagic);
        EXPECT_EQ(stamp.source, 1);
        if (previous >= 0) {
            EXPECT_EQ(stamp.frame, previous + 1);
        }
        previous = stamp.frame;
    }
}

TEST(BoardConnector, AnInputShowsItsClipFrameByFrameAndLoops) {
    TestFolder folder;
    const std::string clip = folder / "clip.mkv";
    const std::string out = folder / "main.nut";
    // Ten pictures whose luma tells their number: 40, 48, ..., 112.
    RunCommand("ffmpeg -v error -f lavfi -i \"color=c=black:s=64x36:r=25:d=0.4,format=yuv422p,geq=lum='40+N*8':cb=128:"
        "cr=128\" -c:v ffv1 -y '" +
        clip + "' 2>&1");
    {
        VirtualBoard board(BoardConfig::Parse(BoardJson(out, clip)), std::make_shared<SteppedClock>());
        // With a full queue of decoded frames, every rendered frame takes the next one.
        ASSERT_EQ(board.WaitForInputMedia("Input1", 25), 25u);
        for (int i = 0; i < 15; ++i) {
            board.StepFrames(1);
        }
        board.DrainConnector("Main");
    }
    const auto pictures = DecodePictures(out);
    ASSERT_GE(pictures.size(), 15u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const int level = static_cast<unsigned char>(pictures[i][(kHeight / 2) * kWidth * 2 + kWidth + 1]);
        EXPECT_NEAR(level, 40 + static_cast<int>(i % 10) * 8, 1) << "picture " << i;
    }
}

TEST(BoardConnector, ByDefaultAnOutputIsMpeg2WithMp2SoundThatFfprobeReadsAtTheSizeAsked) {
    TestFolder folder;
    const std::string out = folder / "main.ts";
    std::string json = BoardJson("", "");
    json.replace(json.find(R"("fieldOrder": "progressive", "liveRegions")"), 0,
                 R"("connector": {"url": ")" + out + R"(", "width": 32, "height": 18}, )");
    {
        VirtualBoard board(BoardConfig::Parse(json), std::make_shared<SteppedClock>());
        board.StepFrames(25);
        EXPECT_EQ(board.DrainConnector("Main").dropped, 0);
    }
    const std::string streams = RunCommand("ffprobe -v error -count_frames -show_entries "
                                           "stream=codec_name,width,nb_read_frames -of csv=p=0 '" +
                                           out + "'");
    EXPECT_NE(streams.find("mpeg2video,32,"), std::string::npos) << streams;
    EXPECT_NE(streams.find("mp2"), std::string::npos) << streams;
}

TEST(BoardConnector, ADestinationThatFailsDropsFramesWithoutHoldingTheBoard) {
    TestFolder folder;
    VirtualBoard board(BoardConfig::Parse(BoardJson(folder / "no/such/folder/main.nut", "")),
                       std::make_shared<SteppedClock>());
    const int64_t first = board.RenderFrame("Main");
    board.StepFrames(30);
    const auto counts = board.DrainConnector("Main");
    EXPECT_EQ(counts.written, 0);
    EXPECT_EQ(counts.dropped, board.RenderFrame("Main") - first);
    // The board goes on rendering: the monitor holds the frames.
    EXPECT_TRUE(board.MonitorFrame("Main", board.RenderFrame("Main") - 1).has_value());
}

TEST(BoardConnector, AnInputWhoseMediaCannotBeOpenedShowsBlack) {
    TestFolder folder;
    const std::string out = folder / "main.nut";
    {
        VirtualBoard board(BoardConfig::Parse(BoardJson(out, folder / "missing.mkv")),
                           std::make_shared<SteppedClock>());
        EXPECT_EQ(board.WaitForInputMedia("Input1", 5), 0u);
        board.StepFrames(3);
        board.DrainConnector("Main");
    }
    const auto pictures = DecodePictures(out);
    ASSERT_GE(pictures.size(), 3u);
    for (const std::string& picture : pictures) {
        EXPECT_EQ(static_cast<unsigned char>(picture[1]), 16);
        EXPECT_EQ(static_cast<unsigned char>(picture[kPictureBytes / 2 + 1]), 16);
    }
}

}  // namespace
}  // namespace hbsdk
