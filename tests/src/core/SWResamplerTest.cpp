// The resampler over the real libswresample: the formats, rates and layouts the
// recorder and the reader convert between, gains, and the 24-bit packing.
#include "SWResampler.h"

#include "ErrorCodeFactory.h"
#include "FfmpegErrorText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

namespace Reelkit {
namespace {

// Layout 0 names no speakers, so tests that leave it out state only the channel count.
constexpr AudioFormat Format(int32_t channels, int32_t rate, int32_t sampleFormat, int32_t layout = 0) {
    AudioFormat format;
    format.channels = channels;
    format.sampleRate = rate;
    format.channelLayout = layout;
    format.sampleFormat = sampleFormat;
    return format;
}

// Interleaved audio is a single plane, hence arrays of one pointer. Both counts are sample frames,
// not bytes or single values, and the caller must size out beforehand, since it is not resized
// here.
template <typename T>
int32_t ConvertInterleaved(SWResampler& resampler, const std::vector<T>& in, int32_t inCount,
                           std::vector<uint8_t>& out, int32_t outCount, kr::IError& err) {
    const uint8_t* inputs[1] = {reinterpret_cast<const uint8_t*>(in.data())};
    uint8_t* outputs[1] = {out.data()};
    return resampler.Convert(outputs, outCount, inputs, inCount, err);
}

// Puts the three little-endian bytes into the upper part of a 32-bit word and shifts back down,
// which extends the sign: FF FF FF becomes 0xFFFFFF00 and then -1.
int32_t ReadS24(const uint8_t* bytes) {
    const uint32_t value = static_cast<uint32_t>(bytes[0]) << 8 | static_cast<uint32_t>(bytes[1]) << 16 |
                           static_cast<uint32_t>(bytes[2]) << 24;
    return static_cast<int32_t>(value) >> 8;
}

TEST(SWResamplerTest, DefaultLayoutsFollowTheChannelCount) {
    // Each mask has one bit per channel, so the number of set bits equals the channel count: 0x107
    // has four, 0x63F has eight.
    const uint64_t expected[] = {0x4, 0x3, 0xB, 0x107, 0x37, 0x3F, 0x70F, 0x63F};
    for (int channels = 1; channels <= 8; ++channels) {
        EXPECT_EQ(DefaultChannelLayout(channels), expected[channels - 1]) << channels;
    }
}

TEST(SWResamplerTest, FloatAt48kHzBecomesPacked24Bit) {
    constexpr int32_t kCount = 480;
    std::vector<float> in(kCount * 2);
    for (int i = 0; i < kCount; ++i) {
        in[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
        // The right channel is the left one negated, so swapped or mixed channels would show up in
        // the comparison.
        in[2 * i + 1] = -in[2 * i];
    }
    SWResampler resampler;
    kr::Error err;
    ASSERT_TRUE(resampler.Init(Format(2, 48000, kSampleFormatS24), Format(2, 48000, kSampleFormatFloat), 1.0,
                               0, nullptr, err))
        << kr::ToString(err.GetFullText());
    std::vector<uint8_t> out(kCount * 2 * 3);
    ASSERT_EQ(ConvertInterleaved(resampler, in, kCount, out, kCount, err), kCount);
    for (int i = 0; i < kCount * 2; ++i) {
        // Full scale is 2 to the power of 23, so 0.5 becomes 4194304. One step of difference is
        // allowed for rounding.
        EXPECT_NEAR(ReadS24(&out[3 * i]), in[i] * 8388608.0, 1.0) << i;
    }
}

TEST(SWResamplerTest, SixteenBitBecomesFloat) {
    // Three stereo frames, with both ends of the range: -32768 becomes exactly -1, while 32767
    // stays just below 1.
    const std::vector<int16_t> in = {0, 16384, -16384, 32767, -32768, 1};
    SWResampler resampler;
    kr::Error err;
    ASSERT_TRUE(resampler.Init(Format(2, 48000, kSampleFormatFloat), Format(2, 48000, kSampleFormatS16), 1.0,
                               0, nullptr, err));
    std::vector<uint8_t> out(in.size() * sizeof(float));
    ASSERT_EQ(ConvertInterleaved(resampler, in, 3, out, 3, err), 3);
    for (size_t i = 0; i < in.size(); ++i) {
        float value = 0;
        // Copied out because the buffer holds bytes, and reading it as floats through a cast
        // pointer would depend on alignment and aliasing.
        std::memcpy(&value, &out[i * sizeof value], sizeof value);
        EXPECT_FLOAT_EQ(value, in[i] / 32768.0f) << i;
    }
}

TEST(SWResamplerTest, FortyFourPointOneBecomesFortyEightKilohertz) {
    // 100 ms of a 1 kHz tone, in blocks of 441, then the resampler's delay drained.
    constexpr int32_t kBlock = 441;
    // One resampler serves all blocks, because its filter carries samples over from each block to
    // the next.
    SWResampler resampler;
    kr::Error err;
    ASSERT_TRUE(resampler.Init(Format(1, 48000, kSampleFormatFloat), Format(1, 44100, kSampleFormatFloat),
                               1.0, 0, nullptr, err));
    std::vector<float> output;
    for (int block = 0; block < 11; ++block) {
        std::vector<float> in(kBlock);
        for (int i = 0; i < kBlock; ++i) {
            // The sample number runs on across blocks, so the tone has no phase jump where two
            // blocks meet.
            const int n = block * kBlock + i;
            // The eleventh block is silence; it pushes the end of the tone out of the filter.
            in[i] = block < 10 ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * n / 44100.0))
                               : 0;
        }
        // An upper limit that includes samples still held back, so it is asked for again before
        // each block. The real count, got, may be smaller, and only that many samples are kept.
        const int32_t bound = AvLib::Instance().swr_get_out_samples(resampler.Context(), kBlock);
        std::vector<uint8_t> out(static_cast<size_t>(bound) * sizeof(float));
        const int32_t got = ConvertInterleaved(resampler, in, kBlock, out, bound, err);
        // A count of 0 can be a valid result, so the error object decides and not the count.
        ASSERT_TRUE(err.IsOk());
        const auto* samples = reinterpret_cast<const float*>(out.data());
        output.insert(output.end(), samples, samples + got);
    }
    // 11 blocks of 10 ms at 44.1 kHz are 5280 samples at 48 kHz, less what is still delayed.
    EXPECT_NEAR(static_cast<double>(output.size()), 5280.0, 40.0);
    // The tone keeps its pitch and level: 200 zero crossings in the first 100 ms.
    int crossings = 0;
    double energy = 0;
    int delay = 0;
    // Skips the quiet start, so that counting begins with the tone. The limit of 100 samples stops
    // the search if the output is silent.
    while (delay < 100 && std::fabs(output[delay]) < 1e-3) {
        ++delay;
    }
    // 4800 samples are 100 ms at 48 kHz. A 1 kHz tone has 100 periods in that time and crosses
    // zero twice in each, which gives 200; the tolerance covers crossings at the edges.
    for (int i = delay + 1; i < delay + 4800; ++i) {
        crossings += (output[i - 1] < 0) != (output[i] < 0);
    }
    // Leaves out 240 samples, or 5 ms, at each end, where the filter's start and the end of the
    // tone would change the level. The 4320 samples that remain are 90 whole periods of 48.
    for (int i = delay + 240; i < delay + 4560; ++i) {
        energy += output[i] * output[i];
    }
    EXPECT_NEAR(crossings, 200, 2);
    // The effective value of a sine is its peak divided by the square root of 2, here about 0.354.
    EXPECT_NEAR(std::sqrt(energy / 4320), 0.5 / std::numbers::sqrt2, 0.01);
}

struct GainCase {
    const char* name;
    int32_t outChannels;
    int32_t inChannels;
    // Scales the channel mix; the zero case below shows that 0 means no scaling and not silence.
    double volume;
    std::vector<int16_t> in;  // one sample frame
    std::vector<int16_t> out;
};

void PrintTo(const GainCase& c, std::ostream* os) {
    *os << c.name;
}

class GainTest : public ::testing::TestWithParam<GainCase> {};

TEST_P(GainTest, MonoAndStereoKeepUnityGainScaledByTheVolume) {
    const GainCase& c = GetParam();
    std::vector<int16_t> in;
    // The same frame 64 times makes a constant signal, so the result depends on the gain alone.
    for (int i = 0; i < 64; ++i) {
        in.insert(in.end(), c.in.begin(), c.in.end());
    }
    SWResampler resampler;
    kr::Error err;
    ASSERT_TRUE(resampler.Init(Format(c.outChannels, 48000, kSampleFormatS16),
                               Format(c.inChannels, 48000, kSampleFormatS16), c.volume, 0, nullptr, err));
    std::vector<uint8_t> out(64 * static_cast<size_t>(c.outChannels) * 2);
    ASSERT_EQ(ConvertInterleaved(resampler, in, 64, out, 64, err), 64);
    const auto* samples = reinterpret_cast<const int16_t*>(out.data());
    for (size_t channel = 0; channel < c.out.size(); ++channel) {
        // Frame 32 lies in the middle of the block, away from both ends. One step of difference is
        // allowed for rounding.
        EXPECT_NEAR(samples[32 * c.outChannels + channel], c.out[channel], 1) << channel;
    }
}

// Mono keeps its full level on both sides, 1000 and not the 707 of an equal-power split. Stereo to
// mono takes the mean, (1000 + 3000) / 2 = 2000, so two full-scale channels cannot overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, GainTest,
    ::testing::Values(GainCase{"MonoToStereo", 2, 1, 1.0, {1000}, {1000, 1000}},
                      GainCase{"MonoToStereoHalf", 2, 1, 0.5, {1000}, {500, 500}},
                      GainCase{"MonoToStereoVolumeZeroIsUnscaled", 2, 1, 0.0, {1000}, {1000, 1000}},
                      GainCase{"StereoToMonoAverages", 1, 2, 1.0, {1000, 3000}, {2000}},
                      GainCase{"StereoToStereoHalf", 2, 2, 0.5, {1000, -3000}, {500, -1500}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SWResamplerTest, MonoToStereo32BitIsExact) {
    const std::vector<int16_t> in(16, 1000);
    SWResampler resampler;
    kr::Error err;
    ASSERT_TRUE(resampler.Init(Format(2, 48000, kSampleFormatS32), Format(1, 48000, kSampleFormatS16), 1.0, 0,
                               nullptr, err));
    std::vector<uint8_t> out(16 * 2 * 4);
    ASSERT_EQ(ConvertInterleaved(resampler, in, 16, out, 16, err), 16);
    const auto* samples = reinterpret_cast<const int32_t*>(out.data());
    // Elements 10 and 11 are left and right of frame 5. Widening from 16 to 32 bits shifts by 16,
    // and no tolerance is given, so the gain must be exactly 1.
    EXPECT_EQ(samples[10], 1000 << 16);
    EXPECT_EQ(samples[11], 1000 << 16);
}

TEST(SWResamplerTest, Packed24BitInputEntersAsTheUpperThreeBytes) {
    // Two mono samples, lowest byte first: 0x030201 and 0x7FFFFF. Widening moves them up by 8 bits
    // and leaves the lowest byte zero, so full scale stays full scale.
    const std::vector<uint8_t> in = {0x01, 0x02, 0x03, 0xFF, 0xFF, 0x7F};
    SWResampler resampler;
    kr::Error err;
    ASSERT_TRUE(resampler.Init(Format(1, 48000, kSampleFormatS32), Format(1, 48000, kSampleFormatS24), 1.0, 0,
                               nullptr, err));
    std::vector<uint8_t> out(8);
    ASSERT_EQ(ConvertInterleaved(resampler, in, 2, out, 2, err), 2);
    const auto* samples = reinterpret_cast<const int32_t*>(out.data());
    EXPECT_EQ(static_cast<uint32_t>(samples[0]), 0x03020100u);
    EXPECT_EQ(static_cast<uint32_t>(samples[1]), 0x7FFFFF00u);
}

TEST(SWResamplerTest, ThirtyTwoTo24BitAtTheSameRateOnlyPacks) {
    // The lowest byte of each value is zero, so packing loses nothing: 0x00000100 becomes 01 00
    // 00, and -256, which is 0xFFFFFF00, becomes FF FF FF.
    const std::vector<int32_t> in = {0x7FFFFF00, static_cast<int32_t>(0x80000000u), 0x00000100, -256};
    SWResampler resampler;
    kr::Error err;
    ASSERT_TRUE(resampler.Init(Format(2, 48000, kSampleFormatS24), Format(2, 48000, kSampleFormatS32), 1.0, 0,
                               nullptr, err));
    // Two stereo frames take 12 bytes; the other 6 are room for the third frame asked for. The
    // fill value shows whether anything was written there.
    std::vector<uint8_t> out(2 * 2 * 3 + 6, 0xAA);
    // More output asked for than given: only the input's samples are packed.
    ASSERT_EQ(ConvertInterleaved(resampler, in, 2, out, 3, err), 2);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 12),
              (std::vector<uint8_t>{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(out[12], 0xAA);
}

TEST(SWResamplerTest, AnUnchangedInitKeepsTheContext) {
    SWResampler resampler;
    kr::Error err;
    ASSERT_TRUE(resampler.Init(Format(2, 48000, kSampleFormatS16), Format(2, 44100, kSampleFormatS16), 1.0, 0,
                               nullptr, err));
    SwrContext* context = resampler.Context();
    AVDictionary* options = nullptr;
    AvLib::Instance().av_dict_set(&options, "dither_method", "triangular", 0);
    // Formats and volume are the same and only the options are new, which is not enough to replace
    // the context.
    EXPECT_TRUE(resampler.Init(Format(2, 48000, kSampleFormatS16), Format(2, 44100, kSampleFormatS16), 1.0, 0,
                               &options, err));
    EXPECT_EQ(resampler.Context(), context);
    // The dictionary is still the caller's to free after Init.
    AvLib::Instance().av_dict_free(&options);
    // A new volume is a real change, so this Init has to succeed as well; whether the context
    // stays the same is left open.
    EXPECT_TRUE(resampler.Init(Format(2, 48000, kSampleFormatS16), Format(2, 44100, kSampleFormatS16), 0.5, 0,
                               nullptr, err));
    EXPECT_TRUE(err.IsOk());
}

TEST(SWResamplerTest, AMaskThatDisagreesWithTheChannelCountGivesTheDefaultLayout) {
    SWResampler resampler;
    kr::Error err;
    // Mask 0x3 names two speakers for six channels. The count wins, and the layout becomes the
    // default for six, 0x3F.
    ASSERT_TRUE(resampler.Init(Format(6, 48000, kSampleFormatS16, 0x3),
                               Format(6, 48000, kSampleFormatS16, 0x3), 1.0, 0, nullptr, err));
    AVChannelLayout layout{};
    // Read back from the context itself, so this checks what libswresample was given. The layout
    // is a copy and is released below.
    ASSERT_GE(av_opt_get_chlayout(resampler.Context(), "in_chlayout", 0, &layout), 0);
    EXPECT_EQ(layout.nb_channels, 6);
    EXPECT_EQ(layout.u.mask, 0x3Fu);
    av_channel_layout_uninit(&layout);
}

TEST(SWResamplerTest, AnUnusableFormatFailsAndKeepsTheFormerConfiguration) {
    SWResampler resampler;
    kr::Error err;
    ASSERT_TRUE(resampler.Init(Format(2, 48000, kSampleFormatS16), Format(2, 48000, kSampleFormatFloat), 1.0,
                               0, nullptr, err));
    SwrContext* context = resampler.Context();
    // The 8-bit input is refused before the working context is touched, so the pointer compared
    // below must be unchanged.
    EXPECT_FALSE(resampler.Init(Format(2, 48000, kSampleFormatS16), Format(2, 48000, kSampleFormatU8), 1.0, 0,
                                nullptr, err));
    EXPECT_EQ(err.GetCode().Value(), 22);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "SWResampler Init.");
    EXPECT_EQ(resampler.Context(), context);

    // One stereo frame, converted with the first configuration to 4 bytes of 16-bit output, shows
    // that the kept context still works.
    const std::vector<float> in = {0.5f, -0.5f};
    std::vector<uint8_t> out(4);
    // A separate error object, since err still holds the failed Init.
    kr::Error convertErr;
    EXPECT_EQ(ConvertInterleaved(resampler, in, 1, out, 1, convertErr), 1);
}

// A step FFmpeg refuses is reported by the configuration's guard with FFmpeg's text, and
// leaves the resampler unconfigured, without the context of its former configuration.
TEST(SWResamplerTest, AnOptionFFmpegRefusesFailsTheInitAndDropsTheContext) {
    SWResampler resampler;
    kr::Error err;
    ASSERT_TRUE(resampler.Init(Format(2, 48000, kSampleFormatS16), Format(2, 44100, kSampleFormatS16), 1.0, 0,
                               nullptr, err));
    AVDictionary* options = nullptr;
    // The option takes a number, so this text makes FFmpeg reject it while the context is being
    // configured.
    AvLib::Instance().av_dict_set(&options, "rematrix_volume", "loud", 0);
    // The input rate differs from the former 44100, so Init cannot return early with the context
    // it already has.
    EXPECT_FALSE(resampler.Init(Format(2, 48000, kSampleFormatS16), Format(2, 32000, kSampleFormatS16), 1.0,
                                0, &options, err));
    AvLib::Instance().av_dict_free(&options);
    EXPECT_EQ(err.GetCode().Value(), kr::E_FAIL);
    EXPECT_EQ(err.GetCode().Kind(), ErrorCodeFactory::kKind);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), ffmpeg_error_string(AVERROR(EINVAL)));
    const std::string location = kr::ToString(err.GetLocation());
    // Only this part of the location is compared; the whole text is printed if the search fails.
    EXPECT_NE(location.find(" function Reelkit::SWResampler::Init::<lambda_1>::operator ()"),
              std::string::npos)
        << location;
    EXPECT_EQ(resampler.Context(), nullptr);
}

TEST(SWResamplerTest, TwentyFourBitOnBothSidesIsRefused) {
    SWResampler resampler;
    kr::Error err;
    // The tests above use 24-bit on one side at a time, which works; only the pair is refused.
    EXPECT_FALSE(resampler.Init(Format(2, 48000, kSampleFormatS24), Format(2, 44100, kSampleFormatS24), 1.0,
                                0, nullptr, err));
    EXPECT_EQ(err.GetCode().Value(), 22);
    EXPECT_EQ(kr::ToString(err.GetMessageText()),
              "SWResampler. 24-bit input and output are not supported at the same time.");
}

TEST(SWResamplerTest, ConvertBeforeInitFails) {
    SWResampler resampler;
    kr::Error err;
    const std::vector<int16_t> in(4);
    std::vector<uint8_t> out(16);
    // The count is 0 on failure, which can also be a valid count, so callers have to look at the
    // error.
    EXPECT_EQ(ConvertInterleaved(resampler, in, 2, out, 2, err), 0);
    EXPECT_EQ(err.GetCode().Value(), kr::E_FAIL);
}

}  // namespace
}  // namespace Reelkit
