// Files written by the ffmpeg command line, played through the library's binary contract as the service
// plays them: their information, every picture against ffmpeg's own decode, the sound sample for sample,
// random positions and key frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <tuple>

#include "ReaderTestSupport.h"
#include "TestFolder.h"

namespace {

using readertest::kUyvy;
using readertest::Quote;

constexpr int32_t kFloat = 4;
constexpr double kMinPsnr = 45;

struct FileCase {
    const char* name;
    const char* video;   // the video encoder arguments (the input is a test pattern of the size)
    int audioTracks;     // ffmpeg audio streams, each from its own sine input
    int audioChannels;   // channels of each
    const char* audio;   // audio encoder arguments
    const char* format;  // ffmpeg's muxer
    int width, height;
    Rational rate;
    int32_t fieldOrder;
    int frames;
    const char* fourcc;
    int readerAudioStreams;  // with two channels per group
    int topLines;            // lines above the shown picture in ffmpeg's decode (D10's 608 stored lines)
    const char* scaling;     // how ffmpeg converts its pictures to UYVY as the reader's decoders do
};

// 4:2:2 pictures only change their packing; 4:2:0 chroma is interpolated between the lines of a
// progressive picture and repeated within each field of an interlaced one.
constexpr const char* kPacking = "";
constexpr const char* kProgressive420 = "-sws_flags bilinear";
constexpr const char* kInterlaced420 = "-vf scale=interl=1:flags=neighbor";

// clang-format off
const FileCase kCases[] = {
    // name, video encoder, audio tracks, channels each, audio encoder, muxer, width, height, rate,
    // field order, frames, FourCC, reader audio streams, lines above the picture
    {"Mpeg2LongGop422", "-c:v mpeg2video -pix_fmt yuv422p -b:v 30M -g 12 -bf 2 -flags +ildct+ilme -top 1",
     8, 1, "-c:a pcm_s24le", "mxf", 720, 576, {25, 1}, 10, 30, "MPG2", 4, 0, kPacking},
    {"AvcIntra100", "-c:v libx264 -avcintra-class 100 -pix_fmt yuv422p10le -flags +ildct",
     2, 1, "-c:a pcm_s16le", "mxf", 1920, 1080, {25, 1}, 10, 3, "ai15", 1, 0, kPacking},
    {"H264LongGop", "-c:v libx264 -pix_fmt yuv420p -x264-params keyint=8:min-keyint=8:bframes=2",
     2, 1, "-c:a pcm_s16le", "mxf", 320, 180, {25, 1}, 1, 20, "H264", 1, 0, kProgressive420},
    // No field dominance in ffmpeg's D10 descriptor: the reader counts such a file bottom field first.
    {"D10Aes3", "-c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 2000000 -g 1 "
                "-flags +ildct+low_delay -intra_vlc 1 -non_linear_quant 1 -qmax 28 -ps 1 -rc_init_occupancy 2000000 "
                "-rc_max_vbv_use 1 -rc_min_vbv_use 1 -dc 10",
     1, 4, "-c:a pcm_s16le", "mxf_d10", 720, 576, {25, 1}, 12, 6, "MX5P", 1, 32, kPacking},
    {"Dv25", "-c:v dvvideo -pix_fmt yuv420p", 2, 1, "-c:a pcm_s16le", "mxf", 720, 576, {25, 1}, 12, 6, "KRDV", 1, 0, kInterlaced420},
    {"Dv50", "-c:v dvvideo -pix_fmt yuv422p", 0, 1, "", "mxf", 720, 576, {25, 1}, 12, 4, "KR50", 0, 0, kPacking},
    {"OpAtomDv25", "-c:v dvvideo -pix_fmt yuv420p", 0, 1, "", "mxf_opatom", 720, 576, {25, 1}, 12, 5, "KRDV", 0, 0, kInterlaced420},
};
// clang-format on

std::string FourccText(int32_t fourcc) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        text[i] = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    }
    return text;
}

