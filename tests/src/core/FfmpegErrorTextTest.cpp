/*
 * Checks how FFmpeg error codes are turned into text, alone or with number and tag.
 */
#include "FfmpegErrorText.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

namespace Reelkit {
namespace {

TEST(FfmpegErrorTextTest, EndOfFileShowsItsTag) {
    // The code is the negated tag, lowest byte first: 541478725 is 0x20464F45, read as 'E', 'O',
    // 'F', space.
    EXPECT_EQ(ffmpeg_error_text(AVERROR_EOF), "err:-541478725('EOF ')-'End of file'");
}

TEST(FfmpegErrorTextTest, ErrnoCodesShowTheSystemText) {
    EXPECT_EQ(ffmpeg_error_string(AVERROR(EINVAL)), "Invalid argument");
}

TEST(FfmpegErrorTextTest, ACodeFFmpegDoesNotKnowHasNoText) {
    EXPECT_EQ(ffmpeg_error_string(12345), "");
    // The tag stops at the first zero byte.
    EXPECT_EQ(ffmpeg_error_text(-0x7F000041), "err:-2130706497('A')-''");
}

}  // namespace
}  // namespace Reelkit
