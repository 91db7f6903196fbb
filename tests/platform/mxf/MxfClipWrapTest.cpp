// Clip-wrapped essence: files the ffmpeg command line writes that way, and clip-wrapped files of our own
// write core (AVC-Intra pictures; sound indexed per sample and read per edit unit of the file).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "MxfTestSupport.h"
#include "mxfl/Exceptions.h"
#include "mxfl/FileFactory.h"
#include "mxfl/Labels.h"
#include "mxfl/Reader.h"

namespace {

using namespace mxfl;

// Reads every edit unit; answers the bytes of each track's frames joined, and fills the frame sizes of
// track 0.
std::vector<std::vector<uint8_t>> ReadAll(MXFFileReader& reader, std::vector<uint32_t>* sizes = nullptr) {
    std::vector<std::vector<uint8_t>> tracks(reader.GetNumTrackReaders());
    while (reader.Read(1) == 1) {
        for (size_t i = 0; i < tracks.size(); ++i) {
            while (auto frame = reader.GetTrackReader(i)->GetFrameBuffer()->PopFrame()) {
                tracks[i].insert(tracks[i].end(), frame->GetBytes(), frame->GetBytes() + frame->GetSize());
                if (sizes && i == 0)
                    sizes->push_back(frame->GetSize());
            }
        }
    }
    return tracks;
}

// The MD5 of one stream's packets as ffmpeg reads them.
std::string FfmpegStreamMd5(const std::string& path, const char* stream) {
    std::string output;
    mxftest::Run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:" + stream + " -c copy -f md5 -",
                 &output);
    const size_t at = output.find("MD5=");
    return at == std::string::npos ? output : output.substr(at + 4, 32);
}

struct OpAtomCase {
    const char* name;
    const char* arguments;
    const char* stream;
    int32_t dataDef;
    EssenceType type;
    int64_t duration;
};

// ffmpeg's OP-Atom files are clip-wrapped (one essence KLV) while their labels say frame-wrapped.
const OpAtomCase kOpAtomCases[] = {
    {"AvcIntra100",
     "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 0.2 -c:v libx264 -avcintra-class 100 -pix_fmt "
     "yuv422p10le "
     "-flags +ildct",
     "v", 1, AVCI100_1080I, 5},
    {"Pcm24", "-f lavfi -i sine=r=48000 -t 0.2 -c:a pcm_s24le", "a", 2, WAVE_PCM, 9600},
};

class MxfOpAtomFiles : public ::testing::TestWithParam<OpAtomCase> {};

TEST_P(MxfOpAtomFiles, ReadTheClipAsFfmpegDoes) {
    const OpAtomCase& test = GetParam();
    const std::string path = (mxftest::TempDir() / (std::string("opatom_") + test.name + ".mxf")).string();
    ASSERT_EQ(mxftest::Run("ffmpeg -nostdin -v error -y " + std::string(test.arguments) + " -f mxf_opatom '" +
                           path + "'"),
              0);
    MXFFileReader reader;
    ASSERT_EQ(reader.Open(path), MXFFileReader::MXF_RESULT_SUCCESS);
    EXPECT_TRUE(reader.IsComplete());
    EXPECT_EQ(OperationalPatternCode(reader.GetOPLabel()), 1);
    EXPECT_EQ(reader.GetWrappingType(), WrappingType::Clip);
    ASSERT_EQ(reader.GetNumTrackReaders(), 1u);
    const MXFTrackInfo* info = reader.GetTrackReader(0)->GetTrackInfo();
    EXPECT_EQ(info->data_def, test.dataDef);
    EXPECT_EQ(info->essence_type, test.type);
    EXPECT_EQ(reader.GetDuration(), test.duration);
    const auto tracks = ReadAll(reader);
    EXPECT_FALSE(reader.ReadError()) << reader.ReadErrorMessage();
    EXPECT_EQ(reader.GetPosition(), test.duration);
    EXPECT_EQ(mxftest::Md5Hex(tracks[0].data(), tracks[0].size()), FfmpegStreamMd5(path, test.stream));
}

INSTANTIATE_TEST_SUITE_P(Essence, MxfOpAtomFiles, ::testing::ValuesIn(kOpAtomCases),
                         [](const auto& info) { return std::string(info.param.name); });

class MxfClipWrappedWriter : public ::testing::Test {
protected:
    std::string Write(const char* name, const OP1aWriterSettings& settings, const mxftest::Fixture& fixture) {
        const std::string path = (mxftest::TempDir() / name).string();
        DefaultMXFFileFactory factory;
        auto file = factory.OpenNew(path);
        mxftest::WriteFile(*file, settings, fixture, 0);
        return path;
    }
};