int64_t FrameTime(int64_t frame, Rational rate) {
    return frame * 10'000'000LL * rate.den / rate.num;
}

// Each file is played through both demultiplexers: 1 over our MXF reader, 0 over the codec SDK's.
class McReaderFfmpegFiles : public ::testing::TestWithParam<std::tuple<FileCase, int32_t>> {
protected:
    static const FileCase& Case() { return std::get<0>(GetParam()); }
    static int32_t DemuxerKind() { return std::get<1>(GetParam()); }

    void SetUp() override {
        ASSERT_TRUE(library.IsLoaded()) << library.LastError();
        const FileCase& test = Case();
        path = folder / (std::string(test.name) + ".mxf");
        std::ostringstream command;
        const double seconds = static_cast<double>(test.frames) / 25.0;
        command << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" << test.width << "x"
                << test.height + test.topLines << ":rate=25:duration=" << seconds;
        for (int i = 0; i < test.audioTracks; ++i) {
            command << " -f lavfi -i sine=f=" << 300 + 110 * i << ":r=48000:duration=" << seconds;
        }
        command << " " << test.video << " -map 0:v";
        for (int i = 0; i < test.audioTracks; ++i) {
            command << " -map " << i + 1 << ":a";
        }
        if (test.audioTracks > 0) {
            command << " " << test.audio << " -ac " << test.audioChannels;
        }
        command << " -timecode 01:02:03:04 -f " << test.format << " " << Quote(path);
        ASSERT_EQ(readertest::Run(command.str()), 0) << command.str();

        // ffmpeg's pictures converted to the service's layout, and its sound as 32-bit float.
        ASSERT_EQ(readertest::Run("ffmpeg -nostdin -v error -i " + Quote(path) +
                                      " -map 0:v -fps_mode passthrough " + test.scaling +
                                      " -f rawvideo -pix_fmt uyvy422 -",
                                  &pictures),
                  0);
        for (int i = 0; i < test.audioTracks; ++i) {
            std::string samples;
            ASSERT_EQ(readertest::Run("ffmpeg -nostdin -v error -i " + Quote(path) +
                                          " -map 0:a:" + std::to_string(i) + " -f f32le -acodec pcm_f32le -",
                                      &samples),
                      0);
            sound.push_back(std::move(samples));
        }
    }

    // The expected interleaved float samples of reader stream `stream` (mono tracks in pairs, or one
    // track as it is), from sample `first` on.
    std::vector<float> ExpectedSound(int stream, int channels) const {
        const FileCase& test = Case();
        std::vector<const std::string*> tracks;
        if (test.audioChannels == 1) {
            for (int c = 0; c < channels; ++c) {
                tracks.push_back(&sound[static_cast<size_t>(stream * channels + c)]);
            }
        } else {
            tracks.push_back(&sound[static_cast<size_t>(stream)]);
        }
        const size_t perTrack = static_cast<size_t>(test.audioChannels);
        size_t length = SIZE_MAX;
        for (const std::string* track : tracks) {
            length = std::min(length, track->size() / sizeof(float) / perTrack);
        }
        std::vector<float> out(length * static_cast<size_t>(channels));
        for (size_t s = 0; s < length; ++s) {
            size_t c = 0;
            for (const std::string* track : tracks) {
                for (size_t k = 0; k < perTrack; ++k, ++c) {
                    std::memcpy(&out[s * channels + c], track->data() + (s * perTrack + k) * sizeof(float),
                                sizeof(float));
                }
            }
        }
        return out;
    }

