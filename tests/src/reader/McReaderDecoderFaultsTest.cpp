// Files a playout server meets that the decoders must not get wrong, played through the library's binary
// contract as the service plays them and compared with ffmpeg's own decode: AVC-Intra camera files whose
// pictures carry no parameter sets, a long-GOP file with a picture whose bytes are lost, DVCPRO HD, and
// MPEG-2 whose descriptor does not say which field comes first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "PreparedReader.h"
#include "ReaderTestSupport.h"
#include "TestFolder.h"

namespace {

using readertest::Quote;

constexpr int32_t kFloat = 4;
constexpr double kMinPsnr = 45;
constexpr int kSamplesPerFrame = 1920;  // 48 kHz at 25 frames per second

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool IsStartCode(const std::string& bytes, size_t at) {
    return at + 3 < bytes.size() && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1;
}

// Where the bytes after a start code at `at` end: at the next start code (without the zero bytes in
// front of it).
size_t UnitEnd(const std::string& bytes, size_t at) {
    size_t end = bytes.find(std::string("\0\0\1", 3), at + 3);
    end = end == std::string::npos ? bytes.size() : end;
    while (end > at + 4 && bytes[end - 1] == 0) {
        --end;
    }
    return end;
}

// The value of every picture element of a frame-wrapped file, in file order: {offset, length}.
std::vector<std::pair<size_t, size_t>> PictureElements(const std::string& bytes) {
    static const std::string kPictureKey("\x06\x0E\x2B\x34\x01\x02\x01\x01\x0D\x01\x03\x01\x15", 13);
    std::vector<std::pair<size_t, size_t>> elements;
    for (size_t at = bytes.find(kPictureKey); at != std::string::npos; at = bytes.find(kPictureKey, at + 1)) {
        size_t value = at + 16;
        if (value >= bytes.size()) {
            break;
        }
        size_t length = static_cast<uint8_t>(bytes[value]);
        ++value;
        if (length & 0x80) {
            const size_t count = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < count && value < bytes.size(); ++i, ++value) {
                length = length << 8 | static_cast<uint8_t>(bytes[value]);
            }
        }
        if (value + length > bytes.size()) {
            break;
        }
        elements.emplace_back(value, length);
        at = value + length - 1;
    }
    return elements;
}

// Every AVC sequence and picture parameter set in the pictures becomes filler data of the same size, so
// the file keeps its layout and its pictures carry no parameter sets, as camera files are written.
int StripParameterSets(std::string& bytes) {
    int stripped = 0;
    for (const auto& [offset, length] : PictureElements(bytes)) {
        std::string picture = bytes.substr(offset, length);
        for (size_t i = 0; i + 4 < picture.size(); ++i) {
            if (!IsStartCode(picture, i)) {
                continue;
            }
            const int type = picture[i + 3] & 0x1F;
            if (type != 7 && type != 8) {
                continue;
            }
            const size_t end = UnitEnd(picture, i);
            picture[i + 3] = 0x0C;
            std::fill(picture.begin() + static_cast<std::ptrdiff_t>(i + 4),
                      picture.begin() + static_cast<std::ptrdiff_t>(end), '\xFF');
            picture[end - 1] = '\x80';
            ++stripped;
        }
        bytes.replace(offset, length, picture);
    }
    return stripped;
}

struct Played {
    std::vector<std::string> pictures;  // UYVY, line after line, without padding
    std::vector<std::vector<float>> sound;
    int width = 0;
    int height = 0;
    int32_t fieldOrder = 0;          // as the file's information gives it before preparing
    int32_t preparedFieldOrder = 0;  // and once the first picture is decoded
    bool swapFields = false;
};

