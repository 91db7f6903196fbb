// Whole recordings written through the exported MC writer, as the recorder sends them, checked with
// tools no one here wrote: ffprobe, ffmpeg, mediainfo and GStreamer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "../reader/ReaderTestSupport.h"
#include "RecorderLikeWriter.h"
#include "TestFolder.h"
#include "TestPicture.h"

namespace {

using writertest::Recording;
using writertest::RunCommand;

// One row of the tables below: a recording to write, then the answers the tools must give for it.
// The answers are compared as whole strings, so a tool that words a profile differently fails the
// row even when the file is unchanged. Rows fill the members by position, so a member added in the
// middle has to be added to both tables.
struct ProfileCase {
    const char* name;
    Recording recording;
    // What ffprobe shows of the picture.
    const char* codec;
    const char* profile;
    // Width in the coded stream, which may be smaller than the width fed in: the AvcIntra50 row
    // sends 1920 columns and expects 1440. Both ffprobe and this library's reader are held to it.
    int codedWidth;
    // ffprobe's word for the scan. Rows recorded with field order 10 expect "tt", top field first,
    // and rows with field order 1 expect "progressive".
    const char* fieldOrder;
    const char* mediainfoFormat;
    const char* mediainfoCommercial;  // the name mediainfo gives the format, where it knows one
    const char* mediainfoCodecId;     // the essence container and picture coding labels
    const char* mediainfoProfile;
    int soundStreams;  // D10 carries every channel in one stream
};

// Builds a recording from positional values, so the tables read as size, rate, field order,
// channels, frames: 1920, 1080, 25, 1, 10, 2, 3 is 1920x1080 at 25/1, field order 10, two
// channels, three frames. At 30000/1001 the start is 1078920 frames, which is ten hours at 30 a
// second (1080000) less the 1080 numbers that drop-frame counting skips, and so 35999.964 seconds.
Recording Make(std::string codec, std::string profile, std::string preset, int width, int height, int rateNum,
               int rateDen, int fieldOrder, int channels, int frames, int pixelFormat = writertest::kUyvy) {
    Recording r;
    r.pixelFormat = pixelFormat;
    r.codec = std::move(codec);
    // Both options are key=value text. The ten-bit test at the end of this file hands the same two
    // forms to Create and CreateStreamVideo directly.
    r.profileOption = "profile=" + profile;
    r.presetOption = "preset=" + preset;
    r.width = width;
    r.height = height;
    r.rateNum = rateNum;
    r.rateDen = rateDen;
    r.fieldOrder = fieldOrder;
    r.soundChannels = channels;
    r.frames = frames;
    // 10:00:00:00, or 10:00:00;00 in drop-frame counting at the 1001 rates.
    r.startSeconds = rateDen == 1001 ? 1078920.0 * 1001 / 30000 * 30000 / rateNum : 36000.0;
    return r;
}

// The pixel format is left out of these rows, so they feed the writer kUyvy, the default of Make.
const ProfileCase kProfiles[] = {
    {"AvcIntra100", Make("libx264", "AVC_INTRA_CLASS_100", "INTRA_CLASS_100", 1920, 1080, 25, 1, 10, 2, 3),
     "h264", "High 4:2:2 Intra", 1920, "tt", "AVC", "", "0D01030102106001-0401020201323102",
     "High 4:2:2 Intra@L4.1", 2},
    {"AvcIntra50", Make("libx264", "AVC_INTRA_CLASS_50", "INTRA_CLASS_50", 1920, 1080, 25, 1, 10, 4, 3),
     "h264", "High 10 Intra", 1440, "tt", "AVC", "", "0D01030102106001-0401020201322102", "High 10 Intra@L4",
     4},
    {"XdcamHd422", Make("mpeg2video", "XDCAM_HD_422_1920", "XDCAM_HD_422_1920", 1920, 1080, 25, 1, 10, 8, 13),
     "mpeg2video", "4:2:2", 1920, "tt", "MPEG Video", "", "0D01030102046001-0401020201040300", "4:2:2@High",
     8},
    {"Imx50", Make("mpeg2video", "D10_50", "D10_50", 720, 576, 25, 1, 10, 8, 3), "mpeg2video", "4:2:2", 720,
     "tt", "MPEG Video", "IMX 50", "0D01030102010101-0401020201020101", "4:2:2@Main", 1},
    {"AvcLongGop29_97", Make("libx264", "AVC_LONGG_CLASS_G50", "HIGH_422", 640, 360, 30000, 1001, 1, 4, 12),
     "h264", "High 4:2:2", 640, "progressive", "AVC", "", "0D01030102106001-0401020201316001",
     "High 4:2:2@L4", 4},
};

using writertest::kI420;
using writertest::kI422;
using writertest::kNv12;
using writertest::kP010;
using writertest::kV210;
using writertest::kX210;
using writertest::kYuy2;
using writertest::kYv12;

// The families beyond the recorder's, and the layouts a board gives (v210 above all).
const ProfileCase kFamilies[] = {
    {"XdcamHd422FromV210",
     Make("mpeg2video", "XDCAM_HD_422_1920", "XDCAM_HD_422_1920", 1920, 1080, 25, 1, 10, 2, 3, kV210),
     "mpeg2video", "4:2:2", 1920, "tt", "MPEG Video", "", "0D01030102046001-0401020201040300", "4:2:2@High",
     2},
    {"AvcIntra100FromV210",
     Make("libx264", "AVC_INTRA_CLASS_100", "INTRA_CLASS_100", 1920, 1080, 25, 1, 10, 2, 3, kV210), "h264",
     "High 4:2:2 Intra", 1920, "tt", "AVC", "", "0D01030102106001-0401020201323102", "High 4:2:2 Intra@L4.1",
     2},
    {"AvcIntraHd422",
     Make("libx264", "AVC_INTRA_CLASS_HD422", "INTRA_CLASS_100", 1280, 720, 50, 1, 1, 2, 3, kX210), "h264",
     "High 4:2:2 Intra", 1280, "progressive", "AVC", "", "0D01030102106001-0401020201323109",
     "High 4:2:2 Intra@L4.1", 2},
    {"XdcamHd1440", Make("mpeg2video", "XDCAM_HD_420_1440", "XDCAM_1080_VBR_35", 1440, 1080, 25, 1, 10, 2, 3),
     "mpeg2video", "Main", 1440, "tt", "MPEG Video", "", "0D01030102046001-0401020201030300", "Main@High", 2},
    {"XdcamHdFrom1920", Make("mpeg2video", "XDCAM_HD", "XDCAM_HD", 1920, 1080, 25, 1, 10, 2, 3, kI420),
     "mpeg2video", "Main", 1440, "tt", "MPEG Video", "HDV 1080i", "0D01030102046001-0401020201050300",
     "Main@High 1440", 2},
    {"XdcamEx1920", Make("mpeg2video", "XDCAM_EX_1920", "XDCAM_EX_1920", 1920, 1080, 25, 1, 10, 2, 3, kNv12),
     "mpeg2video", "Main", 1920, "tt", "MPEG Video", "", "0D01030102046001-0401020201030300", "Main@High", 2},
    {"XdcamEx1280", Make("mpeg2video", "XDCAM_EX_1280", "XDCAM_EX_1280", 1280, 720, 50, 1, 1, 2, 3, kYv12),
     "mpeg2video", "Main", 1280, "progressive", "MPEG Video", "", "0D01030102046001-0401020201030300",
     "Main@High", 2},
    {"XdcamHd420_1280",
     Make("mpeg2video", "XDCAM_HD_420_1280", "XDCAM_HD_420_1280", 1280, 720, 50, 1, 1, 2, 3, kP010),
     "mpeg2video", "Main", 1280, "progressive", "MPEG Video", "", "0D01030102046001-0401020201030300",
     "Main@High", 2},
    {"XdcamHd422_540",
     Make("mpeg2video", "XDCAM_HD_422_1920_540", "XDCAM_HD_422_1920_540", 1920, 1080, 25, 1, 10, 2, 3, kYuy2),
     "mpeg2video", "4:2:2", 1920, "tt", "MPEG Video", "", "0D01030102046001-0401020201040300", "4:2:2@High",
     2},
    {"Hdv1080", Make("mpeg2video", "HDV_HD2", "HDV_HD2", 1440, 1080, 25, 1, 10, 2, 3, kI422), "mpeg2video",
     "Main", 1440, "tt", "MPEG Video", "HDV 1080i", "0D01030102046001-0401020201050300", "Main@High 1440", 2},
    {"Hdv720", Make("mpeg2video", "HDV_HD1", "HDV_HD1", 1280, 720, 25, 1, 1, 2, 3, kX210), "mpeg2video",
     "Main", 1280, "progressive", "MPEG Video", "HDV 720p", "0D01030102046001-0401020201050300",
     "Main@High 1440", 2},
    {"Imx50_525", Make("mpeg2video", "D10_50", "D10_50", 720, 480, 30000, 1001, 10, 4, 3, kV210),
     "mpeg2video", "4:2:2", 720, "tt", "MPEG Video", "IMX 50", "0D01030102010201-0401020201020102",
     "4:2:2@Main", 1},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ProfileCase.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ProfileCase& test, std::ostream* out) {
    *out << test.name;
}

// ffprobe's entries of one section kind, each a key=value map.
std::vector<std::map<std::string, std::string>> Probe(const std::string& path, const std::string& entries) {
    // The exit status is not looked at: when ffprobe fails and prints nothing, the result is an
    // empty vector, and callers have to check the size before indexing. -count_packets makes
    // ffprobe read the file through, which is what fills nb_read_packets, and p=0 drops the
    // section name, leaving lines such as width=1920|height=1080.
    std::string output;
    RunCommand("ffprobe -v error -count_packets -show_entries " + entries + " -of compact=p=0 '" + path + "'",
               &output);
    std::vector<std::map<std::string, std::string>> sections;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> values;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|'))
            if (const size_t equals = field.find('='); equals != std::string::npos)
                values[field.substr(0, equals)] = field.substr(equals + 1);
        // A line without a key=value field is no section; keeping it would upset the stream count
        // that callers compare.
        if (!values.empty())
            sections.push_back(std::move(values));
    }
    return sections;
}

