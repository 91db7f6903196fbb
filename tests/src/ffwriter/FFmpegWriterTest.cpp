// The FFmpeg writer as a host sees it: libReelkit.so loaded with dlopen, the writer made
// by CreateFFMpegWriter and used through its vtables only. What it writes is read back
// with ffprobe and ffmpeg: stream layout, sizes, rates, durations, and a counter written
// into every picture.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <vector>

#include "DynamicModule.h"
#include "TestFolder.h"
#include "reelkit/Exports.h"
#include "reelkit/Interfaces.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

namespace {

constexpr int32_t kWidth = 128;
constexpr int32_t kHeight = 96;
constexpr int32_t kFrames = 10;
constexpr int32_t kSampleRate = 48000;
constexpr int32_t kSamplesPerFrame = 1920;
constexpr int64_t kFramePeriod = 400000;  // 100-ns units at 25 frames a second

std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return output;
    }
    char buffer[65536];
    size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, read);
    }
    ::pclose(pipe);
    return output;
}

nlohmann::json Probe(const std::string& path) {
    const std::string text =
        RunCommand("ffprobe -v error -show_streams -show_format -of json '" + path + "' 2>/dev/null");
    return nlohmann::json::parse(text, nullptr, false);
}

// The counter of every decoded picture: its mean luma, as the test wrote it. The pictures
// come out as 4:2:2 planes, so the luma keeps its video range.
std::vector<int> DecodedCounters(const std::string& path) {
    const std::string pixels =
        RunCommand("ffmpeg -v error -i '" + path + "' -map 0:v:0 -f rawvideo -pix_fmt yuv422p - 2>/dev/null");
    std::vector<int> counters;
    const size_t lumaBytes = static_cast<size_t>(kWidth * kHeight);
    const size_t frameBytes = lumaBytes * 2;
    for (size_t offset = 0; offset + frameBytes <= pixels.size(); offset += frameBytes) {
        double sum = 0;
        for (size_t i = 0; i < lumaBytes; ++i) {
            sum += static_cast<unsigned char>(pixels[offset + i]);
        }
        counters.push_back(static_cast<int>(std::lround((sum / lumaBytes - 16) / 16)));
    }
    return counters;
}

// Descriptors of this process that name `path`.
int OpenDescriptorsOf(const std::string& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == path) {
            ++count;
        }
    }
    return count;
}

kr::SimpleView<char> View(const std::string& text) {
    return kr::MakeView(text);
}

VideoFormat UyvyFormat() {
    VideoFormat format;
    format.width = kWidth;
    format.height = kHeight;
    format.aspectNum = 4;
    format.aspectDen = 3;
    format.rateNum = 25;
    format.rateDen = 1;
    format.pixelFormat = 0;  // UYVY
    format.fieldOrder = 1;
    return format;
}

AudioFormat StereoFloat() {
    AudioFormat format;
    format.channels = 2;
    format.sampleRate = kSampleRate;
    format.channelLayout = 3;
    format.sampleFormat = 4;  // f32
    return format;
}

class FFmpegWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_library = kr::DynamicModule::Open(REELKIT_LIBRARY_PATH);
        ASSERT_TRUE(m_library.IsLoaded()) << m_library.LastError();
        auto factory = m_library.SymbolAs<CreateObjectFunction>("CreateFFMpegWriter");
        ASSERT_NE(factory, nullptr);
        kr::IKRUnknown* unknown = factory();
        ASSERT_NE(unknown, nullptr);
        ASSERT_EQ(unknown->QueryInterface(IID_IKRMovieWriter, reinterpret_cast<void**>(&m_writer)), kr::S_OK);
        ASSERT_EQ(unknown->QueryInterface(IID_IKRMovieWriter2, reinterpret_cast<void**>(&m_writer2)),
                  kr::S_OK);
    }
    void TearDown() override {
        if (m_writer2) {
            m_writer2->Release();
        }
        if (m_writer) {
            EXPECT_EQ(m_writer->Release(), 0u);
        }
    }

    // One picture whose luma tells its number; chroma neutral.
    static std::vector<uint8_t> Picture(int counter) {
        std::vector<uint8_t> uyvy(static_cast<size_t>(kWidth * kHeight * 2));
        for (size_t i = 0; i < uyvy.size(); i += 2) {
            uyvy[i] = 128;
            uyvy[i + 1] = static_cast<uint8_t>(16 + 16 * counter);
        }
        return uyvy;
    }
    // One frame period of a 1 kHz tone in both channels.
    static std::vector<float> Sound(int frame) {
        std::vector<float> samples(kSamplesPerFrame * 2);
        for (int i = 0; i < kSamplesPerFrame; ++i) {
            const double t = static_cast<double>(frame * kSamplesPerFrame + i) / kSampleRate;
            samples[2 * i] = samples[2 * i + 1] =
                static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 1000 * t));
        }
        return samples;
    }
    // Creates the file (in `format`, or as its name says when empty) with an x264 picture stream and
    // a 16-bit sound stream, and begins writing.
    void BeginPictureAndSound(const std::string& path, const std::string& format, kr::Error& err) {
        ASSERT_TRUE(m_writer->Create(View(path), View(format), View(""), View(""), err));
        ASSERT_EQ(m_writer->CreateStreamVideo(UyvyFormat(), View("libx264"), -1, View("preset=ultrafast"),
                                              View(""), err),
                  0);
        ASSERT_EQ(m_writer->CreateStreamAudio(StereoFloat(), View("pcm_s16le"), View(""), View(""), err), 0);
        ASSERT_TRUE(m_writer->BeginWrite(err)) << kr::ToString(err.GetFullText());
    }
    bool WriteFrames(int32_t audioStream, kr::IError& err) {
        for (int frame = 0; frame < kFrames; ++frame) {
            std::vector<float> sound = Sound(frame);
            AudioFrame audio;
            audio.planes[0] = reinterpret_cast<uint8_t*>(sound.data());
            audio.planeSizes[0] = static_cast<int32_t>(sound.size() * sizeof(float));
            audio.format = StereoFloat();
            audio.samples = kSamplesPerFrame;
            if (audioStream >= 0 && !m_writer->WriteFrameAudio(audioStream, audio, err)) {
                return false;
            }
            std::vector<uint8_t> picture = Picture(frame);
            VideoFrame video;
            video.planes[0] = picture.data();
            video.strides[0] = kWidth * 2;
            video.format = UyvyFormat();
            video.frameNumber = frame;
            video.time = frame * kFramePeriod;
            if (!m_writer->WriteFrameVideo(0, video, err)) {
                return false;
            }
        }
        return true;
    }

    kr::DynamicModule m_library;
    IKRMovieWriter* m_writer = nullptr;
    IKRMovieWriter2* m_writer2 = nullptr;
    TestFolder m_folder;
};

struct ContainerCase {
    const char* name;
    const char* file;
    const char* format;
    const char* videoCodec;
    const char* videoOptions;
    const char* audioCodec;
    const char* probedVideo;
    const char* probedAudio;
};

class FFmpegWriterContainers : public FFmpegWriterTest,
                               public ::testing::WithParamInterface<ContainerCase> {};

