/*
 * Checks the lookup tables and arithmetic that translate between the library's own codes and
 * FFmpeg's: sample formats, pixel formats, field order, and the rescaling between frame numbers
 * and times. Most of it is table-driven, with rows for unknown codes, where a lookup has to give
 * its "none" value and not a neighbour's entry. The last test fixes the default values of the
 * records.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "PixelFormats.h"
#include "kr/Rescale.h"
#include "reelkit/Records.h"

namespace {

using Reelkit::MakeFourcc;

TEST(SampleFormatTest, Helpers) {
    struct Case {
        AudioFormat format;
        int32_t bits;
        int32_t bytesPerFrame;
        bool planar;
        int32_t avFormat;
    };
    // Bytes per frame cover all channels: six channels of 24 bits make 18. An unknown code such as
    // 42 behaves like None, with 0 bits, 0 bytes and planar set. The mono S16Planar row maps to
    // S16P yet reports not planar, while FloatPlanar with two channels reports planar. S24 and U8
    // have sizes but no FFmpeg format.
    const Case cases[] = {
        {{1, 48000, 0, kSampleFormatS16Planar}, 16, 2, false, AV_SAMPLE_FMT_S16P},
        {{2, 48000, 0, kSampleFormatNone}, 0, 0, true, AV_SAMPLE_FMT_NONE},
        {{2, 48000, 0, kSampleFormatS32}, 32, 8, false, AV_SAMPLE_FMT_S32},
        {{6, 48000, 0, kSampleFormatS24}, 24, 18, false, AV_SAMPLE_FMT_NONE},
        {{2, 48000, 0, kSampleFormatU8}, 8, 2, false, AV_SAMPLE_FMT_NONE},
        {{2, 48000, 0, kSampleFormatFloatPlanar}, 32, 8, true, AV_SAMPLE_FMT_FLTP},
        {{2, 48000, 0, kSampleFormatDouble}, 64, 16, false, AV_SAMPLE_FMT_DBL},
        {{2, 48000, 0, 42}, 0, 0, true, AV_SAMPLE_FMT_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "channels " << c.format.channels << " code " << c.format.sampleFormat);
        EXPECT_EQ(c.format.BitsPerSample(), c.bits);
        EXPECT_EQ(c.format.BytesPerFrame(), c.bytesPerFrame);
        EXPECT_EQ(c.format.IsPlanar(), c.planar);
        EXPECT_EQ(c.format.ToAVSampleFormat(), c.avFormat);
    }
}

TEST(PixelFormatTableTest, Lookups) {
    EXPECT_EQ(Reelkit::PixelFormatToFourcc(11), static_cast<int32_t>(MakeFourcc("I420")));
    EXPECT_EQ(Reelkit::PixelFormatToFourcc(29), static_cast<int32_t>(MakeFourcc("X010")));
    // Failure is -1 because 0 is a real format, the one UYVY maps to.
    EXPECT_EQ(Reelkit::PixelFormatToFourcc(3), -1);
    EXPECT_EQ(Reelkit::PixelFormatToFourcc(-1), -1);
    EXPECT_EQ(Reelkit::FourccToPixelFormat(MakeFourcc("NV12"), 0), 16);
    // YV12 and I420 both give format 11, but 11 gives back only I420, so a fourcc does not always
    // survive a round trip.
    EXPECT_EQ(Reelkit::FourccToPixelFormat(MakeFourcc("YV12"), 0), 11);
    EXPECT_EQ(Reelkit::FourccToPixelFormat(MakeFourcc("UYVY"), 0), 0);
    EXPECT_EQ(Reelkit::FourccToPixelFormat(MakeFourcc("J420"), 0), 107);
    EXPECT_EQ(Reelkit::FourccToPixelFormat(MakeFourcc("ZZZZ"), 0), -1);
    EXPECT_EQ(Reelkit::PixelFormatToAVPixelFormat(11), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(Reelkit::PixelFormatToAVPixelFormat(0), AV_PIX_FMT_UYVY422);
    EXPECT_EQ(Reelkit::PixelFormatToAVPixelFormat(256), AV_PIX_FMT_NONE);
    EXPECT_EQ(Reelkit::FourccToAVPixelFormat(MakeFourcc("I422"), 0), AV_PIX_FMT_YUV422P);
}

// A fourcc of 0 means uncompressed RGB, and only then does the bit depth choose the format: 32
// gives BGRA, 24 gives RGB24, and other depths tried here give none.
TEST(PixelFormatTableTest, UncompressedRgbByBitDepth) {
    EXPECT_EQ(Reelkit::FourccToPixelFormat(0, 32), 8);
    EXPECT_EQ(Reelkit::FourccToPixelFormat(0, 24), 7);
    EXPECT_EQ(Reelkit::FourccToPixelFormat(0, 16), -1);
    EXPECT_EQ(Reelkit::FourccToAVPixelFormat(0, 32), AV_PIX_FMT_BGRA);
    EXPECT_EQ(Reelkit::FourccToAVPixelFormat(0, 24), AV_PIX_FMT_RGB24);
    EXPECT_EQ(Reelkit::FourccToAVPixelFormat(0, 8), AV_PIX_FMT_NONE);
}

// One FFmpeg format can stand for several of the library's. Full range is decided first: YUV420P
// with the JPEG range gives 107 although the matrix is BT.709. In the MPEG range the matrix
// decides, 43 for BT.709 and 11 for BT.470BG.
TEST(PixelFormatTableTest, VariantsByRangeAndMatrix) {
    EXPECT_EQ(Reelkit::AVPixelFormatToPixelFormat(AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709),
              107);
    EXPECT_EQ(Reelkit::AVPixelFormatToPixelFormat(AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709), 43);
    EXPECT_EQ(Reelkit::AVPixelFormatToPixelFormat(AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_BT470BG),
              11);
    EXPECT_EQ(Reelkit::AVPixelFormatToPixelFormat(AV_PIX_FMT_UYVY422, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709), 32);
    EXPECT_EQ(Reelkit::AVPixelFormatToPixelFormat(AV_PIX_FMT_RGB48BE, AVCOL_RANGE_JPEG, 0), -1);
}

TEST(PixelFormatTableTest, FieldOrderFromDecodedFrame) {
    EXPECT_EQ(Reelkit::FieldOrderFromFlags(nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    ASSERT_NE(frame, nullptr);
    // A newly allocated frame has both flags at 0 and so counts as progressive, 1. Interlaced
    // gives 12 until top_field_first turns it into 10; a null frame gives 0, unknown.
    EXPECT_EQ(Reelkit::FieldOrderFromFlags(frame), 1);
    frame->interlaced_frame = 1;
    EXPECT_EQ(Reelkit::FieldOrderFromFlags(frame), 12);
    frame->top_field_first = 1;
    EXPECT_EQ(Reelkit::FieldOrderFromFlags(frame), 10);
    av_frame_free(&frame);
}

// RescaleRnd gives a*b/c, and the mode sets the rounding: 0 toward zero, 1 away from zero, 2 down,
// 3 up, 5 to nearest. So 10*3/4 = 7.5 becomes 7 in mode 0 and 8 in mode 5, and -7.5 becomes -8 in
// mode 2 and -7 in mode 3. Adding 0x2000 passes the smallest and largest int64 values through
// unchanged. The smallest value is also the failure result, for overflow, a zero divisor, a
// negative factor or the invalid mode 4.
TEST(RescaleTest, CasesOfEveryPathAndMode) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t a, b, c;
        int32_t mode;
        int64_t expected;
    };
    const Case cases[] = {
        {3, 10'000'000, 25, 5, 1'200'000},
        {1, 10'010'000'000, 30000, 5, 333'667},
        {10, 3, 4, 0, 7},
        {10, 3, 4, 1, 8},
        {10, 3, 4, 5, 8},
        {-10, 3, 4, 2, -8},
        {-10, 3, 4, 3, -7},
        {-10, 3, 4, 5, -8},
        {-1, 1, 2, 2, -1},
        {-1, 1, 2, 3, 0},
        {kMax, 4'294'967'296, 1, 0, kMin},
        {kMax, 1, 1, 0x2000, kMax},
        {kMin, 1, 1, 0x2005, kMin},
        {int64_t{5'000'000'000}, 3, 7, 0, 2'142'857'142},
        {int64_t{1} << 40, int64_t{1} << 40, int64_t{1} << 41, 0, int64_t{1} << 39},
        // A broken file's frame rate of 0 must not divide by zero.
        {3, 10'000'000, 0, 5, kMin},
        {3, -1, 25, 5, kMin},
        {3, 1, 25, 4, kMin},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kr::RescaleRnd(c.a, c.b, c.c, c.mode), c.expected)
            << c.a << "*" << c.b << "/" << c.c << " mode " << c.mode;
    }
}

TEST(RescaleTest, FramesAndTimesRoundTrip) {
    const Rational rates[] = {{25, 1}, {30000, 1001}, {50, 1}, {60000, 1001}};
    for (const Rational& rate : rates) {
        for (int64_t frame : {0, 1, 2, 1799, 90000, 2'160'000}) {
            // Times count 10,000,000 units a second. Frame 1 at 30000/1001 lies at 333,666.67 and
            // is stored as 333,667; going back gives about 1.000001, which rounds to 1. The
            // rounding error stays far below half a frame, so the number returns exactly, even at
            // frame 2,160,000.
            EXPECT_EQ(kr::HnsToFrames(kr::FramesToHns(frame, rate), rate), frame)
                << rate.num << "/" << rate.den;
        }
    }
    EXPECT_EQ(kr::FramesToHns(1, {30000, 1001}), 333'667);
}

TEST(GcdTest, Euclid) {
    EXPECT_EQ(Reelkit::Gcd(30000, 1001), 1);
    EXPECT_EQ(Reelkit::Gcd(1920, 1080), 120);
    EXPECT_EQ(Reelkit::Gcd(7, 0), 7);
    // Two zeros give 0, so a caller that divides by the result has to rule that case out first.
    EXPECT_EQ(Reelkit::Gcd(0, 0), 0);
}

// The empty braces run the records' own member defaults. -1 marks "none" where 0 would be a real
// value, such as pixel format 0 or frame 0, and a denominator of 1 keeps an unset rate from
// dividing by zero.
TEST(RecordDefaultsTest, DefaultsThatCallersRelyOn) {
    const MovieInfo info{};
    EXPECT_EQ(info.kind, -1);
    EXPECT_EQ(info.reserved112, 1);
    EXPECT_EQ(info.video.pixelFormat, -1);
    EXPECT_EQ(info.video.chromaLocation, 3);
    const VideoFrame video{};
    EXPECT_EQ(video.frameNumber, -1);
    EXPECT_EQ(video.status, kFrameNone);
    EXPECT_EQ(AudioFrame{}.status, kFrameNone);
    const AudioInfo audio{};
    EXPECT_EQ(audio.streamNumber, -1);
    EXPECT_EQ(audio.sourceTrack, -1);
    EXPECT_EQ(Rational{}.den, 1);
}

}  // namespace
