// Frames written by the write core read back byte-identical, and outside tools read the files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "MxfTestSupport.h"
#include "mxfl/FileFactory.h"
#include "mxfl/Reader.h"

namespace {

using namespace mxfl;
using mxftest::VideoProfile;

// What the MPEG-2 video descriptor of MPEG-2 and D10 files says (all 0 for the other types).
struct MpegValues {
    // Written into the descriptor and compared after reading. A property missing from the
    // descriptor is read as 0, so 0 also matches one that was not stored.
    uint32_t bitRate = 0;
    uint8_t profileAndLevel = 0;
    uint16_t maxGOP = 0;
    uint16_t bPictureCount = 0;
};

// The table fills this by position, and rows may stop early and take the defaults, so a new field
// belongs at the end with a default of its own.
struct RoundTripCase {
    VideoProfile video;
    std::vector<WriterSoundTrack> sounds;
    int frames;
    int partitionInterval;
    MpegValues mpeg{};
    // The D10 rows replace this with 4:3.
    Rational aspectRatio{16, 9};
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const RoundTripCase& test, std::ostream* out) {
    *out << test.video.name;
}

// D10 files carry their sound as AES3, so the tests expect another sound type for them and convert
// the data before comparing.
bool IsD10(EssenceType type) {
    return type == D10_30 || type == D10_40 || type == D10_50;
}

// mediainfo names AVC-Intra only when it is clip-wrapped (MxfClipWrapTest), so these name none.
const RoundTripCase kCases[] = {
    // mediainfo gives the MPEG-2 commercial name only once it has seen four whole GOPs.
    {{"Mpeg2LongGop422HL", MPEG2LG_422P_HL_1080I, "mpeg2video", "yuv422p", 1920, 1080, true,
      "b=50000000:g=12:bf=2:profile=0:level=2", 8, 1, "MPEG Video", "XDCAM HD422"},
     {{1, 24, 48000}, {1, 24, 48000}},
     48,
     12,
     {50000000, 0x82, 12, 2}},
    // Main profile at high level (4:2:0) at full HD; short GOPs keep the frame count low.
    {{"Mpeg2LongGopMPHL", MPEG2LG_MP_HL_1920_1080I, "mpeg2video", "yuv420p", 1920, 1080, true,
      "b=35000000:g=4:bf=1:profile=4:level=4", 8, 2, "MPEG Video", "XDCAM HD 35"},
     {{2, 16, 48000}},
     16,
     4,
     {35000000, 0x44, 4, 1}},
    {{"AvcIntra100", AVCI100_1080I, "libx264", "yuv422p10le", 1920, 1080, true, "avcintra-class=100", 10, 1,
      "AVC", ""},
     {{1, 24, 48000}},
     3,
     2},
    {{"AvcIntra50", AVCI50_1080P, "libx264", "yuv420p10le", 1440, 1080, false, "avcintra-class=50", 10, 2,
      "AVC", ""},
     {},
     3,
     0},
    // AVC-Intra 200 has no label of its own: it goes out with the High 4:2:2 Intra profile label and
    // reads back as that profile.
    {{"AvcIntra200", AVCI200_1080I, "libx264", "yuv422p10le", 1920, 1080, true, "avcintra-class=200", 10, 1,
      "AVC", ""},
     {},
     2,
     0},
    {{"AvcLongGopHigh422", AVC_HIGH_422, "libx264", "yuv422p", 640, 360, false, "profile=high422:g=8:bf=2", 8,
      1, "AVC", ""},
     {{2, 16, 48000}},
     12,
     4},
    {{"AvcLongGopHigh", AVC_HIGH, "libx264", "yuv420p", 320, 180, false, "profile=high:g=6:bf=2", 8, 2, "AVC",
      ""},
     {{1, 24, 48000}},
     12,
     6},
    {{"D10_30", D10_30, "mpeg2video", "yuv422p", 720, 608, true,
      "b=30000000:maxrate=30000000:bufsize=1200000:g=1:intra_vlc=1:non_linear_quant=1:qmax=28:ps=1:dc=10:"
      "flags=+low_delay",
      8, 1, "MPEG Video", "IMX 30"},
     {{2, 16, 48000}},
     3,
     2,
     {30000000, 0x85, 1, 0},
     {4, 3}},
    {{"D10_40", D10_40, "mpeg2video", "yuv422p", 720, 608, true,
      "b=40000000:maxrate=40000000:bufsize=1600000:g=1:intra_vlc=1:non_linear_quant=1:qmax=28:ps=1:dc=10:"
      "flags=+low_delay",
      8, 1, "MPEG Video", "IMX 40"},
     {{8, 24, 48000}},
     3,
     0,
     {40000000, 0x85, 1, 0},
     {4, 3}},
    {{"D10_50", D10_50, "mpeg2video", "yuv422p", 720, 608, true,
      "b=50000000:maxrate=50000000:bufsize=2000000:g=1:intra_vlc=1:non_linear_quant=1:qmax=28:ps=1:dc=10:"
      "flags=+low_delay",
      8, 1, "MPEG Video", "IMX 50"},
     {{4, 24, 48000}},
     4,
     2,
     {50000000, 0x85, 1, 0},
     {4, 3}},
    {{"DV25", IEC_DV25, "dvvideo", "yuv420p", 720, 576, true, "", 8, 2, "DV", ""}, {{2, 16, 48000}}, 4, 2},
    {{"DV50", DV50, "dvvideo", "yuv422p", 720, 576, true, "", 8, 1, "DV", ""}, {}, 3, 0},
    {{"DV100", DV100_1080I, "dvvideo", "yuv422p", 1440, 1080, true, "", 8, 1, "DV", "DVCPRO HD"}, {}, 3, 0},
};

// SetUp runs for each test of each case, so every test encodes the video and writes the file anew
// and none relies on the result of another.
class MxfRoundTrip : public ::testing::TestWithParam<RoundTripCase> {
protected:
    // At 25 frames a second one frame of 48 kHz sound is exactly 1920 samples, the number used
    // throughout.
    static constexpr Rational kRate{25, 1};
    // 900000 + 1500 + 3 = 901503 frames since midnight.
    static constexpr int64_t kStartTimecode = 10 * 3600 * 25 + 25 * 60 + 3;  // 10:01:00:03 at 25