TEST_P(FFmpegWriterContainers, WritesPicturesAndSoundThatReadBackInOrder) {
    const ContainerCase& c = GetParam();
    const std::string path = m_folder / c.file;
    kr::Error err;
    ASSERT_TRUE(m_writer->Create(View(path), View(c.format), View(""), View("title=counter test"), err))
        << kr::ToString(err.GetFullText());
    ASSERT_EQ(m_writer->CreateStreamVideo(UyvyFormat(), View(c.videoCodec), -1, View(c.videoOptions),
                                          View(""), err),
              0)
        << kr::ToString(err.GetFullText());
    ASSERT_EQ(
        m_writer->CreateStreamAudio(StereoFloat(), View(c.audioCodec), View(""), View("language=eng"), err),
        0)
        << kr::ToString(err.GetFullText());
    ASSERT_TRUE(m_writer->BeginWrite(err)) << kr::ToString(err.GetFullText());
    ASSERT_TRUE(WriteFrames(0, err)) << kr::ToString(err.GetFullText());
    ASSERT_TRUE(m_writer->CompleteWrite(err)) << kr::ToString(err.GetFullText());
    EXPECT_EQ(OpenDescriptorsOf(path), 0);

    const nlohmann::json probe = Probe(path);
    ASSERT_TRUE(probe.is_object()) << "ffprobe could not read " << path;
    ASSERT_EQ(probe["streams"].size(), 2u);
    const nlohmann::json& video = probe["streams"][0];
    const nlohmann::json& audio = probe["streams"][1];
    EXPECT_EQ(video["codec_name"], c.probedVideo);
    EXPECT_EQ(video["width"], kWidth);
    EXPECT_EQ(video["height"], kHeight);
    EXPECT_EQ(video["r_frame_rate"], "25/1");
    EXPECT_EQ(audio["codec_name"], c.probedAudio);
    EXPECT_EQ(audio["sample_rate"], std::to_string(kSampleRate));
    EXPECT_EQ(audio["channels"], 2);
    const double duration = std::stod(probe["format"]["duration"].get<std::string>());
    EXPECT_NEAR(duration, kFrames * 0.04, 0.05);

    std::vector<int> expected(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        expected[static_cast<size_t>(i)] = i;
    }
    EXPECT_EQ(DecodedCounters(path), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, FFmpegWriterContainers,
    ::testing::Values(
        ContainerCase{"Matroska", "über clip.mkv", "", "libx264", "preset=ultrafast", "pcm_s16le", "h264",
                      "pcm_s16le"},
        ContainerCase{"Mp4", "out.mp4", "", "libx264", "preset=ultrafast", "aac", "h264", "aac"},
        ContainerCase{"MpegTs", "out.bin", "mpegts", "mpeg2video", "b=2000000", "aac", "mpeg2video", "aac"},
        ContainerCase{"Mxf", "out.mxf", "", "mpeg2video", "b=2000000", "pcm_s16le", "mpeg2video",
                      "pcm_s16le"}),
    [](const ::testing::TestParamInfo<ContainerCase>& info) { return std::string(info.param.name); });

// Access units of an H.264 stream that the ffmpeg command line encoded.
std::vector<std::vector<uint8_t>> ReadPackets(const std::string& path) {
    std::vector<std::vector<uint8_t>> packets;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        return packets;
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) >= 0) {
        packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return packets;
}

TEST_F(FFmpegWriterTest, PassesEncodedH264ThroughUntouched) {
    const std::string source = m_folder / "source.h264";
    RunCommand(
        "ffmpeg -v error -f lavfi -i testsrc=s=128x96:r=25 -frames:v 12 -c:v libx264 -preset ultrafast -g 5 "
        "-bf 0 -x264-params aud=1 -f h264 '" +
        source + "'");
    const std::vector<std::vector<uint8_t>> input = ReadPackets(source);
    ASSERT_EQ(input.size(), 12u);

    const std::string path = m_folder / "through.ts";
    kr::Error err;
    ASSERT_TRUE(m_writer->Create(View(path), View(""), View(""), View(""), err))
        << kr::ToString(err.GetFullText());
    VideoFormat format = UyvyFormat();
    format.pixelFormat = 0;
    ASSERT_EQ(m_writer2->CreateStreamVideoEncoded(format, View("h264"), View(""), View(""), nullptr, err), 0)
        << kr::ToString(err.GetFullText());
    ASSERT_TRUE(m_writer->BeginWrite(err)) << kr::ToString(err.GetFullText());
    for (size_t i = 0; i < input.size(); ++i) {
        BitstreamPacket packet;
        packet.data = input[i].data();
        packet.size = static_cast<int32_t>(input[i].size());
        packet.pts = packet.dts = static_cast<int64_t>(i) * kFramePeriod;
        ASSERT_TRUE(m_writer2->WriteBitstreamVideo(0, &packet, err)) << kr::ToString(err.GetFullText());
    }
    ASSERT_TRUE(m_writer->CompleteWrite(err)) << kr::ToString(err.GetFullText());
    EXPECT_EQ(ReadPackets(path), input);
    const nlohmann::json probe = Probe(path);
    ASSERT_TRUE(probe.is_object());
    EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "");
}