// mediainfo names AVC-Intra only in clip-wrapped essence, and only from five pictures on.
TEST_F(MxfClipWrappedWriter, AvcIntraReadsBackAndOtherToolsNameIt) {
    const mxftest::VideoProfile profile{"ClipAvcIntra100",
                                        AVCI100_1080I,
                                        "libx264",
                                        "yuv422p10le",
                                        1920,
                                        1080,
                                        true,
                                        "avcintra-class=100",
                                        10,
                                        1,
                                        "AVC",
                                        "AVC-Intra 100"};
    mxftest::Fixture fixture;
    fixture.video = mxftest::EncodeVideo(profile, 5, {25, 1});
    ASSERT_EQ(fixture.video.size(), 5u);
    OP1aWriterSettings settings;
    settings.startTimecode = 25 * 3600;
    settings.wrapping = WrappingType::Clip;
    WriterPictureTrack picture;
    picture.type = AVCI100_1080I;
    picture.width = 1920;
    picture.height = 1080;
    picture.interlaced = true;
    picture.componentDepth = 10;
    settings.picture = picture;
    const std::string path = Write("ClipAvcIntra100.mxf", settings, fixture);

    MXFFileReader reader;
    ASSERT_EQ(reader.Open(path), MXFFileReader::MXF_RESULT_SUCCESS);
    EXPECT_TRUE(reader.IsComplete());
    EXPECT_EQ(reader.GetWrappingType(), WrappingType::Clip);
    EXPECT_EQ(reader.GetDuration(), 5);
    EXPECT_EQ(reader.GetTimecode(0).hour, 1);
    EXPECT_EQ(reader.GetTrackReader(0)->GetTrackInfo()->essence_type, AVCI100_1080I);
    EXPECT_EQ(reader.GetTrackReader(0)->GetTrackInfo()->essence_container_label,
              ClipWrappedContainer(FindWriteMapping(AVCI100_1080I, {25, 1})->container));
    for (size_t i = 0; i < fixture.video.size(); ++i) {
        ASSERT_EQ(reader.Read(1), 1u) << reader.ReadErrorMessage();
        auto frame = reader.GetTrackReader(0)->GetFrameBuffer()->PopFrame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(frame->GetBytes(), frame->GetBytes() + frame->GetSize()),
                  fixture.video[i].data)
            << "frame " << i;
    }
    EXPECT_EQ(reader.Read(1), 0u);
    reader.Seek(2);
    ASSERT_EQ(reader.Read(1), 1u);
    EXPECT_EQ(reader.GetTrackReader(0)->GetFrameBuffer()->PopFrame()->GetSize(),
              fixture.video[2].data.size());

    std::string output;
    ASSERT_EQ(mxftest::Run("mediainfo --Inform='Video;%Format%|%Format_Commercial_IfAny%|%Format_Settings_"
                           "Wrapping%' '" +
                               path + "'",
                           &output),
              0);
    output.erase(output.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(output, "AVC|AVC-Intra 100|Clip");
    ASSERT_EQ(
        mxftest::Run(
            "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + path + "'",
            &output),
        0);
    EXPECT_EQ(output, "5\n");
    std::string errors;
    EXPECT_EQ(mxftest::Run("ffmpeg -nostdin -v error -xerror -i '" + path + "' -f null - 2>&1", &errors), 0);
    EXPECT_EQ(errors, "");
}

struct ClipSoundCase {
    const char* name;
    Rational rate;
    std::vector<uint32_t> written;   // samples per edit unit as written
    std::vector<uint32_t> expected;  // samples per edit unit as read
};

const ClipSoundCase kClipSoundCases[] = {
    {"Rate25", {25, 1}, {1920, 1920, 1920, 1920}, {1920, 1920, 1920, 1920}},
    // The samples of an edit unit start at the whole sample before the edit unit's start time.
    {"Rate2997", {30000, 1001}, {1602, 1601, 1602, 1601, 1602}, {1601, 1602, 1601, 1602, 1602}},
};

class MxfClipWrappedSound : public MxfClipWrappedWriter,
                            public ::testing::WithParamInterface<ClipSoundCase> {};