    void SetUp() override {
        const RoundTripCase& test = GetParam();
        fixture_.video = mxftest::EncodeVideo(test.video, test.frames, kRate);
        // A fatal failure here keeps the test body from running. The loops below index the video
        // by frame number and need exactly this many.
        ASSERT_EQ(fixture_.video.size(), static_cast<size_t>(test.frames));
        for (int i = 0; i < test.frames; ++i) {
            std::vector<std::vector<uint8_t>> tracks;
            for (size_t t = 0; t < test.sounds.size(); ++t) {
                // The last argument differs per frame and track (frame 2, track 1 gives 21), so
                // swapped tracks or shifted frames show up as different data.
                tracks.push_back(mxftest::MakePcm(1920, test.sounds[t].channelCount,
                                                  test.sounds[t].bitsPerSample,
                                                  i * 10 + static_cast<int>(t)));
            }
            fixture_.sound.push_back(std::move(tracks));
        }
        settings_.editRate = kRate;
        settings_.startTimecode = kStartTimecode;
        WriterPictureTrack picture;
        picture.type = test.video.type;
        picture.width = static_cast<uint32_t>(test.video.width);
        picture.height = static_cast<uint32_t>(test.video.height);
        picture.interlaced = test.video.interlaced;
        picture.componentDepth = test.video.componentDepth;
        picture.verticalSubsampling = test.video.verticalSubsampling;
        picture.aspectRatio = test.aspectRatio;
        // These four values are passed on for all types and are 0 where the row gives none.
        picture.bitRate = test.mpeg.bitRate;
        picture.profileAndLevel = test.mpeg.profileAndLevel;
        picture.maxGOP = test.mpeg.maxGOP;
        picture.bPictureCount = test.mpeg.bPictureCount;
        settings_.picture = picture;
        settings_.sounds = test.sounds;
        // The first string must come back as the company_name tag in the ffprobe test, and the
        // start timecode is checked there too.
        settings_.identification = {"Tarnwell-VRD", "Reelkit", "1.12.0", {1, 12, 0, 0, 0}, {}, "Linux"};
        // The case name becomes the file name, so it has to be unique within the table.
        path_ = mxftest::TempDir() / (std::string(test.video.name) + ".mxf");
        DefaultMXFFileFactory factory;
        auto file = factory.OpenNew(path_.string());
        mxftest::WriteFile(*file, settings_, fixture_, test.partitionInterval);
    }