// /dev/full takes the file's bytes and refuses them as a full disk does.
TEST_F(FFmpegWriterTest, AFullDiskFailsTheFileAndClosesIt) {
    const std::string path = "/dev/full";
    kr::Error err;
    ASSERT_NO_FATAL_FAILURE(BeginPictureAndSound(path, "matroska", err));
    EXPECT_EQ(OpenDescriptorsOf(path), 1);
    WriteFrames(0, err);
    EXPECT_FALSE(m_writer->CompleteWrite(err));
    EXPECT_FALSE(err.IsOk());
    EXPECT_NE(kr::ToString(err.GetFullText()).find("No space left on device"), std::string::npos)
        << kr::ToString(err.GetFullText());
    EXPECT_EQ(OpenDescriptorsOf(path), 0);
}

TEST_F(FFmpegWriterTest, RefusedOptionsAreReportedAndTheFileClosed) {
    const std::string path = m_folder / "refused.mp4";
    kr::Error err;
    ASSERT_TRUE(m_writer->Create(View(path), View(""), View("movflags=nonsense"), View(""), err));
    EXPECT_EQ(m_writer->CreateStreamVideo(UyvyFormat(), View("libx264"), -1, View("crf=loud"), View(""), err),
              -1);
    EXPECT_EQ(kr::ToString(err.GetMessageText()).rfind("Could not open video codec: ", 0), 0u)
        << kr::ToString(err.GetFullText());
    ASSERT_TRUE(m_writer->CompleteWrite(err));

    ASSERT_TRUE(m_writer->Create(View(path), View(""), View("movflags=nonsense"), View(""), err));
    ASSERT_EQ(m_writer->CreateStreamVideo(UyvyFormat(), View("libx264"), -1, View("preset=ultrafast"),
                                          View(""), err),
              0);
    EXPECT_FALSE(m_writer->BeginWrite(err));
    EXPECT_EQ(kr::ToString(err.GetMessageText()).rfind("Error occurred when write_header: ", 0), 0u)
        << kr::ToString(err.GetFullText());
    EXPECT_EQ(OpenDescriptorsOf(path), 1);
    m_writer->CompleteWrite(err);
    EXPECT_EQ(OpenDescriptorsOf(path), 0);
}

TEST_F(FFmpegWriterTest, ChecksStateAndIndexes) {
    const std::string path = m_folder / "state.mkv";
    kr::Error err;
    VideoFrame frame;
    EXPECT_FALSE(m_writer->WriteFrameVideo(0, frame, err));
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "Not valid state");
    EXPECT_FALSE(m_writer->Create(View(""), View(""), View(""), View(""), err));
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "null pointer");
    EXPECT_FALSE(m_writer->Create(View(m_folder / "clip.unknownext"), View(""), View(""), View(""), err));
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "Could not deduce output format from file extension.");

    ASSERT_TRUE(m_writer->Create(View(path), View(""), View(""), View(""), err));
    EXPECT_FALSE(m_writer->Create(View(path), View(""), View(""), View(""), err));
    EXPECT_EQ(err.GetCode().Value(), 127);
    EXPECT_EQ(m_writer->CreateStreamVideo(UyvyFormat(), View("aac"), -1, View(""), View(""), err), -1);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "codec not found");
    EXPECT_EQ(m_writer->CreateStreamVideo(UyvyFormat(), View("libx264"), -1, View("preset=ultrafast"),
                                          View(""), err),
              0);
    EXPECT_EQ(m_writer->CreateStreamVideo(UyvyFormat(), View("mpeg2video"), -1, View(""), View(""), err), 1);
    EXPECT_EQ(m_writer->CreateStreamAudio(StereoFloat(), View("pcm_s16le"), View(""), View(""), err), 0);
    AudioFrame audio;
    EXPECT_FALSE(m_writer->WriteFrameAudio(0, audio, err));
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "Not valid state");
    ASSERT_TRUE(m_writer->BeginWrite(err)) << kr::ToString(err.GetFullText());
    for (int32_t index : {-1, 2}) {
        EXPECT_FALSE(m_writer->WriteFrameVideo(index, frame, err));
        EXPECT_EQ(kr::ToString(err.GetMessageText()), "index out of range");
        EXPECT_EQ(err.GetCode().Value(), 22);
    }
    // A frame of another layout than the stream's, and one shorter than it counts.
    std::vector<float> sound(100);
    audio.planes[0] = reinterpret_cast<uint8_t*>(sound.data());
    audio.planeSizes[0] = static_cast<int32_t>(sound.size() * sizeof(float));
    audio.format = StereoFloat();
    audio.samples = 1920;
    EXPECT_FALSE(m_writer->WriteFrameAudio(0, audio, err));
    audio.format.channels = 8;
    audio.samples = 10;
    EXPECT_FALSE(m_writer->WriteFrameAudio(0, audio, err));
    audio.samples = 0;
    EXPECT_TRUE(m_writer->WriteFrameAudio(0, audio, err));
    EXPECT_TRUE(m_writer->CompleteWrite(err));
    EXPECT_TRUE(m_writer->CompleteWrite(err));

    const std::string raw = m_folder / "raw.h264";
    ASSERT_TRUE(m_writer->Create(View(raw), View(""), View(""), View(""), err));
    EXPECT_EQ(m_writer->CreateStreamAudio(StereoFloat(), View(""), View(""), View(""), err), -1);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "file format does not support audio stream");
    EXPECT_TRUE(m_writer->CompleteWrite(err));
}