// Writes one recording per parameter in SetUp and lets the check methods read it. The checks share
// nothing but folder_ and recording_ and change neither, so their order does not matter.
class McWriterProfiles : public ::testing::TestWithParam<ProfileCase> {
protected:
    // A failed assertion here keeps the test body from running, so the checks can rely on a
    // recording that was written without a reported fault. The loaded writer is local and is gone
    // before the first tool opens the file.
    void SetUp() override {
        recording_ = GetParam().recording;
        recording_.path = folder_ / (std::string(GetParam().name) + ".mxf");
        writertest::LoadedWriter loaded;
        ASSERT_TRUE(loaded.Loaded()) << loaded.LoadError();
        ASSERT_NE(loaded.Writer(), nullptr);
        ASSERT_EQ(writertest::WriteRecording(*loaded.Writer(), recording_), "");
    }

    void FfprobeSeesTheRecording();
    void FfmpegDecodesEveryFrameInOrder();
    void MediainfoNamesTheFormat();
    void GstreamerDemuxerSeesTheStreams();
    void OurReaderOpensTheRecording();

    // Lives as long as the fixture, because the recording inside it is read by checks that run
    // after SetUp has returned.
    TestFolder folder_;
    Recording recording_;
};

void McWriterProfiles::FfprobeSeesTheRecording() {
    const ProfileCase& test = GetParam();
    const auto streams = Probe(recording_.path,
                               "stream=codec_type,codec_name,profile,width,height,field_order,"
                               "r_frame_rate,sample_rate,channels,nb_read_packets");
    // Gathered before the count is asserted, so that a wrong number of streams shows what ffprobe
    // did find.
    std::string seen;
    for (const auto& stream : streams)
        for (const auto& [key, value] : stream)
            seen += key + "=" + value + (key == "width" ? "\n" : " ");
    // Fatal, because the lines below index streams without a further check. XdcamHd422 has eight
    // channels in eight streams and so expects nine; Imx50 has eight channels in one stream and
    // expects two.
    ASSERT_EQ(streams.size(), static_cast<size_t>(1 + test.soundStreams)) << seen;
    const auto& video = streams[0];
    // A field ffprobe did not print makes at() throw, which GoogleTest reports as a failure and
    // which ends the whole test, not just this check.
    EXPECT_EQ(video.at("codec_name"), test.codec);
    EXPECT_EQ(video.at("profile"), test.profile);
    EXPECT_EQ(video.at("width"), std::to_string(test.codedWidth));
    // D10 codes 32 more lines than the picture has, for the vertical blanking interval: 576
    // becomes 608 and 480 becomes 512. The other heights in the tables are expected unchanged.
    const int coded_height = recording_.height == 576   ? 608
                             : recording_.height == 480 ? 512
                                                        : recording_.height;
    EXPECT_EQ(video.at("height"), std::to_string(coded_height));
    EXPECT_EQ(video.at("field_order"), test.fieldOrder);
    // Compared as the unreduced text ffprobe prints, 25/1 or 30000/1001, so the recording must
    // give its rate in the same form.
    EXPECT_EQ(video.at("r_frame_rate"),
              std::to_string(recording_.rateNum) + "/" + std::to_string(recording_.rateDen));
    // One packet per picture: a lost picture or one split in two shows up here without decoding.
    EXPECT_EQ(video.at("nb_read_packets"), std::to_string(recording_.frames));
    // Stream 0 is the picture, so sound starts at 1.
    for (int s = 1; s <= test.soundStreams; ++s) {
        EXPECT_EQ(streams[s].at("codec_type"), "audio");
        EXPECT_EQ(streams[s].at("codec_name"), "pcm_s24le");
        EXPECT_EQ(streams[s].at("sample_rate"), "48000");
        EXPECT_EQ(streams[s].at("channels"),
                  test.soundStreams == 1 ? std::to_string(recording_.soundChannels) : "1");
    }
    const auto format =
        Probe(recording_.path, "format=duration:format_tags=timecode,company_name,product_name");
    ASSERT_FALSE(format.empty());
    // Three frames at 25/1 make 0.12 s, and twelve at 30000/1001 make 0.4004 s. The tolerance of
    // 0.002 s is a tenth of a frame at 50 a second, so one frame too many or too few still fails.
    const double expected = static_cast<double>(recording_.frames) * recording_.rateDen / recording_.rateNum;
    EXPECT_NEAR(std::stod(format[0].at("duration")), expected, 0.002);
    EXPECT_EQ(format[0].at("tag:company_name"), "Tarnwell-VRD");
    EXPECT_EQ(format[0].at("tag:product_name"), "Reelkit");
    EXPECT_EQ(format[0].at("tag:timecode"), recording_.rateDen == 1001 ? "10:00:00;00" : "10:00:00:00");
}

