// Sound through the exported MC writer: D10's one AES3 track made of any inputs, sound at other rates,
// and files of sound alone; every sample checked in ffmpeg's decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "RecorderLikeWriter.h"
#include "TestFolder.h"

namespace {

using writertest::DecodeSound;
using writertest::Recording;
using writertest::RunCommand;

// The sample the test writer sent, as a 32-bit value kept to the input's precision.
int32_t Sent(int stream, int channel, int64_t index, int bits) {
    const double value = writertest::TestTone(stream, channel, index);
    if (bits == 32)  // float input: the writer rounds it to 24 bits
        return static_cast<int32_t>(std::lround(value * 8388607.0)) * 256;
    return static_cast<int32_t>(std::lround(value * 2147483647.0)) & ~((1 << (32 - bits)) - 1);
}

struct D10SoundCase {
    const char* name;
    int sampleFormat;
    int channelsPerStream;
    int streams;
};

class D10Sound : public ::testing::TestWithParam<D10SoundCase> {};

// D10 carries all sound in one AES3 track of up to eight channels; each input's samples must land in their
// own channels, whole.
TEST_P(D10Sound, EveryInputSampleArrivesInItsChannel) {
    const D10SoundCase& test = GetParam();
    TestFolder folder;
    Recording r;
    r.path = folder / "d10.mxf";
    r.codec = "mpeg2video";
    r.profileOption = "profile=D10_50";
    r.presetOption = "preset=D10_50";
    r.width = 720;
    r.height = 576;
    r.soundChannels = test.streams;
    r.sound = {test.channelsPerStream, 48000, test.channelsPerStream == 1 ? 4 : 3, test.sampleFormat};
    writertest::LoadedWriter loaded;
    ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
    ASSERT_EQ(writertest::WriteRecording(*loaded.Writer(), r), "");

    int channels = 0;
    const std::vector<int32_t> decoded = DecodeSound(r.path, &channels);
    const int total = test.streams * test.channelsPerStream;
    ASSERT_EQ(channels, total);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(3 * 1920 * total));
    const int bits = r.sound.BitsPerSample();
    int wrong = 0;
    for (int64_t s = 0; s < 3 * 1920; ++s)
        for (int stream = 0; stream < test.streams; ++stream)
            for (int c = 0; c < test.channelsPerStream; ++c) {
                const int32_t got =
                    decoded[static_cast<size_t>(s * total + stream * test.channelsPerStream + c)];
                const int32_t want = Sent(stream, c, s, bits);
                if (std::abs(static_cast<int64_t>(got) - want) > (bits == 32 ? 256 : 0) && wrong++ < 5)
                    ADD_FAILURE() << "sample " << s << " stream " << stream << " channel " << c << ": " << got
                                  << " instead of " << want;
            }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, D10Sound,
                         ::testing::Values(D10SoundCase{"Mono16", kSampleFormatS16, 1, 4},
                                           D10SoundCase{"Stereo16", kSampleFormatS16, 2, 2},
                                           D10SoundCase{"Mono24", kSampleFormatS24, 1, 3},
                                           D10SoundCase{"Stereo24", kSampleFormatS24, 2, 4},
                                           D10SoundCase{"MonoFloatAsTheRecorder", kSampleFormatFloat, 1, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// The "aes" encoder takes 44.1 kHz and writes 48 kHz; the samples its resampler holds at the end are written
// too, so the file's sound goes on to its last sample instead of ending in silence.
TEST(McWriterSound, ResampledSoundIsWrittenToItsEnd) {
    TestFolder folder;
    Recording r = writertest::SmallAvc(folder / "resampled.mxf");
    r.soundChannels = 1;
    r.sound = {1, 44100, 4, kSampleFormatS16};
    r.soundCodec = "aes";
    writertest::LoadedWriter loaded;
    ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
    ASSERT_EQ(writertest::WriteRecording(*loaded.Writer(), r), "");
    int channels = 0;
    const std::vector<int32_t> decoded = DecodeSound(r.path, &channels);
    ASSERT_EQ(channels, 1);
    ASSERT_EQ(decoded.size(), 3u * 1920u);
    // The tone at the end of the input, 44.1 kHz samples 5260 to 5291, still sounds near full level.
    for (size_t s = decoded.size() - 24; s < decoded.size(); ++s) {
        const double expected = writertest::TestTone(0, 0, static_cast<int64_t>(s * 44100 / 48000));
        EXPECT_NEAR(decoded[s] / 2147483648.0, expected, 0.02) << "sample " << s;
    }
}

// A file of sound alone has the profile's edit rate: 50 for a 720-line profile, 25 for D10.
TEST(McWriterSound, SoundAloneTakesTheProfilesRate) {
    for (const auto& [profile, rate] : {std::pair{"XDCAM_HD_422_1280", 50}, std::pair{"D10_50", 25}}) {
        TestFolder folder;
        Recording r;
        r.path = folder / "sound.mxf";
        r.profileOption = std::string("profile=") + profile;
        r.rateNum = rate;
        r.frames = 5;
        r.soundChannels = 2;
        writertest::LoadedWriter loaded;
        ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
        ASSERT_EQ(writertest::WriteRecording(*loaded.Writer(), r), "") << profile;
        std::string packets;
        RunCommand("ffprobe -v error -select_streams a:0 -show_entries packet=duration_time -of csv=p=0 '" +
                       r.path + "'",
                   &packets);
        const std::string one = std::to_string(1.0 / rate).substr(0, 8);
        std::string expected;
        for (int f = 0; f < r.frames; ++f)
            expected += one + "\n";
        EXPECT_EQ(packets, expected) << profile;
    }
}

}  // namespace