    // Compares a delivered UYVY picture with ffmpeg's decode of the same frame converted to UYVY.
    void ExpectPicture(const VideoFrame& frame, int64_t index) const {
        const FileCase& test = Case();
        const size_t line = static_cast<size_t>(test.width) * 2;
        const size_t height = static_cast<size_t>(test.height);
        const size_t frameSize = line * (height + static_cast<size_t>(test.topLines));
        ASSERT_LE((index + 1) * frameSize, pictures.size());
        ASSERT_NE(frame.planes[0], nullptr);
        ASSERT_GE(static_cast<size_t>(frame.strides[0]), line);
        std::vector<uint8_t> ours(line * height);
        for (size_t y = 0; y < height; ++y) {
            std::memcpy(&ours[y * line], frame.planes[0] + y * frame.strides[0], line);
        }
        const auto* expected =
            reinterpret_cast<const uint8_t*>(pictures.data()) + index * frameSize + line * test.topLines;
        EXPECT_GE(readertest::Psnr(ours.data(), expected, ours.size()), kMinPsnr) << "frame " << index;
    }

    PrepareParams ServiceParams(IKRMovieReader* reader, const MovieInfo& info) {
        PrepareParams params{};
        params.audioSampleRate = 48000;
        params.audioSampleFormat = kFloat;
        params.audioEntryCount = info.audioStreams;
        for (int i = 0; i < info.audioStreams; ++i) {
            kr::Error err;
            const AudioInfo audio = reader->GetAudioInfo(i, err);
            EXPECT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
            params.audioEntries[i] = {audio.format.channels, 0, i};
        }
        params.fieldOrder = info.video.fieldOrder;
        readertest::PreferOnlyUyvy(params);
        return params;
    }

    readertest::Library library;
    TestFolder folder;
    std::string path;
    std::string pictures;
    std::vector<std::string> sound;
};