// Decodes to small grey pictures and reads back the number drawn in each. Nearest-neighbour
// scaling picks existing samples and does not blend the marks with what lies beside them.
void McWriterProfiles::FfmpegDecodesEveryFrameInOrder() {
    constexpr int kWidth = 64, kHeight = 32;
    std::string gray;
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -xerror -i '" + recording_.path +
                             "' -map 0:v -vf scale=" + std::to_string(kWidth) + ":" +
                             std::to_string(kHeight) + ":flags=neighbor -f rawvideo -pix_fmt gray -",
                         &gray),
              0);
    // One byte per sample, so three frames make 64 * 32 * 3 = 6144 bytes. Fatal, since the loop
    // below would otherwise read past the end when pictures are missing.
    ASSERT_EQ(gray.size(), static_cast<size_t>(kWidth * kHeight * recording_.frames));
    // ffmpeg gives pictures out in display order, so the number must equal the position even where
    // the coded order differs because of B pictures.
    for (int f = 0; f < recording_.frames; ++f) {
        const auto* picture =
            reinterpret_cast<const uint8_t*>(gray.data()) + static_cast<size_t>(f) * kWidth * kHeight;
        EXPECT_EQ(writertest::ReadFrameNumber(picture, kWidth, kHeight), f) << "picture " << f;
    }
    // The second pass maps the sound as well. Status and messages are both checked, as ffmpeg may
    // complain and still finish with status 0.
    std::string errors;
    EXPECT_EQ(
        RunCommand("ffmpeg -nostdin -v error -xerror -i '" + recording_.path + "' -map 0 -f null - 2>&1",
                   &errors),
        0)
        << errors;
    EXPECT_EQ(errors, "");
}