// FFmpeg sets a stream up for muxing only when the header is written: a stream added
// afterwards would be written without it, so the writer refuses it and keeps the file whole.
TEST_F(FFmpegWriterTest, RefusesStreamsOnceWritingHasBegun) {
    const std::string path = m_folder / "late.mkv";
    kr::Error err;
    ASSERT_NO_FATAL_FAILURE(BeginPictureAndSound(path, "", err));

    EXPECT_EQ(m_writer->CreateStreamVideo(UyvyFormat(), View("libx264"), -1, View(""), View(""), err), -1);
    EXPECT_EQ(err.GetCode().Value(), 127);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "Not valid state");
    EXPECT_EQ(m_writer->CreateStreamAudio(StereoFloat(), View("pcm_s16le"), View(""), View(""), err), -1);
    EXPECT_EQ(err.GetCode().Value(), 127);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "Not valid state");
    EXPECT_EQ(
        m_writer2->CreateStreamVideoEncoded(UyvyFormat(), View("h264"), View(""), View(""), nullptr, err),
        -1);
    EXPECT_EQ(err.GetCode().Value(), 127);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "Not valid state");

    ASSERT_TRUE(WriteFrames(0, err)) << kr::ToString(err.GetFullText());
    ASSERT_TRUE(m_writer->CompleteWrite(err)) << kr::ToString(err.GetFullText());
    const nlohmann::json probe = Probe(path);
    ASSERT_TRUE(probe.is_object());
    EXPECT_EQ(probe["streams"].size(), 2u);
    EXPECT_EQ(DecodedCounters(path).size(), static_cast<size_t>(kFrames));
}

// Sound is resampled from the stream's rate only: a frame that claims another rate would
// be played at the wrong speed, so it is refused and the stream goes on.
TEST_F(FFmpegWriterTest, RefusesSoundAtAnotherRateThanTheStreams) {
    const std::string path = m_folder / "rate.mkv";
    kr::Error err;
    ASSERT_NO_FATAL_FAILURE(BeginPictureAndSound(path, "", err));
    std::vector<float> sound = Sound(0);
    AudioFrame audio;
    audio.planes[0] = reinterpret_cast<uint8_t*>(sound.data());
    audio.planeSizes[0] = static_cast<int32_t>(sound.size() * sizeof(float));
    audio.format = StereoFloat();
    audio.format.sampleRate = 44100;
    audio.samples = kSamplesPerFrame;
    EXPECT_FALSE(m_writer->WriteFrameAudio(0, audio, err));
    EXPECT_EQ(err.GetCode().Value(), 22);
    EXPECT_EQ(kr::ToString(err.GetMessageText()),
              "Audio frame sample rate 44100 Hz differs from the stream's 48000 Hz");

    ASSERT_TRUE(WriteFrames(0, err)) << kr::ToString(err.GetFullText());
    ASSERT_TRUE(m_writer->CompleteWrite(err)) << kr::ToString(err.GetFullText());
    const nlohmann::json probe = Probe(path);
    ASSERT_TRUE(probe.is_object());
    ASSERT_EQ(probe["streams"].size(), 2u);
    // Only the frames in the stream's rate are there: one frame period each.
    const std::string samples =
        RunCommand("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f s16le -ac 1 - 2>/dev/null | wc -c");
    EXPECT_EQ(std::stol(samples), static_cast<long>(kFrames) * kSamplesPerFrame * 2);
}