// Plays a file from start to end as the service does: UYVY pictures and, with `withSound`, the first
// sound stream as float.
Played Play(readertest::Library& library, const std::string& path, int32_t kind, bool withSound,
            int32_t wantedFieldOrder = 0, Rational rate = Rational{25, 1}) {
    Played played;
    IKRMovieReader* reader = library.CreateReader();
    EXPECT_NE(reader, nullptr);
    if (!reader) {
        return played;
    }
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;
    MovieOpenParams open = readertest::OpenParams(kind);
    open.targetFrameRate = rate;
    if (!reader->Init(kr::MakeView(path), open, err)) {
        ADD_FAILURE() << kr::ToString(err.GetFullText());
        return played;
    }
    const MovieInfo info = reader->GetInfo(err);
    played.fieldOrder = info.video.fieldOrder;
    PrepareParams params{};
    if (withSound) {
        params.audioSampleRate = 48000;
        params.audioSampleFormat = kFloat;
        params.audioEntryCount = 1;
        params.audioEntries[0] = {2, 0, 0};
    }
    params.fieldOrder = wantedFieldOrder != 0 ? wantedFieldOrder : info.video.fieldOrder;
    readertest::PreferOnlyUyvy(params);
    if (!reader->Prepare(params, err)) {
        ADD_FAILURE() << kr::ToString(err.GetFullText());
        return played;
    }
    played.swapFields = params.swapFields;
    played.preparedFieldOrder = reader->GetInfo(err).video.fieldOrder;
    for (int64_t i = 0; i < info.durationFrames; ++i) {
        const VideoFrame frame = reader->GetFrameAndNext(err);
        EXPECT_EQ(frame.status, kFrameDelivered) << "frame " << i;
        if (frame.status != kFrameDelivered) {
            return played;
        }
        EXPECT_EQ(frame.frameNumber, i);
        played.width = frame.format.width;
        played.height = frame.format.height;
        std::string picture;
        for (int y = 0; y < frame.format.height; ++y) {
            picture.append(
                reinterpret_cast<const char*>(frame.planes[0]) + static_cast<ptrdiff_t>(y) * frame.strides[0],
                static_cast<size_t>(frame.format.width) * 2);
        }
        played.pictures.push_back(std::move(picture));
        if (withSound) {
            const AudioFrame audio = reader->GetAudioFrameAndNext(0, err);
            EXPECT_EQ(audio.status, kFrameDelivered) << "frame " << i;
            const auto* samples = reinterpret_cast<const float*>(audio.planes[0]);
            played.sound.emplace_back(samples, samples + audio.planeSizes[0] / sizeof(float));
        }
    }
    EXPECT_EQ(reader->GetFrameAndNext(err).status, kFrameMarkOut);
    return played;
}

// ffmpeg's pictures of a file as UYVY frames of the given size.
// `scaling` says how ffmpeg converts as the reader's decoders do (4:2:0 chroma is interpolated).
std::vector<std::string> FfmpegPictures(const std::string& path, int width, int height,
                                        const std::string& scaling = "") {
    std::string raw;
    EXPECT_EQ(
        readertest::Run("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:v -fps_mode passthrough " +
                            scaling + " -f rawvideo -pix_fmt uyvy422 -",
                        &raw),
        0);
    const size_t size = static_cast<size_t>(width) * height * 2;
    std::vector<std::string> pictures;
    for (size_t at = 0; size > 0 && at + size <= raw.size(); at += size) {
        pictures.push_back(raw.substr(at, size));
    }
    return pictures;
}

// ffmpeg's samples of the file's first sound stream as float, one frame's worth each.
std::vector<std::vector<float>> FfmpegSound(const std::string& path) {
    std::string raw;
    EXPECT_EQ(
        readertest::Run(
            "ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a:0 -f f32le -acodec pcm_f32le -", &raw),
        0);
    std::vector<std::vector<float>> frames;
    const size_t frameBytes = kSamplesPerFrame * sizeof(float);
    for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
        std::vector<float> samples(kSamplesPerFrame);
        std::memcpy(samples.data(), raw.data() + at, frameBytes);
        frames.push_back(std::move(samples));
    }
    return frames;
}

double Psnr(const std::string& a, const std::string& b) {
    EXPECT_EQ(a.size(), b.size());
    return readertest::Psnr(reinterpret_cast<const uint8_t*>(a.data()),
                            reinterpret_cast<const uint8_t*>(b.data()), std::min(a.size(), b.size()));
}

// The mono samples of one frame as the reader gives them in stereo: the left channel.
std::vector<float> Left(const std::vector<float>& stereo) {
    std::vector<float> left;
    for (size_t i = 0; i < stereo.size(); i += 2) {
        left.push_back(stereo[i]);
    }
    return left;
}

class McReaderDecoderFaults : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override { ASSERT_TRUE(library.IsLoaded()) << library.LastError(); }
    static int32_t Kind() { return GetParam(); }

    readertest::Library library;
    TestFolder folder;
};

// ---- AVC-Intra without parameter sets ----

struct AvcIntraCase {
    const char* name;
    int avcClass;
    int width;
    const char* pixelFormat;
};