    mxftest::Fixture fixture_;
    OP1aWriterSettings settings_;
    std::filesystem::path path_;
};

TEST_P(MxfRoundTrip, ReadsBackEveryFrameWithItsMetadata) {
    const RoundTripCase& test = GetParam();
    MXFFileReader reader;
    // Without a factory set, the reader opens the path on disk.
    ASSERT_EQ(reader.Open(path_.string()), MXFFileReader::MXF_RESULT_SUCCESS);
    EXPECT_TRUE(reader.IsComplete());
    EXPECT_FALSE(reader.IsGrowing());
    EXPECT_EQ(reader.GetDuration(), test.frames);
    EXPECT_EQ(reader.GetEditRate(), kRate);
    // 2 is the code for OP1a.
    EXPECT_EQ(OperationalPatternCode(reader.GetOPLabel()), 2);
    const Timecode timecode = reader.GetTimecode(0);
    EXPECT_EQ(timecode.hour, 10);
    EXPECT_EQ(timecode.min, 1);
    EXPECT_EQ(timecode.sec, 0);
    EXPECT_EQ(timecode.frame, 3);
    EXPECT_EQ(timecode.rounded_base, 25);

    // The picture is track 0 and the sounds follow in the order of the settings, which is why
    // sound t is read from track 1 + t below.
    ASSERT_EQ(reader.GetNumTrackReaders(), 1 + test.sounds.size());
    // The cast gives null when the track is not a picture, and the next check stops before it is
    // used.
    const auto* picture = dynamic_cast<MXFPictureTrackInfo*>(reader.GetTrackReader(0)->GetTrackInfo());
    ASSERT_NE(picture, nullptr);
    const EssenceType expected_type = test.video.type == AVCI200_1080I ? AVC_HIGH_422_INTRA : test.video.type;
    // Comparing names rather than enum values makes a failure readable.
    EXPECT_STREQ(EssenceTypeName(picture->essence_type), EssenceTypeName(expected_type));
    EXPECT_EQ(picture->stored_width, static_cast<uint32_t>(test.video.width));
    // 1 means separate fields, 0 a full frame.
    EXPECT_EQ(picture->frame_layout, test.video.interlaced ? 1 : 0);
    EXPECT_EQ(picture->component_depth, test.video.componentDepth);
    // Heights of interlaced pictures are stored per field: 1080 lines give 540 and the 608 lines
    // of D10 give 304.
    const uint32_t field_height = static_cast<uint32_t>(test.video.height / (test.video.interlaced ? 2 : 1));
    EXPECT_EQ(picture->display_height, field_height);
    // MPEG-2 stores whole macroblocks: 1080 interlaced lines are coded as two fields of 544.
    const bool mpeg2_1080i = test.video.codec == std::string("mpeg2video") && test.video.height == 1080;
    // A field of 540 lines needs 33.75 macroblock rows of 16, rounded up to 34, which is 544. D10
    // needs no rounding, as 304 is 19 * 16, and the AVC rows expect the plain field height.
    EXPECT_EQ(picture->stored_height, mpeg2_1080i ? 544u : field_height);
    EXPECT_EQ(picture->aspect_ratio, settings_.picture->aspectRatio);
    const auto* generic =
        dynamic_cast<GenericPictureEssenceDescriptor*>(reader.GetTrackReader(0)->GetFileDescriptor());
    ASSERT_NE(generic, nullptr);
    // Field dominance makes sense only with two fields, so a progressive file must leave it out.
    EXPECT_EQ(generic->haveFieldDominance(), test.video.interlaced);
    // Skipped when the descriptor is of another type.
    if (const auto* mpeg = dynamic_cast<const MPEGVideoDescriptor*>(generic)) {
        EXPECT_EQ(mpeg->bitRate.value_or(0), settings_.picture->bitRate);
        EXPECT_EQ(mpeg->profileAndLevel.value_or(0), settings_.picture->profileAndLevel);
        EXPECT_EQ(mpeg->maxGOP.value_or(0), settings_.picture->maxGOP);
        EXPECT_EQ(mpeg->bPictureCount.value_or(0), settings_.picture->bPictureCount);
        // 2 stands for interlaced and 1 for progressive.
        EXPECT_EQ(mpeg->codedContentType.value_or(0), test.video.interlaced ? 2 : 1);
    }
    for (size_t t = 0; t < test.sounds.size(); ++t) {
        const auto* sound = dynamic_cast<MXFSoundTrackInfo*>(reader.GetTrackReader(1 + t)->GetTrackInfo());
        ASSERT_NE(sound, nullptr);
        EXPECT_EQ(sound->channel_count, test.sounds[t].channelCount);
        EXPECT_EQ(sound->bits_per_sample, test.sounds[t].bitsPerSample);
        EXPECT_EQ(sound->sampling_rate, (Rational{48000, 1}));
        EXPECT_EQ(sound->essence_type, IsD10(test.video.type) ? D10_AES3_PCM : WAVE_PCM);
    }

    for (int i = 0; i < test.frames; ++i) {
        // One edit unit is read at a time and popped from every track in the same pass, so picture
        // and sound stay in step and the position equals the loop counter.
        ASSERT_EQ(reader.Read(1), 1u) << "frame " << i << ": " << reader.ReadErrorMessage();
        auto frame = reader.GetTrackReader(0)->GetFrameBuffer()->PopFrame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->position, i);
        EXPECT_EQ(std::vector<uint8_t>(frame->GetBytes(), frame->GetBytes() + frame->GetSize()),
                  fixture_.video[i].data)
            << "frame " << i;
        for (size_t t = 0; t < test.sounds.size(); ++t) {
            auto sound = reader.GetTrackReader(1 + t)->GetFrameBuffer()->PopFrame();
            ASSERT_NE(sound, nullptr);
            EXPECT_EQ(sound->num_samples, 1920u);
            std::vector<uint8_t> pcm(sound->GetSize());
            if (IsD10(test.video.type)) {
                // AES3 data is larger than the sound in it, so the size comes from the case: 1920
                // samples of 8 channels at 24 bits take 46080 bytes.
                pcm.resize(1920 * test.sounds[t].channelCount * test.sounds[t].bitsPerSample / 8);
                ConvertAES3ToPCM(sound->GetBytes(), sound->GetSize(), test.sounds[t].bitsPerSample,
                                 test.sounds[t].channelCount, pcm.data(), static_cast<uint32_t>(pcm.size()));
            } else {
                pcm.assign(sound->GetBytes(), sound->GetBytes() + sound->GetSize());
            }
            EXPECT_EQ(pcm, fixture_.sound[i][t]) << "sound " << t << " frame " << i;
        }
    }
    // Read gives 0 both at the end and after a failure; ReadError tells the two apart.
    EXPECT_EQ(reader.Read(1), 0u);
    EXPECT_FALSE(reader.ReadError());