// Interlaced pictures whose two fields carry different stamps, in the order they are
// shown: the first field in time carries stamp 2k, the second 2k + 1. Luma and chroma
// both carry the stamp, so a field mixed with its neighbour in either shows.
struct FieldStamps {
    static int Luma(int stamp) { return 16 + 12 * stamp; }
    static int Chroma(int stamp) { return 64 + 8 * stamp; }
    static std::vector<uint8_t> Picture(int frame, int width, int height, bool topFirst) {
        std::vector<uint8_t> uyvy(static_cast<size_t>(width * height * 2));
        for (int y = 0; y < height; ++y) {
            const bool top = y % 2 == 0;
            const int stamp = 2 * frame + (top == topFirst ? 0 : 1);
            uint8_t* line = uyvy.data() + static_cast<size_t>(y * width * 2);
            for (int x = 0; x < width * 2; x += 4) {
                line[x] = static_cast<uint8_t>(Chroma(stamp));
                line[x + 1] = line[x + 3] = static_cast<uint8_t>(Luma(stamp));
                line[x + 2] = 128;
            }
        }
        return uyvy;
    }
};

struct InterlacedCase {
    const char* name;
    const char* file;
    const char* codec;
    const char* options;
    int32_t encoderPixelFormat;
    int32_t fieldOrder;
    int32_t inputWidth, inputHeight;  // 0: raw chunks at the stream's size
    int32_t width, height;
    // As ffprobe reads it: MXF carries the field dominance ("tt", "bb"); Matroska carries
    // FFmpeg's field order, which for interlaced coding is "tb" or "bt", as the ffmpeg
    // command line writes it too.
    const char* probedFieldOrder;
};

class FFmpegWriterInterlaced : public FFmpegWriterTest,
                               public ::testing::WithParamInterface<InterlacedCase> {};