TEST_P(McReaderDecoderFaults, AvcIntraPicturesWithoutParameterSetsPlayAsThoseThatCarryThem) {
    for (const AvcIntraCase c : {AvcIntraCase{"AvcIntra100_1080i", 100, 1920, "yuv422p10le"},
                                 AvcIntraCase{"AvcIntra50_1080i", 50, 1440, "yuv420p10le"}}) {
        SCOPED_TRACE(c.name);
        const std::string carrying = folder / (std::string(c.name) + ".mxf");
        const std::string camera = folder / (std::string(c.name) + "_camera.mxf");
        ASSERT_EQ(readertest::Run(
                      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(c.width) +
                      "x1080:rate=25:duration=0.12 -f lavfi -i sine=f=440:r=48000:duration=0.12 "
                      "-map 0:v -map 1:a -c:v libx264 -avcintra-class " +
                      std::to_string(c.avcClass) + " -pix_fmt " + c.pixelFormat +
                      " -flags +ildct -c:a pcm_s24le -ac 1 -f mxf " + Quote(carrying)),
                  0);
        std::string bytes = ReadAll(carrying);
        EXPECT_EQ(StripParameterSets(bytes),
                  6);  // a sequence and a picture parameter set in each of 3 pictures
        WriteAll(camera, bytes);

        const Played expected = Play(library, carrying, Kind(), true);
        const Played played = Play(library, camera, Kind(), true);
        ASSERT_EQ(expected.pictures.size(), 3u);
        ASSERT_EQ(played.pictures.size(), 3u);
        const std::vector<std::string> ffmpeg = FfmpegPictures(carrying, played.width, played.height,
                                                               c.avcClass == 50 ? "-sws_flags bilinear" : "");
        ASSERT_EQ(ffmpeg.size(), 3u);
        const std::vector<std::vector<float>> sound = FfmpegSound(carrying);
        for (size_t i = 0; i < played.pictures.size(); ++i) {
            EXPECT_TRUE(played.pictures[i] == expected.pictures[i]) << "frame " << i;
            EXPECT_GE(Psnr(played.pictures[i], ffmpeg[i]), kMinPsnr) << "frame " << i;
            ASSERT_LT(i, sound.size());
            EXPECT_EQ(Left(played.sound[i]), sound[i]) << "frame " << i;
        }
    }
}

// ---- A long-GOP picture whose bytes are lost ----

// Overwrites the coded picture `index` (in the file's order) with bytes no decoder finds a picture in;
// the file keeps its layout.
void LosePicture(std::string& bytes, size_t index) {
    const std::vector<std::pair<size_t, size_t>> pictures = PictureElements(bytes);
    ASSERT_LT(index, pictures.size());
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(pictures[index].first), pictures[index].second,
                '\x5A');
}

TEST_P(McReaderDecoderFaults, ALostLongGopPictureIsShownAsTheOneBeforeAndTheRestKeepTheirFramesAndSound) {
    const std::string whole = folder / "xdcam.mxf";
    const std::string damaged = folder / "xdcam_damaged.mxf";
    ASSERT_EQ(readertest::Run(
                  "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25:duration=1.2 -f "
                  "lavfi -i sine=f=440:r=48000:duration=1.2 -map 0:v -map 1:a -c:v mpeg2video -pix_fmt "
                  "yuv422p -b:v 20M -g 12 -bf 2 -flags +ildct+ilme -top 1 -c:a pcm_s24le -ac 1 -f mxf " +
                  Quote(whole)),
              0);
    std::string bytes = ReadAll(whole);
    // Coded picture 14 is a B picture of the second GOP: nothing refers to it.
    LosePicture(bytes, 14);
    WriteAll(damaged, bytes);

    const Played played = Play(library, damaged, Kind(), true);
    const std::vector<std::string> ffmpeg = FfmpegPictures(whole, 720, 576);
    const std::vector<std::vector<float>> sound = FfmpegSound(whole);
    ASSERT_EQ(played.pictures.size(), 30u);
    ASSERT_EQ(ffmpeg.size(), 30u);
    int standIns = 0;
    for (size_t i = 0; i < played.pictures.size(); ++i) {
        const double own = Psnr(played.pictures[i], ffmpeg[i]);
        if (own < kMinPsnr) {
            // Only the lost picture's frame may differ, and it shows the picture before it.
            ++standIns;
            ASSERT_GT(i, 0u);
            EXPECT_GE(Psnr(played.pictures[i], ffmpeg[i - 1]), kMinPsnr) << "frame " << i;
        }
        ASSERT_LT(i, sound.size());
        EXPECT_EQ(Left(played.sound[i]), sound[i]) << "frame " << i;
    }
    EXPECT_EQ(standIns, 1);
}