    // Seeking back through the index.
    reader.Seek(1);
    // The reader stood at the end, so this read works only if the seek also leaves that state.
    ASSERT_EQ(reader.Read(1), 1u);
    auto again = reader.GetTrackReader(0)->GetFrameBuffer()->PopFrame();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetSize(), fixture_.video[1].data.size());
}

TEST_P(MxfRoundTrip, FfprobeSeesStreamsFramesAndTimecode) {
    const RoundTripCase& test = GetParam();
    std::string output;
    // Counting packets makes ffprobe read the whole file and not just its header. The output
    // format leaves out section marks, so each line is a plain key=value pair.
    ASSERT_EQ(mxftest::Run("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets:"
                           "format_tags=timecode,company_name,product_name -of default=nw=1 '" +
                               path_.string() + "'",
                           &output),
              0);
    std::istringstream lines(output);
    std::string line;
    int video = 0, audio = 0;
    std::vector<std::string> packets;
    while (std::getline(lines, line)) {
        if (line == "codec_type=video")
            ++video;
        if (line == "codec_type=audio")
            ++audio;
        // 16 is the length of "nb_read_packets=", so only the number is kept.
        if (line.rfind("nb_read_packets=", 0) == 0)
            packets.push_back(line.substr(16));
    }
    EXPECT_EQ(video, 1) << output;
    EXPECT_EQ(audio, static_cast<int>(test.sounds.size())) << output;
    // Sound is held to the same count as video: one packet per frame in each stream.
    for (const std::string& count : packets)
        EXPECT_EQ(count, std::to_string(test.frames)) << output;
    EXPECT_NE(output.find("TAG:timecode=10:01:00:03"), std::string::npos) << output;
    EXPECT_NE(output.find("TAG:company_name=Tarnwell-VRD"), std::string::npos) << output;

    std::string errors;
    // Decodes all streams and throws the result away. Messages are captured as well, because
    // ffmpeg can complain about damage and still exit with 0.
    EXPECT_EQ(
        mxftest::Run("ffmpeg -nostdin -v error -xerror -i '" + path_.string() + "' -map 0 -f null - 2>&1",
                     &errors),
        0);
    EXPECT_EQ(errors, "");
}