void McWriterProfiles::MediainfoNamesTheFormat() {
    const ProfileCase& test = GetParam();
    std::string output;
    ASSERT_EQ(
        RunCommand(
            "mediainfo --Inform='Video;%Format%|%Format_Commercial_IfAny%|%CodecID%|%Format_Profile%' '" +
                recording_.path + "'",
            &output),
        0);
    // The bars stay when a value is empty, so a format without a commercial name reads
    // "AVC||0D01..." with two bars together. The closing newline is mediainfo's own.
    EXPECT_EQ(output, std::string(test.mediainfoFormat) + "|" + test.mediainfoCommercial + "|" +
                          test.mediainfoCodecId + "|" + test.mediainfoProfile + "\n");
    // The status is not checked, but empty output fails both searches below. Closed and Complete
    // are MXF partition states: the metadata is final and no value in it is still marked unknown.
    std::string general;
    RunCommand(
        "mediainfo --Inform='General;%Format%|%Format_Profile%|%Format_Settings%' '" + recording_.path + "'",
        &general);
    EXPECT_NE(general.find("MXF|OP-1a"), std::string::npos) << general;
    EXPECT_NE(general.find("Closed / Complete"), std::string::npos) << general;
}

void McWriterProfiles::GstreamerDemuxerSeesTheStreams() {
    const ProfileCase& test = GetParam();
    std::string output;
    ASSERT_EQ(RunCommand("gst-discoverer-1.0 '" + recording_.path + "' 2>&1", &output), 0) << output;
    // Counts the stream headings in the printed report; searching again from at + 1 moves past the
    // heading just found.
    size_t sound = 0;
    for (size_t at = output.find("audio #"); at != std::string::npos; at = output.find("audio #", at + 1))
        ++sound;
    EXPECT_NE(output.find("video #"), std::string::npos) << output;
    EXPECT_EQ(sound, static_cast<size_t>(test.soundStreams)) << output;
}

