// Files written by the ffmpeg command line: every frame we read equals the packet ffmpeg reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "MxfTestSupport.h"
#include "mxfl/Bytes.h"
#include "mxfl/FileFactory.h"
#include "mxfl/Labels.h"
#include "mxfl/Reader.h"

namespace {

using namespace mxfl;

struct FfmpegCase {
    const char* name;
    const char* arguments;  // inputs and encoders for `ffmpeg ... -f <format> out.mxf`
    const char* format;
    EssenceType videoType;
};

const FfmpegCase kFfmpegCases[] = {
    {"AvcIntra100",
     "-f lavfi -i testsrc=size=1920x1080:rate=25 -f lavfi -i sine=r=48000 -t 0.12 -c:v libx264 "
     "-avcintra-class 100 -pix_fmt yuv422p10le -flags +ildct -c:a pcm_s24le",
     "mxf", AVCI100_1080I},
    {"Mpeg2LongGop",
     "-f lavfi -i testsrc=size=1920x1080:rate=25 -f lavfi -i sine=r=48000 -t 0.6 -c:v mpeg2video "
     "-pix_fmt yuv422p -b:v 50M -g 12 -bf 2 -flags +ildct+ilme -top 1 -c:a pcm_s16le",
     "mxf", MPEG2LG_422P_HL_1080I},
    {"D10",
     "-f lavfi -i testsrc=size=720x608:rate=25 -f lavfi -i sine=r=48000 -t 0.2 -c:v mpeg2video "
     "-pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 2000000 -g 1 -flags +ildct+low_delay "
     "-intra_vlc 1 -non_linear_quant 1 -qmax 28 -ps 1 -rc_init_occupancy 2000000 -rc_max_vbv_use 1 "
     "-rc_min_vbv_use 1 -dc 10 -c:a pcm_s16le",
     "mxf_d10", D10_50},
    {"DV",
     "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=r=48000 -t 0.2 -c:v dvvideo "
     "-pix_fmt yuv420p -c:a pcm_s16le",
     "mxf", IEC_DV25},
};

class MxfFfmpegFiles : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(MxfFfmpegFiles, EveryFrameEqualsFfmpegsPacket) {
    const FfmpegCase& test = GetParam();
    const std::string path = (mxftest::TempDir() / (std::string("ffmpeg_") + test.name + ".mxf")).string();
    ASSERT_EQ(mxftest::Run("ffmpeg -nostdin -v error -y " + std::string(test.arguments) + " -f " +
                           test.format + " '" + path + "'"),
              0);
    // ffmpeg's own packets, per stream in order: "stream, dts, pts, duration, size, md5".
    std::string framemd5;
    ASSERT_EQ(
        mxftest::Run("ffmpeg -nostdin -v error -i '" + path + "' -map 0 -c copy -f framemd5 -", &framemd5),
        0);
    std::map<int, std::vector<std::string>> expected;
    std::istringstream lines(framemd5);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ','))
            fields.push_back(field.substr(field.find_first_not_of(' ')));
        ASSERT_GE(fields.size(), 6u) << line;
        expected[std::stoi(fields[0])].push_back(fields[5]);
    }

    MXFFileReader reader;
    ASSERT_EQ(reader.Open(path), MXFFileReader::MXF_RESULT_SUCCESS);
    EXPECT_TRUE(reader.IsComplete());
    ASSERT_GE(reader.GetNumTrackReaders(), 2u);
    EXPECT_EQ(reader.GetTrackReader(0)->GetTrackInfo()->essence_type, test.videoType);
    std::map<int, std::vector<std::string>> ours;
    while (reader.Read(1) == 1) {
        for (size_t i = 0; i < reader.GetNumTrackReaders(); ++i) {
            while (auto frame = reader.GetTrackReader(i)->GetFrameBuffer()->PopFrame()) {
                ours[static_cast<int>(i)].push_back(mxftest::Md5Hex(frame->GetBytes(), frame->GetSize()));
            }
        }
    }
    EXPECT_FALSE(reader.ReadError()) << reader.ReadErrorMessage();
    ASSERT_FALSE(expected[0].empty());
    EXPECT_EQ(ours[0], expected[0]);
    // ffmpeg hands D10's AES3 sound over converted to PCM; compare the other sound byte for byte.
    if (test.videoType != D10_50) {
        EXPECT_EQ(ours[1], expected[1]);
    }
    EXPECT_EQ(reader.GetDuration(), static_cast<int64_t>(expected[0].size()));
}

INSTANTIATE_TEST_SUITE_P(Formats, MxfFfmpegFiles, ::testing::ValuesIn(kFfmpegCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using namespace mxfl;

// ffmpeg writes a physical source package for a reel name, with the material package's and the file
// package's time code components before it. With those two made unusable (rounded base 0), the start time
// code comes from the physical source package.
TEST(MxfFfmpegTimecode, FallsBackToThePhysicalSourcePackage) {
    const std::string path = (mxftest::TempDir() / "ffmpeg_reel.mxf").string();
    ASSERT_EQ(
        mxftest::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -t 0.12 -c:v "
                     "dvvideo -pix_fmt yuv420p -timecode 01:02:03:04 -metadata reel_name=TAPE1 -f mxf '" +
                     path + "'"),
        0);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const UL component_key = SetKey(SetKind::TimecodeComponent);
    std::vector<size_t> components;  // value offsets of the header's time code components, in file order
    for (size_t at = 0; at + 17 < bytes.size() && components.size() < 3; ++at) {
        if (std::equal(component_key.b.begin(), component_key.b.end(), bytes.begin() + at) &&
            bytes[at + 16] < 0x80)
            components.push_back(at + 17);
    }
    ASSERT_EQ(components.size(), 3u);
    auto patch = [&](size_t value, uint16_t tag, uint64_t number) -> bool {
        const size_t size = bytes[value - 1];
        for (size_t item = value; item + 4 <= value + size;) {
            const uint16_t length = GetU16(&bytes[item + 2]);
            if (GetU16(&bytes[item]) == tag) {
                for (uint16_t i = 0; i < length; ++i)
                    bytes[item + 4 + i] = static_cast<uint8_t>(number >> (8 * (length - 1 - i)));
                return true;
            }
            item += 4 + length;
        }
        return false;
    };
    constexpr uint16_t kStartTimecodeTag = 0x1501;
    constexpr uint16_t kRoundedBaseTag = 0x1502;
    ASSERT_TRUE(patch(components[0], kRoundedBaseTag, 0));
    ASSERT_TRUE(patch(components[1], kRoundedBaseTag, 0));
    ASSERT_TRUE(patch(components[2], kStartTimecodeTag, 2 * 3600 * 25));
    MemoryMXFFileFactory factory;
    factory.Put("reel.mxf", std::make_shared<MemoryBytes>(bytes));
    MXFFileReader reader;
    reader.SetFileFactory(&factory);
    ASSERT_EQ(reader.Open("reel.mxf"), MXFFileReader::MXF_RESULT_SUCCESS);
    const Timecode timecode = reader.GetTimecode(0);
    EXPECT_EQ(timecode.hour, 2);
    EXPECT_EQ(timecode.min, 0);
    EXPECT_EQ(timecode.frame, 0);
    EXPECT_EQ(timecode.rounded_base, 25);
}

}  // namespace