TEST_P(FFmpegWriterInterlaced, KeepsEveryFieldInItsOwnLinesAndOrder) {
    const InterlacedCase& c = GetParam();
    const bool topFirst = c.fieldOrder == kFieldOrderTopFirst;
    const bool chunks = c.inputWidth == 0;
    const std::string path = m_folder / c.file;
    kr::Error err;
    VideoFormat format = UyvyFormat();
    format.width = c.width;
    format.height = c.height;
    format.fieldOrder = c.fieldOrder;
    ASSERT_TRUE(m_writer->Create(View(path), View(""), View(""), View(""), err));
    ASSERT_EQ(m_writer->CreateStreamVideo(format, View(c.codec), c.encoderPixelFormat, View(c.options),
                                          View(""), err),
              0)
        << kr::ToString(err.GetFullText());
    ASSERT_TRUE(m_writer->BeginWrite(err)) << kr::ToString(err.GetFullText());
    constexpr int kInterlacedFrames = 8;
    for (int frame = 0; frame < kInterlacedFrames; ++frame) {
        if (chunks) {
            std::vector<uint8_t> picture = FieldStamps::Picture(frame, c.width, c.height, topFirst);
            ASSERT_TRUE(m_writer->WriteChunkVideo(
                0, kr::SimpleView<unsigned char>{picture.data(), picture.size()}, 0, err))
                << kr::ToString(err.GetFullText());
            continue;
        }
        std::vector<uint8_t> picture = FieldStamps::Picture(frame, c.inputWidth, c.inputHeight, topFirst);
        VideoFrame video;
        video.planes[0] = picture.data();
        video.strides[0] = c.inputWidth * 2;
        video.format = format;
        video.format.width = c.inputWidth;
        video.format.height = c.inputHeight;
        video.time = frame * kFramePeriod;
        ASSERT_TRUE(m_writer->WriteFrameVideo(0, video, err)) << kr::ToString(err.GetFullText());
    }
    ASSERT_TRUE(m_writer->CompleteWrite(err)) << kr::ToString(err.GetFullText());

    const nlohmann::json probe = Probe(path);
    ASSERT_TRUE(probe.is_object());
    const nlohmann::json& video = probe["streams"][0];
    EXPECT_EQ(video["width"], c.width);
    EXPECT_EQ(video["height"], c.height);
    EXPECT_EQ(video["field_order"], c.probedFieldOrder);

    // ffmpeg splits each decoded picture into its fields, first field first by the
    // picture's own field order, in the encoder's own layout.
    const std::string pixelFormat = video["pix_fmt"];
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(av_get_pix_fmt(pixelFormat.c_str()));
    ASSERT_NE(descriptor, nullptr) << pixelFormat;
    const size_t fieldHeight = static_cast<size_t>(c.height / 2);
    const size_t lumaBytes = static_cast<size_t>(c.width) * fieldHeight;
    const size_t chromaBytes = (static_cast<size_t>(c.width) >> descriptor->log2_chroma_w) *
                               (fieldHeight >> descriptor->log2_chroma_h);
    const size_t fieldBytes = lumaBytes + 2 * chromaBytes;
    const std::string fields = RunCommand("ffmpeg -v error -i '" + path +
                                          "' -map 0:v:0 -vf separatefields -f rawvideo - 2>/dev/null");
    ASSERT_EQ(fields.size(), fieldBytes * 2 * kInterlacedFrames) << pixelFormat;
    auto mean = [&](size_t offset, size_t count) {
        double sum = 0;
        for (size_t i = 0; i < count; ++i) {
            sum += static_cast<unsigned char>(fields[offset + i]);
        }
        return sum / static_cast<double>(count);
    };
    for (int field = 0; field < 2 * kInterlacedFrames; ++field) {
        const size_t offset = static_cast<size_t>(field) * fieldBytes;
        EXPECT_NEAR(mean(offset, lumaBytes), FieldStamps::Luma(field), 3.0) << "luma of field " << field;
        EXPECT_NEAR(mean(offset + lumaBytes, chromaBytes), FieldStamps::Chroma(field), 2.0)
            << "chroma of field " << field;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FFmpegWriterInterlaced,
    ::testing::Values(
        InterlacedCase{"Mpeg2TopFirstScaledUp", "tff.mxf", "mpeg2video", "b=8000000", -1, kFieldOrderTopFirst,
                       128, 96, 192, 144, "tt"},
        InterlacedCase{"Mpeg2BottomFirstScaledDown", "bff.mxf", "mpeg2video", "b=8000000", -1,
                       kFieldOrderBottomFirst, 192, 144, 128, 96, "bb"},
        InterlacedCase{"Mpeg2TopFirstChunks", "tff-chunks.mxf", "mpeg2video", "b=8000000", -1,
                       kFieldOrderTopFirst, 0, 0, 128, 96, "tt"},
        InterlacedCase{"H264TopFirst420ScaledDown", "tff.mkv", "libx264", "preset=ultrafast;qp=4", 11,
                       kFieldOrderTopFirst, 192, 144, 128, 96, "tb"},
        InterlacedCase{"H264BottomFirst420ScaledUp", "bff.mkv", "libx264", "preset=ultrafast;qp=4", 11,
                       kFieldOrderBottomFirst, 128, 96, 192, 144, "bt"},
        InterlacedCase{"H264BottomFirst420Chunks", "bff-chunks.mkv", "libx264", "preset=ultrafast;qp=4", 11,
                       kFieldOrderBottomFirst, 0, 0, 128, 96, "bt"}),
    [](const ::testing::TestParamInfo<InterlacedCase>& info) { return std::string(info.param.name); });

// A 4:2:0 picture whose fields have an odd number of lines: the second field's chroma
// ends on the picture's last chroma line. The picture's last plane ends right before a page
// the process may not read, as a caller's buffer can.
TEST_F(FFmpegWriterTest, ReadsNoFurtherThanAnInterlacedPictureWithOddFields) {
    constexpr int32_t kOddHeight = 90;
    const size_t lumaBytes = static_cast<size_t>(kWidth * kOddHeight);
    const size_t chromaBytes = lumaBytes / 4;
    const size_t pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t pictureBytes = lumaBytes + 2 * chromaBytes;
    const size_t pictureSpan = (pictureBytes + pageSize - 1) / pageSize * pageSize;
    void* mapping =
        ::mmap(nullptr, pictureSpan + pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* span = static_cast<uint8_t*>(mapping);
    ASSERT_EQ(::mprotect(span + pictureSpan, pageSize, PROT_NONE), 0);
    uint8_t* picture = span + pictureSpan - pictureBytes;
    std::memset(picture, 128, pictureBytes);

    const std::string path = m_folder / "odd.mkv";
    kr::Error err;
    VideoFormat format = UyvyFormat();
    format.fieldOrder = kFieldOrderTopFirst;
    VideoFormat input = format;
    input.height = kOddHeight;
    input.pixelFormat = 11;  // I420
    ASSERT_TRUE(m_writer->Create(View(path), View(""), View(""), View(""), err));
    ASSERT_EQ(
        m_writer->CreateStreamVideo(format, View("libx264"), 11, View("preset=ultrafast"), View(""), err), 0)
        << kr::ToString(err.GetFullText());
    ASSERT_TRUE(m_writer->BeginWrite(err)) << kr::ToString(err.GetFullText());
    for (int frame = 0; frame < 3; ++frame) {
        VideoFrame video;
        video.planes[0] = picture;
        video.planes[1] = picture + lumaBytes;
        video.planes[2] = picture + lumaBytes + chromaBytes;
        video.strides[0] = kWidth;
        video.strides[1] = video.strides[2] = kWidth / 2;
        video.format = input;
        video.time = frame * kFramePeriod;
        ASSERT_TRUE(m_writer->WriteFrameVideo(0, video, err)) << kr::ToString(err.GetFullText());
    }
    ASSERT_TRUE(m_writer->CompleteWrite(err)) << kr::ToString(err.GetFullText());
    ::munmap(mapping, pictureSpan + pageSize);
    EXPECT_EQ(DecodedCounters(path).size(), 3u);
}

TEST_F(FFmpegWriterTest, KeepsTheStartTimeAcrossFiles) {
    kr::Error err;
    ASSERT_TRUE(m_writer->SetStartTimeCodeSec(3600.52, err));
    for (const char* name : {"first.mkv", "second.mkv"}) {
        const std::string path = m_folder / name;
        ASSERT_TRUE(m_writer->Create(View(path), View(""), View(""), View(""), err));
        ASSERT_EQ(m_writer->CreateStreamVideo(UyvyFormat(), View("libx264"), -1, View("preset=ultrafast"),
                                              View(""), err),
                  0);
        ASSERT_TRUE(m_writer->BeginWrite(err)) << kr::ToString(err.GetFullText());
        for (int frame = 0; frame < 3; ++frame) {
            std::vector<uint8_t> picture = Picture(frame);
            ASSERT_TRUE(m_writer->WriteChunkVideo(
                0, kr::SimpleView<unsigned char>{picture.data(), picture.size()}, 0, err))
                << kr::ToString(err.GetFullText());
        }
        ASSERT_TRUE(m_writer->CompleteWrite(err));
        // The first picture lies at the start time; raw chunks count on from there.
        const std::string firstTime = RunCommand(
            "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time "
            "-of csv=p=0 '" +
            path + "' 2>/dev/null | head -n 1");
        EXPECT_NEAR(std::stod(firstTime), 3600.52, 0.001) << name;
        EXPECT_EQ(DecodedCounters(path), (std::vector<int>{0, 1, 2})) << name;
    }
}

}  // namespace