// The service plays what it records: the reader of this library opens every family.
void McWriterProfiles::OurReaderOpensTheRecording() {
    // Declared before the releaser, and so destroyed after it: the reader is let go while its
    // library is still there, also when an assertion returns early.
    readertest::Library library;
    IKRMovieReader* reader = library.CreateReader();
    ASSERT_NE(reader, nullptr) << library.LastError();
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;
    MovieOpenParams open{};
    // The recording's own rate is asked for, so that durationFrames below can be compared with the
    // number of frames written.
    open.targetFrameRate = Rational{recording_.rateNum, recording_.rateDen};
    open.timeBase = 10'000'000;
    open.channelsPerGroup = 2;
    open.demuxerKind = 1;
    ASSERT_TRUE(reader->Init(kr::MakeView(recording_.path), open, err)) << kr::ToString(err.GetFullText());
    const MovieInfo info = reader->GetInfo(err);
    ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
    EXPECT_NE(info.videoFourcc, 0);
    // The reader reports the coded width, 1440 for a 1920 source in AvcIntra50, and not the width
    // that was fed in.
    EXPECT_EQ(info.video.width, GetParam().codedWidth);
    EXPECT_EQ(info.durationFrames, recording_.frames);
}

// One recording per profile, then every tool in turn.
TEST_P(McWriterProfiles, OutsideToolsReadTheRecording) {
    {
        // The braces end each trace with its tool, so a failure names one tool only. A fatal
        // assertion returns from the check method alone, and the tools after it still run.
        SCOPED_TRACE("ffprobe");
        FfprobeSeesTheRecording();
    }
    {
        SCOPED_TRACE("ffmpeg");
        FfmpegDecodesEveryFrameInOrder();
    }
    {
        SCOPED_TRACE("ffmpeg's planes");
        // Returns a description of what is wrong with the pictures, empty when nothing is.
        EXPECT_EQ(writertest::PictureFaults(recording_), "");
    }
    {
        SCOPED_TRACE("mediainfo");
        MediainfoNamesTheFormat();
    }
    {
        SCOPED_TRACE("GStreamer");
        GstreamerDemuxerSeesTheStreams();
    }
    {
        SCOPED_TRACE("our reader");
        OurReaderOpensTheRecording();
    }
}