// ---- DVCPRO HD ----

TEST_P(McReaderDecoderFaults, DvcproHdPlaysAsFfmpegDecodesIt) {
    struct DvcproHdCase {
        const char* name;
        int width;
        int height;
        Rational rate;
        const char* scan;
        int frames;
    };
    for (const DvcproHdCase c : {DvcproHdCase{"DvcproHd1080i25", 1440, 1080, {25, 1}, "-flags +ildct", 5},
                                 DvcproHdCase{"DvcproHd720p50", 960, 720, {50, 1}, "", 6}}) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / (std::string(c.name) + ".mxf");
        ASSERT_EQ(readertest::Run(
                      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(c.width) +
                      "x" + std::to_string(c.height) + ":rate=" + std::to_string(c.rate.num) + " -frames:v " +
                      std::to_string(c.frames) + " -c:v dvvideo -pix_fmt yuv422p " + c.scan + " -f mxf " +
                      Quote(path) + " 2>/dev/null"),
                  0);
        const Played played = Play(library, path, Kind(), false, 0, c.rate);
        ASSERT_EQ(played.pictures.size(), static_cast<size_t>(c.frames));
        EXPECT_EQ(played.width, c.width);
        EXPECT_EQ(played.height, c.height);
        EXPECT_EQ(played.fieldOrder, c.height == 1080 ? kFieldOrderTopFirst : kFieldOrderProgressive);
        const std::vector<std::string> ffmpeg = FfmpegPictures(path, played.width, played.height);
        ASSERT_EQ(ffmpeg.size(), played.pictures.size());
        for (size_t i = 0; i < played.pictures.size(); ++i) {
            EXPECT_GE(Psnr(played.pictures[i], ffmpeg[i]), kMinPsnr) << "frame " << i;
        }
    }
}

// ---- Field order of MPEG-2 whose descriptor does not give it ----

// Turns every field dominance item (local tag 0x3212) into one no reader knows, as descriptors from
// writers that leave it out: answers how many there were.
int HideFieldDominance(std::string& bytes) {
    int hidden = 0;
    const std::string item("\x32\x12\x00\x01", 4);
    for (size_t at = bytes.find(item); at != std::string::npos; at = bytes.find(item, at + 4)) {
        bytes[at] = '\x7F';
        bytes[at + 1] = '\x7F';
        ++hidden;
    }
    return hidden;
}

// D10 files whose descriptor does not say which field comes first (ffmpeg's, with the item hidden): the
// picture headers say it, and a service that wants top field first swaps only the bottom-first file.
TEST_P(McReaderDecoderFaults, D10FieldOrderComesFromThePicturesWhenTheDescriptorIsSilent) {
    for (const bool topFirst : {true, false}) {
        SCOPED_TRACE(topFirst ? "top field first" : "bottom field first");
        const std::string path = folder / (topFirst ? "imx_tff.mxf" : "imx_bff.mxf");
        ASSERT_EQ(readertest::Run(
                      std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x608:rate=25 "
                                  "-frames:v 3 -c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M "
                                  "-maxrate 50M -bufsize 2000000 -g 1 -flags +ildct+low_delay -intra_vlc 1 "
                                  "-non_linear_quant 1 -qmax 28 -ps 1 -rc_init_occupancy 2000000 "
                                  "-rc_max_vbv_use 1 -rc_min_vbv_use 1 -dc 10 ") +
                      (topFirst ? "-top 1" : "") + " -f mxf_d10 " + Quote(path)),
                  0);
        std::string bytes = ReadAll(path);
        ASSERT_GT(HideFieldDominance(bytes), 0);
        WriteAll(path, bytes);

        const Played played = Play(library, path, Kind(), false, kFieldOrderTopFirst);
        ASSERT_EQ(played.pictures.size(), 3u);
        EXPECT_EQ(played.preparedFieldOrder, topFirst ? kFieldOrderTopFirst : kFieldOrderBottomFirst);
        EXPECT_EQ(played.swapFields, !topFirst);
    }
}

INSTANTIATE_TEST_SUITE_P(Demuxers, McReaderDecoderFaults, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 0 ? std::string("CodecSdkDemuxer")
                                                    : std::string("MxfReaderDemuxer");
                         });

}  // namespace
