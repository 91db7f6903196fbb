// The forward key-frame search, as the service's catch-up uses it: the answer for every frame of a long-GOP
// file, up to the last GOP (which has no key frame after it) and past the end, is a position the reader
// can stand on, and the picture shown from there is ffmpeg's for that frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <tuple>

#include "PreparedReader.h"
#include "ReaderTestSupport.h"
#include "TestFolder.h"

namespace {

using readertest::Quote;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr double kMinPsnr = 45;
constexpr int32_t kForward = 1;

struct GopCase {
    const char* name;
    const char* video;
    int frames;
};

// clang-format off
const GopCase kGopCases[] = {
    {"Mpeg2OpenGop", "-c:v mpeg2video -pix_fmt yuv422p -b:v 8M -g 12 -bf 2", 40},
    {"H264ClosedGop", "-c:v libx264 -pix_fmt yuv422p -x264-params keyint=8:min-keyint=8:bframes=2:scenecut=0", 30},
};
// clang-format on

int64_t FrameTime(int64_t frame) {
    return frame * 400'000;
}

class McReaderForwardKeyFrame : public ::testing::TestWithParam<std::tuple<GopCase, int32_t>> {
protected:
    static const GopCase& Case() { return std::get<0>(GetParam()); }

    void SetUp() override {
        ASSERT_TRUE(library.IsLoaded()) << library.LastError();
        path = folder / "gop.mxf";
        std::ostringstream command;
        command << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" << kWidth << "x" << kHeight
                << ":rate=25 -frames:v " << Case().frames << " " << Case().video << " -f mxf " << Quote(path);
        ASSERT_EQ(readertest::Run(command.str()), 0) << command.str();
        ASSERT_EQ(readertest::Run("ffmpeg -nostdin -v error -i " + Quote(path) +
                                      " -fps_mode passthrough -f rawvideo -pix_fmt uyvy422 -",
                                  &pictures),
                  0);
        std::string types;
        ASSERT_EQ(
            readertest::Run(
                "ffprobe -v error -select_streams v -show_entries frame=key_frame -of csv=p=0 " + Quote(path),
                &types),
            0);
        std::istringstream lines(types);
        std::string line;
        // One line a frame, "1," for a key frame; side data adds empty lines.
        for (int frame = 0; std::getline(lines, line);) {
            if (line.empty()) {
                continue;
            }
            if (line[0] == '1') {
                keyFrames.push_back(frame);
            }
            ++frame;
        }
        ASSERT_FALSE(keyFrames.empty());
        ASSERT_LT(keyFrames.back(), Case().frames - 2) << "the last GOP must hold frames after its key frame";
    }

    void ExpectPicture(const VideoFrame& frame) const {
        const size_t size = static_cast<size_t>(kWidth) * 2 * kHeight;
        ASSERT_LE(static_cast<size_t>(frame.frameNumber + 1) * size, pictures.size());
        ASSERT_EQ(frame.strides[0], kWidth * 2);
        EXPECT_GE(readertest::Psnr(
                      frame.planes[0],
                      reinterpret_cast<const uint8_t*>(pictures.data()) + frame.frameNumber * size, size),
                  kMinPsnr)
            << "frame " << frame.frameNumber;
    }

    readertest::Library library;
    TestFolder folder;
    std::string path;
    std::string pictures;
    std::vector<int64_t> keyFrames;
};

TEST_P(McReaderForwardKeyFrame, LandsOnAPlayableFrameUpToTheLastGopAndRefusesPastTheEnd) {
    IKRMovieReader* reader = readertest::OpenAndPrepare(library, path, std::get<1>(GetParam()));
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    const int frames = Case().frames;
    for (int64_t target = 0; target < frames; ++target) {
        kr::Error err;
        const int64_t found = reader->FindKeyFramePosition(FrameTime(target), kForward, err);
        ASSERT_TRUE(err.IsOk()) << "frame " << target << ": " << kr::ToString(err.GetFullText());
        ASSERT_GE(found, 0) << "frame " << target;
        ASSERT_LT(found, FrameTime(frames)) << "frame " << target;
        const auto next = std::lower_bound(keyFrames.begin(), keyFrames.end(), target);
        if (next != keyFrames.end()) {
            // The frame the next GOP starts from, or the one after it that decoding from it reaches first.
            EXPECT_GE(found, FrameTime(target)) << "frame " << target;
            EXPECT_LE(found, FrameTime(*next + 1)) << "frame " << target;
        } else {
            // No key frame follows: the search stays in the last GOP.
            EXPECT_GE(found, FrameTime(keyFrames.back())) << "frame " << target;
            EXPECT_LE(found, FrameTime(target)) << "frame " << target;
        }
        const int64_t landed = reader->SetKFramePosition(found, err);
        ASSERT_TRUE(err.IsOk()) << "frame " << target << ": " << kr::ToString(err.GetFullText());
        EXPECT_EQ(landed, found) << "frame " << target;
        const VideoFrame frame = reader->GetFrameAndNext(err);
        ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
        ASSERT_EQ(frame.status, kFrameDelivered) << "frame " << target;
        EXPECT_EQ(FrameTime(frame.frameNumber), landed);
        ExpectPicture(frame);
    }
    kr::Error err;
    EXPECT_EQ(reader->FindKeyFramePosition(FrameTime(frames), kForward, err), 0);
    EXPECT_EQ(err.GetCode().Value(), 22);
}

INSTANTIATE_TEST_SUITE_P(Gops, McReaderForwardKeyFrame,
                         ::testing::Combine(::testing::ValuesIn(kGopCases), ::testing::Values(1, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<GopCase, int32_t>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == 0 ? "_CodecSdkDemuxer" : "_MxfReaderDemuxer");
                         });

}  // namespace
