// MXF files of every codec family the reader plays, made by the ffmpeg command line, loaded into a
// timeline through the real library (loaded by dlopen, as the service loads it) and played on a
// stepped virtual board whose output is written losslessly to a file. Each picture of a file
// tells its number by its luma, so the written output shows whether every picture went on air
// once and in order.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "KeptLogger.h"
#include "ReaderTestSupport.h"
#include "TestFolder.h"
#include "board/HBTimeline.h"
#include "board/TitleTargets.h"
#include "com/ComPtr.h"
#include "common/Logging.h"
#include "hbsdk/VirtualBoard.h"
#include "os/DebugOutput.h"

namespace {

using readertest::Quote;

constexpr int kFrames = 16;
constexpr int kFirstLuma = 40;
constexpr int kLumaStep = 10;
constexpr int kBlack = 16;

struct FamilyCase {
    const char* name;
    const char* video;  // ffmpeg's encoder arguments
    const char* muxer;
    int width;
    int height;
};

// clang-format off
const FamilyCase kFamilies[] = {
    {"Mpeg2LongGop", "-c:v mpeg2video -pix_fmt yuv422p -b:v 20M -g 12 -bf 2 -flags +ildct+ilme -top 1", "mxf", 720, 576},
    {"H264LongGop", "-c:v libx264 -pix_fmt yuv420p -x264-params keyint=8:min-keyint=8:bframes=2", "mxf", 320, 180},
    {"Dv25", "-c:v dvvideo -pix_fmt yuv420p", "mxf", 720, 576},
    {"Dv50OpAtom", "-c:v dvvideo -pix_fmt yuv422p", "mxf_opatom", 720, 576},
};
// clang-format on

std::string BoardJson(const FamilyCase& family, const std::string& output) {
    const std::string size =
        R"("width": )" + std::to_string(family.width) + R"(, "height": )" + std::to_string(family.height);
    return R"({"renderLead": 2, "titleTargets": [{"name": "Main", )" + size +
           R"(, "frameRate": 25, "fieldOrder": "progressive", "connector": {"url": ")" + output +
           R"(", "format": "nut", "videoCodec": "rawvideo", "queueFrames": 200}}]})";
}

void PrintTo(const FamilyCase& family, std::ostream* out) {
    *out << family.name;
}

// The luma at the centre of every picture of a video file, in order, on the video scale.
std::vector<int> CentreLumas(const std::string& path) {
    constexpr size_t kFrameBytes = 16 * 8 * 3 / 2;  // 16x8 4:2:0
    std::string bytes;
    if (readertest::Run(
            "ffmpeg -nostdin -v error -i " + Quote(path) + " -vf scale=16:8 -pix_fmt yuv420p -f rawvideo -",
            &bytes) != 0) {
        return {};
    }
    std::vector<int> lumas;
    for (size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) {
        lumas.push_back(static_cast<unsigned char>(bytes[at + 4 * 16 + 8]));
    }
    return lumas;
}

std::string Joined(const std::vector<int>& values) {
    std::string text;
    for (int value : values) {
        text += std::to_string(value) + " ";
    }
    return text;
}

class FfmpegFilesOnAir : public ::testing::TestWithParam<FamilyCase> {
protected:
    // Writes the family's file: kFrames pictures of one luma each, kFirstLuma + kLumaStep * N.
    std::string MakeFile() {
        const FamilyCase& family = GetParam();
        const std::string path = (m_folder.Path() / (std::string(family.name) + ".mxf")).string();
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i \"color=c=black:s=" + std::to_string(family.width) +
            "x" + std::to_string(family.height) + ":r=25:d=" + std::to_string(kFrames / 25.0) +
            ",format=yuv444p,geq=lum='" + std::to_string(kFirstLuma) + "+N*" + std::to_string(kLumaStep) +
            "':cb=128:cr=128\" " + family.video + " -f " + family.muxer + " " + Quote(path);
        EXPECT_EQ(readertest::Run(command), 0) << command;
        return path;
    }

    // Plays the file from its start on a board of its own size; what the board's output wrote.
    std::vector<int> PlayToAir(const std::string& path) {
        const FamilyCase& family = GetParam();
        const std::string output = (m_folder.Path() / "output.nut").string();
        auto clock = std::make_shared<hbsdk::SteppedClock>();
        {
            hbsdk::VirtualBoard board(hbsdk::BoardConfig::Parse(BoardJson(family, output)), clock);
            const auto registrations = board.Register();
            com::ComPtr<hbsdk::IKRTitleNamedRegions> target;
            EXPECT_TRUE(FindTitleTarget(nullptr, "test", "Main", target.ReleaseAndGetAddressOf()));
            auto timeline =
                std::make_shared<HBTimeline>(m_logger, [this] { return m_library.CreateReader(); });
            int layer = 10;
            EXPECT_TRUE(timeline->Init(target.Get(), L"Head", 2.0, 0.2, layer));
            EXPECT_TRUE(timeline->LoadFile(path, 0, 0)) << m_logger->Text();
            EXPECT_TRUE(timeline->WaitSettled(std::chrono::seconds(60)));
            EXPECT_EQ(timeline->GetState(), 2) << "prepared\n" << m_logger->Text();
            EXPECT_TRUE(timeline->SetAlpha(255, 1.0));
            EXPECT_TRUE(timeline->Play(board.RenderFrame("Main") + 5));
            for (int frame = 0; frame < kFrames + 12; ++frame) {
                board.StepFrames(1);
                EXPECT_TRUE(timeline->WaitSettled(std::chrono::seconds(60)));
                // The output file may not leave out a picture because its encoder lagged.
                board.DrainConnector("Main");
            }
            EXPECT_EQ(board.DrainConnector("Main").dropped, 0);
            timeline.reset();
        }
        return CentreLumas(output);
    }

    os::DebugOutputCapture m_debug;
    TestFolder m_folder;
    readertest::Library m_library;
    std::shared_ptr<KeptLogger> m_logger = std::make_shared<KeptLogger>();
};

TEST_P(FfmpegFilesOnAir, EveryPictureGoesOnAirOnceAndInOrder) {
    ASSERT_TRUE(m_library.IsLoaded()) << m_library.LastError();
    const std::string path = MakeFile();
    const std::vector<int> lumas = PlayToAir(path);

    // Black until the start, then the file's pictures one a frame; the last one stays.
    size_t start = 0;
    while (start < lumas.size() && std::abs(lumas[start] - kBlack) <= 3) {
        ++start;
    }
    ASSERT_GE(lumas.size(), start + kFrames) << Joined(lumas) << m_logger->Text();
    for (int k = 0; k < kFrames; ++k) {
        EXPECT_NEAR(lumas[start + k], kFirstLuma + kLumaStep * k, 3)
            << "picture " << k << ": " << Joined(lumas);
    }
    for (size_t after = start + kFrames; after < lumas.size(); ++after) {
        EXPECT_NEAR(lumas[after], kFirstLuma + kLumaStep * (kFrames - 1), 3) << Joined(lumas);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FfmpegFilesOnAir, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) { return info.param.name; });

}  // namespace
