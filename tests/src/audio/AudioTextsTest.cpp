// The texts of audio formats and chunk flags, and the default channel masks.
#include <gtest/gtest.h>

#include "AudioTestSignals.h"
#include "SWResampler.h"
#include "mc/decoder_audio.h"

namespace Reelkit::testing {
namespace {

// Compares three conversions with fixed tables: audio format to text, chunk flags to text, and
// channel count to default speaker mask. No demuxer or decoder is needed, and rows do not depend
// on each other. Codes, bits and counts outside the known ones are included, since they too must
// give a defined answer.
TEST(AudioFormatToString, NamesEverySampleFormat) {
    // Planar codes lie 6 above their interleaved forms: 4 is f32 and 10 is f32p. Code -1 has its
    // own name, while others outside 0 to 11 give "unk".
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {-1, "[def(unk), 2 ch, 48000 Hz]"}, {0, "[u8, 2 ch, 48000 Hz]"},   {1, "[s16, 2 ch, 48000 Hz]"},
        {2, "[s24, 2 ch, 48000 Hz]"},       {3, "[s32, 2 ch, 48000 Hz]"},  {4, "[f32, 2 ch, 48000 Hz]"},
        {5, "[f64, 2 ch, 48000 Hz]"},       {6, "[u8p, 2 ch, 48000 Hz]"},  {7, "[s16p, 2 ch, 48000 Hz]"},
        {8, "[s24p, 2 ch, 48000 Hz]"},      {9, "[s32p, 2 ch, 48000 Hz]"}, {10, "[f32p, 2 ch, 48000 Hz]"},
        {11, "[f64p, 2 ch, 48000 Hz]"},     {12, "[unk, 2 ch, 48000 Hz]"}, {-7, "[unk, 2 ch, 48000 Hz]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioFormatToString(Format(2, 48000, c.code)), c.text) << c.code;
    }
    EXPECT_EQ(AudioFormatToString(Format(1, 48000, kSampleFormatS24)), "[s24, 1 ch, 48000 Hz]");
}

TEST(ChunkInfoFlagsToString, NamesTheSetBitsInOrder) {
    // Names follow the bits upwards, each closed by a semicolon: 0x1004 is 0x4 and 0x1000, so
    // UNIT_END comes before LPCM. Bit 0x8 alone gives two names, and the bits of the last row give
    // none.
    const struct {
        uint32_t flags;
        const char* text;
    } cases[] = {
        {0, "ChunkInfoFlags:"},
        {0x1004, "ChunkInfoFlags:MCDMUX_FLAGS_UNIT_END;MCDMUX_FLAGS_LPCM;"},
        {0x8, "ChunkInfoFlags:MCDMUX_FLAGS_KEYFRAME;MCDMUX_FLAGS_I_TYPE;"},
        {0x1 | 0x2 | 0x10 | 0x20,
         "ChunkInfoFlags:MCDMUX_FLAGS_UNIT_START;MCDMUX_FLAGS_LPCM_FRAME_FOUND;"
         "MCDMUX_FLAGS_P_TYPE;MCDMUX_FLAGS_B_TYPE;"},
        {0x40 | 0x80 | 0x100 | 0x200,
         "ChunkInfoFlags:MCDMUX_FLAGS_SPS_FLAG;MCDMUX_FLAGS_PROG_FLAG;"
         "MCDMUX_FLAGS_INTERLACED_FLAG;MCDMUX_FLAGS_IDR_FLAG;"},
        {0x10000 | 0x20000 | 0x40000 | 0x80000,
         "ChunkInfoFlags:MCDMUX_FLAGS_DVD_LPCM;MCDMUX_FLAGS_HDMV_LPCM;"
         "MCDMUX_FLAGS_AES3_302M;MCDMUX_FLAGS_AES3_331M;"},
        {0x100000 | 0x200000 | 0x400000,
         "ChunkInfoFlags:MCDMUX_FLAGS_AES3_382M;MCDMUX_FLAGS_TWOS_LPCM;"
         "MCDMUX_FLAGS_QT_PCM;"},
        {0x1000000 | 0x2000000 | 0x4000000,
         "ChunkInfoFlags:MCDMUX_FLAGS_AES3_382M_IS_INTERLEAVED;"
         "MCDMUX_FLAGS_AIFF;MCDMUX_FLAGS_ALAW;"},
        {0x400 | 0x800 | 0x2000 | 0x8000000, "ChunkInfoFlags:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChunkInfoFlagsToString(c.flags), c.text) << std::hex << c.flags;
    }
}

TEST(DefaultChannelLayout, GivesFfmpegsDefaultsForOneToEightChannels) {
    // Indexed by channel count. Each mask has as many bits set as there are channels: 6 gives 63,
    // the six lowest bits. Counts 0 and 9 have no default and give 0.
    const uint64_t expected[] = {0, 4, 3, 11, 263, 55, 63, 1807, 1599, 0};
    for (int32_t channels = 0; channels <= 9; ++channels) {
        EXPECT_EQ(DefaultChannelLayout(channels), expected[channels]) << channels;
    }
}

}  // namespace
}  // namespace Reelkit::testing