TEST_P(MxfClipWrappedSound, IsReadPerEditUnitOfTheFile) {
    const ClipSoundCase& test = GetParam();
    mxftest::Fixture fixture;
    std::vector<uint8_t> all;
    for (size_t i = 0; i < test.written.size(); ++i) {
        std::vector<uint8_t> pcm = mxftest::MakePcm(test.written[i], 2, 24, static_cast<int>(i));
        all.insert(all.end(), pcm.begin(), pcm.end());
        fixture.sound.push_back({pcm});
    }
    OP1aWriterSettings settings;
    settings.editRate = test.rate;
    settings.wrapping = WrappingType::Clip;
    settings.sounds = {{2, 24, 48000}};
    const std::string path =
        Write((std::string("ClipSound") + test.name + ".mxf").c_str(), settings, fixture);

    MXFFileReader reader;
    ASSERT_EQ(reader.Open(path), MXFFileReader::MXF_RESULT_SUCCESS);
    EXPECT_TRUE(reader.IsComplete());
    EXPECT_EQ(reader.GetWrappingType(), WrappingType::Clip);
    EXPECT_EQ(reader.GetEditRate(), test.rate);
    EXPECT_EQ(reader.GetDuration(), static_cast<int64_t>(test.expected.size()));
    const auto* sound = dynamic_cast<MXFSoundTrackInfo*>(reader.GetTrackReader(0)->GetTrackInfo());
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->sampling_rate, (Rational{48000, 1}));
    EXPECT_EQ(sound->channel_count, 2u);
    std::vector<uint32_t> sizes;
    const auto tracks = ReadAll(reader, &sizes);
    EXPECT_FALSE(reader.ReadError()) << reader.ReadErrorMessage();
    EXPECT_EQ(tracks[0], all);
    std::vector<uint32_t> samples;
    for (uint32_t size : sizes)
        samples.push_back(size / 6);
    EXPECT_EQ(samples, test.expected);
    EXPECT_EQ(FfmpegStreamMd5(path, "a"), mxftest::Md5Hex(all.data(), all.size()));
}

INSTANTIATE_TEST_SUITE_P(Rates, MxfClipWrappedSound, ::testing::ValuesIn(kClipSoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without an index, clip-wrapped sound is read by the size of one sample of its descriptor.
TEST(MxfClipWrappedSoundWithoutIndex, IsReadByItsDescriptor) {
    auto bytes = std::make_shared<MemoryBytes>();
    File output(std::make_unique<MemoryMXFFile>(bytes));
    OP1aWriterSettings settings;
    settings.wrapping = WrappingType::Clip;
    settings.sounds = {{2, 16, 48000}};
    mxftest::Fixture fixture;
    std::vector<uint8_t> all;
    for (int i = 0; i < 3; ++i) {
        fixture.sound.push_back({mxftest::MakePcm(1920, 2, 16, i)});
        all.insert(all.end(), fixture.sound.back()[0].begin(), fixture.sound.back()[0].end());
    }
    mxftest::WriteFile(output, settings, fixture, 0);
    std::vector<uint8_t> file = bytes->Copy();
    const auto index = std::search(file.begin(), file.end(), keys::kIndexTableSegment.b.begin(),
                                   keys::kIndexTableSegment.b.end());
    ASSERT_NE(index, file.end());
    std::copy(keys::kFill.b.begin(), keys::kFill.b.end(), index);  // the segment becomes fill

    MemoryMXFFileFactory factory;
    factory.Put("noindex.mxf", std::make_shared<MemoryBytes>(file));
    MXFFileReader reader;
    reader.SetFileFactory(&factory);
    ASSERT_EQ(reader.Open("noindex.mxf"), MXFFileReader::MXF_RESULT_SUCCESS);
    EXPECT_EQ(reader.GetDuration(), 3);
    std::vector<uint32_t> sizes;
    EXPECT_EQ(ReadAll(reader, &sizes)[0], all);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{7680, 7680, 7680}));
}

TEST(MxfClipWrappedWriterSettings, RefuseWhatCannotBeClipWrapped) {
    auto bytes = std::make_shared<MemoryBytes>();
    File file(std::make_unique<MemoryMXFFile>(bytes));
    OP1aWriterSettings two_tracks;
    two_tracks.wrapping = WrappingType::Clip;
    two_tracks.sounds = {{2, 24, 48000}, {2, 24, 48000}};
    EXPECT_THROW(OP1aWriter writer(file, two_tracks), BMXException);
    OP1aWriterSettings d10;
    d10.wrapping = WrappingType::Clip;
    d10.picture = WriterPictureTrack{};
    d10.picture->type = D10_50;
    EXPECT_THROW(OP1aWriter writer(file, d10), BMXException);
}

}  // namespace
