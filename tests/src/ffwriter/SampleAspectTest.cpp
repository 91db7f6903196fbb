// The sample aspect ratio the video stream derives from a picture's size and display
// aspect ratio, and the field order it gives the encoder.
#include <gtest/gtest.h>

#include "ffwriter/VideoOutStream.h"

namespace Reelkit {
namespace {

// The ratio is num*height to den*width: for 720x576 at 16:9 that is 9216:6480, which reduces to
// 64:45. Not each expected pair is in lowest terms: 96:81 and 1024:722 both could be reduced, and
// the test compares num and den separately, so an equal ratio written otherwise fails. 486 lines
// give the same pair as 480. A zero size or a zero num gives 1:1. In the last row the product is
// 2^32, too large for 32-bit arithmetic.
TEST(DisplayToSampleAspect, GivesTheBroadcastRatios) {
    const struct {
        int32_t width, height, num, den;
        int expectedNum, expectedDen;
    } cases[] = {
        {720, 576, 16, 9, 64, 45},
        {720, 576, 4, 3, 16, 15},
        {720, 480, 4, 3, 8, 9},
        {720, 480, 16, 9, 96, 81},
        {720, 486, 16, 9, 96, 81},
        {1440, 1080, 16, 9, 4, 3},
        {1920, 1080, 16, 9, 1, 1},
        {1280, 720, 16, 9, 1, 1},
        {722, 576, 16, 9, 1024, 722},
        {720, 576, 0, 9, 1, 1},
        {0, 576, 16, 9, 1, 1},
        {720, 0, 16, 9, 1, 1},
        {65536, 65536, 65536, 1, 65536, 1},
    };
    for (const auto& c : cases) {
        const AVRational aspect = display_to_sample_aspect(c.width, c.height, c.num, c.den);
        EXPECT_EQ(aspect.num, c.expectedNum) << c.width << "x" << c.height << " " << c.num << ":" << c.den;
        EXPECT_EQ(aspect.den, c.expectedDen) << c.width << "x" << c.height << " " << c.num << ":" << c.den;
    }
}

// Codes 10 and 12 stand for interlaced video, and the codec decides the value: H.264 gets TB or
// BT, MJPEG gets TT or BB. Code 0 gives UNKNOWN, not progressive.
TEST(EncoderFieldOrder, FollowsTheFormatsFieldOrder) {
    const struct {
        int32_t fieldOrder;
        AVCodecID codec;
        AVFieldOrder expected;
    } cases[] = {
        {1, AV_CODEC_ID_H264, AV_FIELD_PROGRESSIVE}, {10, AV_CODEC_ID_H264, AV_FIELD_TB},
        {12, AV_CODEC_ID_H264, AV_FIELD_BT},         {10, AV_CODEC_ID_MJPEG, AV_FIELD_TT},
        {12, AV_CODEC_ID_MJPEG, AV_FIELD_BB},        {0, AV_CODEC_ID_H264, AV_FIELD_UNKNOWN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncoderFieldOrder(c.fieldOrder, c.codec), c.expected) << c.fieldOrder << " " << c.codec;
    }
}

}  // namespace
}  // namespace Reelkit