// The row's name becomes part of the test's name, where GoogleTest accepts letters, digits and
// underscores and wants no duplicates; hence AvcLongGop29_97 without a dot.
INSTANTIATE_TEST_SUITE_P(RecorderProfiles, McWriterProfiles, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });
// The same checks over the second table. The prefix has to differ from the one above, since it is
// what keeps the two sets of tests apart.
INSTANTIATE_TEST_SUITE_P(Families, McWriterProfiles, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A board's 10-bit pictures reach a 10-bit format whole: levels between two 8-bit steps survive.
TEST(McWriterTenBit, V210KeepsItsTenBitsInAvcIntra) {
    TestFolder folder;
    writertest::LoadedWriter loaded;
    ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
    kr::Error err;
    const std::string path = folder / "tenbit.mxf";
    ASSERT_TRUE(loaded.Writer()->Create(kr::MakeView(path), {},
                                        kr::MakeView(std::string("profile=AVC_INTRA_CLASS_100")), {}, err));
    VideoFormat format;
    format.width = 1280;
    format.height = 720;
    format.aspectNum = 16;
    format.aspectDen = 9;
    format.rateNum = 50;
    format.pixelFormat = writertest::kV210;
    format.fieldOrder = 1;
    ASSERT_EQ(
        loaded.Writer()->CreateStreamVideo(format, kr::MakeView(std::string("libx264")), -1,
                                           kr::MakeView(std::string("preset=INTRA_CLASS_100")), {}, err),
        0);
    // The stream is created before BeginWrite, and the index 0 it was given is the one the frames
    // are sent to. This file has a picture stream and no sound.
    ASSERT_TRUE(loaded.Writer()->BeginWrite(err));
    // Flat grey at luma 513 and chroma 511: no 8-bit value gives either.
    const int stride = (1280 + 47) / 48 * 128;
    // v210 packs 6 pixels into 16 bytes and pads a row to a multiple of 48 pixels, or 128 bytes.
    // 1280 pixels take 27 such blocks, so the stride is 27 * 128 = 3456.
    std::vector<uint8_t> picture(static_cast<size_t>(stride) * 720);
    // Three 10-bit samples to a word, low bits first, alternating chroma and luma through the four
    // words. In 8 bits the nearest levels are 127, 128 and 129, which stand for 508, 512 and 516,
    // so rounding on the way would lose both 511 and 513.
    const uint32_t words[4] = {511u | 513u << 10 | 511u << 20, 513u | 511u << 10 | 513u << 20,
                               511u | 513u << 10 | 511u << 20, 513u | 511u << 10 | 513u << 20};
    // Rows are whole multiples of 16 bytes, so the pattern runs on across them and fills the
    // padding too.
    for (size_t at = 0; at + 16 <= picture.size(); at += 16)
        std::memcpy(&picture[at], words, 16);
    // v210 is a packed format, so one plane holds luma and chroma together.
    VideoFrame frame;
    frame.planes[0] = picture.data();
    frame.strides[0] = stride;
    frame.format = format;
    for (int f = 0; f < 2; ++f)
        ASSERT_TRUE(loaded.Writer()->WriteFrameVideo(0, frame, err)) << kr::ToString(err.GetFullText());
    ASSERT_TRUE(loaded.Writer()->CompleteWrite(err));
    // ffmpeg is asked for 10-bit planar output, as an 8-bit one would do the very rounding this
    // test looks for.
    std::string decoded;
    ASSERT_EQ(RunCommand(
                  "ffmpeg -nostdin -v error -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt yuv422p10le -",
                  &decoded),
              0);
    // A full luma plane and two chroma planes of half its width make 2 * 1280 * 720 samples, at
    // two bytes each 3686400 bytes.
    ASSERT_EQ(decoded.size(), 1280u * 720u * 2u * 2u);
    const auto* samples = reinterpret_cast<const uint16_t*>(decoded.data());
    // The middle of the picture: row 360, column 640 in luma. The chroma sample on the next line
    // skips the luma plane and uses rows of 640, which lands in the middle of the first chroma
    // plane.
    EXPECT_EQ(samples[360 * 1280 + 640], 513);
    EXPECT_EQ(samples[1280 * 720 + 360 * 640 + 320], 511);
}

}  // namespace
