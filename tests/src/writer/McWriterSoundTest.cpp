// Sound through the exported MC writer: D10's one AES3 track made of any inputs, sound at other rates,
// and files of sound alone; every sample checked in ffmpeg's decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "../reader/ReaderTestSupport.h"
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
    // The element carries 4 or 8 channels; those no input fills are silent.
    const int used = test.streams * test.channelsPerStream;
    const int total = used <= 4 ? 4 : 8;
    ASSERT_EQ(channels, total);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(3 * 1920 * total));
    const int bits = r.sound.BitsPerSample();
    int wrong = 0;
    for (int64_t s = 0; s < 3 * 1920; ++s)
        for (int channel = 0; channel < total; ++channel) {
            const int stream = channel / test.channelsPerStream, c = channel % test.channelsPerStream;
            const int32_t got = decoded[static_cast<size_t>(s * total + channel)];
            const int32_t want = channel < used ? Sent(stream, c, s, bits) : 0;
            if (std::abs(static_cast<int64_t>(got) - want) > (bits == 32 ? 256 : 0) && wrong++ < 5)
                ADD_FAILURE() << "sample " << s << " channel " << channel << ": " << got << " instead of "
                              << want;
        }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, D10Sound,
                         ::testing::Values(D10SoundCase{"Mono16", kSampleFormatS16, 1, 4},
                                           D10SoundCase{"Stereo16", kSampleFormatS16, 2, 2},
                                           D10SoundCase{"OneStereo24", kSampleFormatS24, 2, 1},
                                           D10SoundCase{"Mono24", kSampleFormatS24, 1, 3},
                                           D10SoundCase{"FiveMono16", kSampleFormatS16, 1, 5},
                                           D10SoundCase{"Stereo24", kSampleFormatS24, 2, 4},
                                           D10SoundCase{"MonoFloatAsTheRecorder", kSampleFormatFloat, 1, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// One D10 AES3 sound element of a file: its header fields.
struct AES3Element {
    int sequence;  // the five-frame sequence count
    int samples;
    int validChannels;  // the channel-valid bits
};

// The D10 AES3 elements of a file in file order, found by walking its KLV triplets from the start.
std::vector<AES3Element> ReadAES3Elements(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    static const uint8_t kElementKey[] = {0x06, 0x0e, 0x2b, 0x34, 0x01, 0x02, 0x01, 0x01,
                                          0x0d, 0x01, 0x03, 0x01, 0x06, 0x01, 0x10};
    std::vector<AES3Element> elements;
    size_t at = 0;
    while (at + 17 <= bytes.size()) {
        const uint8_t* key = &bytes[at];
        size_t length = bytes[at + 16], header = 17;
        if (length & 0x80) {
            const size_t count = length & 0x7f;
            length = 0;
            for (size_t i = 0; i < count && at + 17 + i < bytes.size(); ++i)
                length = length << 8 | bytes[at + 17 + i];
            header += count;
        }
        const size_t value = at + header;
        if (value + length > bytes.size())
            break;
        if (std::equal(std::begin(kElementKey), std::end(kElementKey), key) && length >= 4)
            elements.push_back({bytes[value], bytes[value + 1] | bytes[value + 2] << 8, bytes[value + 3]});
        at = value + length;
    }
    return elements;
}

struct D10CadenceCase {
    const char* name;
    int rateNum, rateDen;
    int height;
    int frames;
};

// The first sample of frame `frame` at 48 kHz: at 30000/1001 the frames take 1602, 1601, 1602, 1601, 1602.
int64_t FrameStart(const D10CadenceCase& test, int64_t frame) {
    return (2 * frame * 48000 * test.rateDen + test.rateNum) / (2 * int64_t{test.rateNum});
}

class D10Cadence : public ::testing::TestWithParam<D10CadenceCase> {};

// One stereo stream in D10 at 625 and 525 lines: 4 channels in the file, every sample where it was sent in
// ffmpeg's decode and in ours (both demuxers, frame by frame), each element holding its frame's share of
// the cadence and naming its place in the five-frame sequence.
TEST_P(D10Cadence, EverySampleIsInItsFrameAndEachElementNamesItsPlace) {
    const D10CadenceCase& test = GetParam();
    TestFolder folder;
    Recording r;
    r.path = folder / "d10.mxf";
    r.codec = "mpeg2video";
    r.profileOption = "profile=D10_50";
    r.presetOption = "preset=D10_50";
    r.width = 720;
    r.height = test.height;
    r.rateNum = test.rateNum;
    r.rateDen = test.rateDen;
    r.frames = test.frames;
    r.soundChannels = 1;
    r.sound = {2, 48000, 3, kSampleFormatS24};
    writertest::LoadedWriter loaded;
    ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
    ASSERT_EQ(writertest::WriteRecording(*loaded.Writer(), r), "");
    const int64_t total_samples = FrameStart(test, test.frames);
    // What a channel of the file holds at a sample: the two sent channels, then silence.
    auto expected = [](int channel, int64_t s) { return channel < 2 ? Sent(0, channel, s, 24) : 0; };

    const bool cadence = 48000 * test.rateDen % test.rateNum != 0;
    const std::vector<AES3Element> elements = ReadAES3Elements(r.path);
    ASSERT_EQ(elements.size(), static_cast<size_t>(test.frames));
    for (int f = 0; f < test.frames; ++f) {
        EXPECT_EQ(elements[f].samples, FrameStart(test, f + 1) - FrameStart(test, f)) << "frame " << f;
        EXPECT_EQ(elements[f].sequence, cadence ? f % 5 + 1 : 0) << "frame " << f;
        EXPECT_EQ(elements[f].validChannels, 0x0f) << "frame " << f;
    }

    int channels = 0;
    const std::vector<int32_t> decoded = DecodeSound(r.path, &channels);
    ASSERT_EQ(channels, 4);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(total_samples * 4));
    int wrong = 0;
    for (int64_t s = 0; s < total_samples; ++s)
        for (int c = 0; c < 4; ++c)
            if (decoded[static_cast<size_t>(s * 4 + c)] != expected(c, s) && wrong++ < 5)
                ADD_FAILURE() << "ffmpeg: sample " << s << " channel " << c << ": "
                              << decoded[static_cast<size_t>(s * 4 + c)] << " instead of " << expected(c, s);
    EXPECT_EQ(wrong, 0);

    readertest::Library library;
    ASSERT_TRUE(library.IsLoaded()) << library.LastError();
    for (const int32_t kind : {0, 1}) {
        SCOPED_TRACE(kind == 0 ? "codec SDK demuxer" : "MXF reader demuxer");
        IKRMovieReader* reader = library.CreateReader();
        ASSERT_NE(reader, nullptr);
        readertest::Releaser<IKRMovieReader> release{reader};
        MovieOpenParams open = readertest::OpenParams(kind);
        open.targetFrameRate = Rational{test.rateNum, test.rateDen};
        kr::Error err;
        ASSERT_TRUE(reader->Init(kr::MakeView(r.path), open, err)) << kr::ToString(err.GetFullText());
        const MovieInfo info = reader->GetInfo(err);
        ASSERT_EQ(info.audioStreams, 1);
        ASSERT_EQ(reader->GetAudioInfo(0, err).format.channels, 4);
        PrepareParams params{};
        params.audioSampleRate = 48000;
        params.audioSampleFormat = kSampleFormatS32;
        params.audioEntryCount = 1;
        params.audioEntries[0] = {4, 0, 0};
        params.fieldOrder = info.video.fieldOrder;
        readertest::PreferOnlyUyvy(params);
        ASSERT_TRUE(reader->Prepare(params, err)) << kr::ToString(err.GetFullText());
        for (int f = 0; f < test.frames; ++f) {
            const VideoFrame video = reader->GetFrameAndNext(err);
            ASSERT_EQ(video.status, kFrameDelivered) << "frame " << f;
            const AudioFrame audio = reader->GetAudioFrameAndNext(0, err);
            ASSERT_EQ(audio.status, kFrameDelivered) << "frame " << f;
            const int64_t first = FrameStart(test, f);
            ASSERT_EQ(audio.samples, FrameStart(test, f + 1) - first) << "frame " << f;
            const auto* samples = reinterpret_cast<const int32_t*>(audio.planes[0]);
            for (int64_t s = 0; s < audio.samples; ++s)
                for (int c = 0; c < 4; ++c)
                    if (samples[s * 4 + c] != expected(c, first + s) && wrong++ < 5)
                        ADD_FAILURE() << "frame " << f << " sample " << s << " channel " << c << ": "
                                      << samples[s * 4 + c] << " instead of " << expected(c, first + s);
        }
        EXPECT_EQ(wrong, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, D10Cadence,
                         ::testing::Values(D10CadenceCase{"Lines625", 25, 1, 576, 5},
                                           D10CadenceCase{"Lines525", 30000, 1001, 480, 10}),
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

// A file of sound alone has the profile's edit rate: 50 for a 720-line profile, 25 for D10; and all its
// sound, longer than the second the muxer holds sound for pictures.
TEST(McWriterSound, SoundAloneTakesTheProfilesRate) {
    for (const auto& [profile, rate] : {std::pair{"XDCAM_HD_422_1280", 50}, std::pair{"D10_50", 25}}) {
        TestFolder folder;
        Recording r;
        r.path = folder / "sound.mxf";
        r.profileOption = std::string("profile=") + profile;
        r.rateNum = rate;
        r.frames = 80;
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