TEST_P(MxfRoundTrip, MediainfoNamesTheFormat) {
    const RoundTripCase& test = GetParam();
    std::string output;
    ASSERT_EQ(
        mxftest::Run("mediainfo --Inform='Video;%Format%|%Format_Commercial_IfAny%' '" + path_.string() + "'",
                     &output),
        0);
    // Cuts the trailing line break. If there is nothing else, the search gives npos, npos + 1
    // wraps to 0 and the string becomes empty.
    output.erase(output.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(output.substr(0, output.find('|')), test.video.mediainfoFormat) << output;
    // The bar separates the two names. With no commercial name the output is "AVC|" and this part
    // is empty, as those rows expect.
    EXPECT_EQ(output.substr(output.find('|') + 1), test.video.mediainfoCommercial) << output;
    std::string general;
    mxftest::Run("mediainfo --Inform='General;%Format_Profile%' '" + path_.string() + "'", &general);
    EXPECT_NE(general.find("OP-1a"), std::string::npos) << general;
}

TEST_P(MxfRoundTrip, GstreamerDiscoversTheStreams) {
    const RoundTripCase& test = GetParam();
    std::string output;
    if (test.video.type == DV50 || test.video.type == DV100_1080I) {
        // GStreamer's DV decoder here takes only 25 Mbit/s DV (it fails the same way on
        // ffmpeg's DV50 files), so the discoverer cannot be asked: its demuxer is, frame by frame.
        ASSERT_EQ(mxftest::Run("gst-launch-1.0 -v filesrc location='" + path_.string() +
                                   "' ! mxfdemux name=d d. ! video/x-dv ! fakesink silent=false 2>&1",
                               &output),
                  0)
            << output;
        size_t buffers = 0;
        // With silent=false the sink reports each buffer it receives, so counting these messages
        // counts frames. Each search starts one past the last hit, or it would find the same one
        // again.
        for (size_t at = output.find("last-message = chain"); at != std::string::npos;
             at = output.find("last-message = chain", at + 1)) {
            ++buffers;
        }
        EXPECT_EQ(buffers, static_cast<size_t>(test.frames)) << output;
        return;
    }
    ASSERT_EQ(mxftest::Run("gst-discoverer-1.0 '" + path_.string() + "' 2>&1", &output), 0) << output;
    EXPECT_NE(output.find("video"), std::string::npos) << output;
    // Several cases are written without sound, and for those there is no audio stream to look for.
    if (!test.sounds.empty()) {
        EXPECT_NE(output.find("audio"), std::string::npos) << output;
    }
}

// GoogleTest puts the case name into the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EssenceTypes, MxfRoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.video.name); });

}  // namespace