TEST_P(McReaderFfmpegFiles, PlaysLikeFfmpegDecodesIt) {
    const FileCase& test = Case();
    IKRMovieReader* reader = library.CreateReader();
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;

    ASSERT_TRUE(reader->Init(kr::MakeView(path), readertest::OpenParams(DemuxerKind()), err))
        << kr::ToString(err.GetFullText());

    const MovieInfo info = reader->GetInfo(err);
    ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
    EXPECT_EQ(info.kind, 4);
    EXPECT_EQ(info.video.width, test.width);
    EXPECT_EQ(info.video.height, test.height);
    EXPECT_EQ(info.video.rateNum * test.rate.den, test.rate.num * info.video.rateDen);
    EXPECT_EQ(info.video.fieldOrder, test.fieldOrder);
    EXPECT_EQ(FourccText(info.videoFourcc), test.fourcc);
    EXPECT_EQ(info.durationFrames, test.frames);
    EXPECT_EQ(info.duration, FrameTime(test.frames, test.rate));
    EXPECT_FALSE(info.growing);
    EXPECT_EQ(info.audioStreams, test.readerAudioStreams);
    if (test.readerAudioStreams > 0) {
        EXPECT_EQ(info.audioSampleRate, 48000);
        EXPECT_EQ(info.audioChannels, test.audioChannels == 1 ? 2 : test.audioChannels);
    }
    EXPECT_EQ(reader->GetDuration(), FrameTime(test.frames, test.rate));

    IKRMovieReader2* reader2 = nullptr;
    ASSERT_EQ(reader->QueryInterface(IID_IKRMovieReader2, reinterpret_cast<void**>(&reader2)), kr::S_OK);
    const Timecode timecode = reader2->GetStartTimecode();
    reader2->Release();
    EXPECT_EQ(timecode.hours, 1);
    EXPECT_EQ(timecode.minutes, 2);
    EXPECT_EQ(timecode.seconds, 3);
    EXPECT_EQ(timecode.frames, 4);
    EXPECT_EQ(timecode.base, 25);
    EXPECT_EQ(timecode.dropFrame, 0);

    PrepareParams params = ServiceParams(reader, info);
    ASSERT_TRUE(reader->Prepare(params, err)) << kr::ToString(err.GetFullText());
    EXPECT_EQ(params.preparedPixelFormat, kUyvy);
    EXPECT_FALSE(params.swapFields);

    std::vector<std::vector<float>> heard(static_cast<size_t>(info.audioStreams));
    for (int64_t i = 0; i < test.frames; ++i) {
        const VideoFrame frame = reader->GetFrameAndNext(err);
        ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
        ASSERT_EQ(frame.status, kFrameDelivered) << "frame " << i;
        EXPECT_EQ(frame.frameNumber, i);
        ExpectPicture(frame, i);
        for (int s = 0; s < info.audioStreams; ++s) {
            const AudioFrame audio = reader->GetAudioFrameAndNext(s, err);
            ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
            ASSERT_EQ(audio.status, kFrameDelivered) << "frame " << i << " stream " << s;
            EXPECT_EQ(audio.samples, 1920);
            EXPECT_EQ(audio.format.sampleFormat, kFloat);
            const auto* data = reinterpret_cast<const float*>(audio.planes[0]);
            heard[s].insert(heard[s].end(), data, data + audio.planeSizes[0] / sizeof(float));
        }
    }
    EXPECT_EQ(reader->GetFrameAndNext(err).status, kFrameMarkOut);
    EXPECT_EQ(reader->VideoSkip(err), 1);
    for (int s = 0; s < info.audioStreams; ++s) {
        const int channels = params.audioEntries[s].channels;
        const std::vector<float> expected = ExpectedSound(s, channels);
        ASSERT_EQ(heard[s].size(), static_cast<size_t>(test.frames) * 1920 * channels);
        ASSERT_GE(expected.size(), heard[s].size());
        EXPECT_TRUE(std::equal(heard[s].begin(), heard[s].end(), expected.begin())) << "stream " << s;
    }

    // Random positions give the same pictures and sound as the play from the start.
    const int64_t positions[] = {test.frames - 1, test.frames / 2, 1, 0, test.frames / 3};
    for (const int64_t target : positions) {
        ASSERT_TRUE(reader->SetPosition(FrameTime(target, test.rate), err))
            << kr::ToString(err.GetFullText());
        EXPECT_EQ(reader->GetFramePosition(), target);
        const VideoFrame frame = reader->GetFrameAndNext(err);
        ASSERT_EQ(frame.status, kFrameDelivered) << "position " << target;
        EXPECT_EQ(frame.frameNumber, target);
        ExpectPicture(frame, target);
        for (int s = 0; s < info.audioStreams; ++s) {
            const AudioFrame audio = reader->GetAudioFrameAndNext(s, err);
            ASSERT_EQ(audio.status, kFrameDelivered);
            const auto* data = reinterpret_cast<const float*>(audio.planes[0]);
            const size_t offset = static_cast<size_t>(target) * 1920 * params.audioEntries[s].channels;
            EXPECT_TRUE(
                std::equal(data, data + audio.planeSizes[0] / sizeof(float), heard[s].begin() + offset))
                << "position " << target << " stream " << s;
        }
    }

    // A key-frame query before a position lands on a frame at or before it, and playing from where
    // SetKFramePosition stands gives that frame's picture.
    for (const int64_t target : {test.frames - 1, test.frames / 2}) {
        const int64_t key = reader->FindKeyFramePosition(FrameTime(target, test.rate), 0, err);
        ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
        ASSERT_GE(key, 0);
        EXPECT_LE(key, FrameTime(target, test.rate));
        const int64_t landed = reader->SetKFramePosition(FrameTime(target, test.rate), err);
        ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
        EXPECT_EQ(landed, key);
        const VideoFrame frame = reader->GetFrameAndNext(err);
        ASSERT_EQ(frame.status, kFrameDelivered);
        EXPECT_EQ(FrameTime(frame.frameNumber, test.rate), landed);
        ExpectPicture(frame, frame.frameNumber);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, McReaderFfmpegFiles,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<FileCase, int32_t>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == 0 ? "_CodecSdkDemuxer" : "_MxfReaderDemuxer");
                         });

}  // namespace
