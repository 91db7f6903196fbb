// Layout choices of the write core that other readers hold it to: sound elements whose sizes change from
// package to package (the 29.97 cadence), a header reserve too large for a 4-byte fill length, and the
// stored height of interlaced MPEG-2.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "MxfTestSupport.h"
#include "mxfl/Bytes.h"
#include "mxfl/FileFactory.h"
#include "mxfl/KLV.h"
#include "mxfl/Labels.h"
#include "mxfl/Reader.h"

namespace {

using namespace mxfl;

constexpr Rational kNtscRate{30000, 1001};
// Samples per edit unit at 30000/1001: five packages hold 8008 samples.
constexpr uint32_t kNtscCadence[] = {1602, 1601, 1602, 1601, 1602};

const mxftest::VideoProfile kSmallAvc{
    "AvcLongGop", AVC_HIGH, "libx264", "yuv420p", 320, 180, false, "profile=high:g=5:bf=0", 8, 2, "AVC", ""};

OP1aWriterSettings SmallAvcSettings(Rational rate, size_t sound_tracks) {
    OP1aWriterSettings settings;
    settings.editRate = rate;
    WriterPictureTrack picture;
    picture.type = kSmallAvc.type;
    picture.width = 320;
    picture.height = 180;
    picture.verticalSubsampling = 2;
    settings.picture = picture;
    settings.sounds.assign(sound_tracks, WriterSoundTrack{1, 24, 48000});
    settings.identification = {"Tarnwell-VRD", "Reelkit", "1.12.0", {1, 12, 0, 0, 0}, {}, "Linux"};
    return settings;
}

// What GStreamer's demuxer delivers on each of its pads, in pad order unknown; empty when the pipeline fails.
std::multiset<std::vector<uint8_t>> GstreamerStreams(const std::filesystem::path& path, size_t pads,
                                                     std::string* output) {
    std::string pipeline = "gst-launch-1.0 filesrc location='" + path.string() + "' ! mxfdemux name=d";
    for (size_t p = 0; p < pads; ++p)
        pipeline += " d. ! queue ! filesink location='" + path.string() + ".pad" + std::to_string(p) + "'";
    if (mxftest::Run(pipeline + " 2>&1", output) != 0)
        return {};
    std::multiset<std::vector<uint8_t>> streams;
    for (size_t p = 0; p < pads; ++p) {
        std::ifstream in(path.string() + ".pad" + std::to_string(p), std::ios::binary);
        streams.emplace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return streams;
}

class MxfNtscSoundCadence : public ::testing::TestWithParam<size_t> {};

TEST_P(MxfNtscSoundCadence, EveryReaderFindsEachPackagesSoundElements) {
    const size_t tracks = GetParam();
    constexpr int kFrames = 10;
    mxftest::Fixture fixture;
    fixture.video = mxftest::EncodeVideo(kSmallAvc, kFrames, kNtscRate);
    ASSERT_EQ(fixture.video.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        std::vector<std::vector<uint8_t>> sound;
        for (size_t t = 0; t < tracks; ++t)
            sound.push_back(mxftest::MakePcm(kNtscCadence[i % 5], 1, 24, i * 16 + static_cast<int>(t)));
        fixture.sound.push_back(std::move(sound));
    }
    const auto path = mxftest::TempDir() / ("ntsc_cadence_" + std::to_string(tracks) + ".mxf");
    {
        DefaultMXFFileFactory factory;
        auto file = factory.OpenNew(path.string());
        mxftest::WriteFile(*file, SmallAvcSettings(kNtscRate, tracks), fixture, 5);
    }

    std::multiset<std::vector<uint8_t>> expected;
    std::vector<std::vector<uint8_t>> written(1 + tracks);
    for (int i = 0; i < kFrames; ++i) {
        written[0].insert(written[0].end(), fixture.video[i].data.begin(), fixture.video[i].data.end());
        for (size_t t = 0; t < tracks; ++t)
            written[1 + t].insert(written[1 + t].end(), fixture.sound[i][t].begin(),
                                  fixture.sound[i][t].end());
    }
    expected.insert(written.begin(), written.end());
    std::string output;
    const auto streams = GstreamerStreams(path, 1 + tracks, &output);
    EXPECT_EQ(output.find("doesn't match"), std::string::npos) << output;
    EXPECT_TRUE(streams == expected) << output;

    MXFFileReader reader;
    ASSERT_EQ(reader.Open(path.string()), MXFFileReader::MXF_RESULT_SUCCESS);
    ASSERT_EQ(reader.GetNumTrackReaders(), 1 + tracks);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(reader.Read(1), 1u) << "frame " << i << ": " << reader.ReadErrorMessage();
        auto picture = reader.GetTrackReader(0)->GetFrameBuffer()->PopFrame();
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(picture->GetBytes(), picture->GetBytes() + picture->GetSize()),
                  fixture.video[i].data);
        for (size_t t = 0; t < tracks; ++t) {
            auto sound = reader.GetTrackReader(1 + t)->GetFrameBuffer()->PopFrame();
            ASSERT_NE(sound, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(sound->GetBytes(), sound->GetBytes() + sound->GetSize()),
                      fixture.sound[i][t])
                << "track " << t << " frame " << i;
        }
    }

    std::string packets;
    ASSERT_EQ(mxftest::Run("ffmpeg -nostdin -v error -xerror -i '" + path.string() +
                               "' -map 0 -f null - 2>&1 && ffprobe -v error -count_packets -show_entries "
                               "stream=nb_read_packets -of csv=p=0 '" +
                               path.string() + "'",
                           &packets),
              0)
        << packets;
    EXPECT_EQ(
        packets, std::string("10\n") + [&] {
            std::string rest;
            for (size_t t = 0; t < tracks; ++t)
                rest += "10\n";
            return rest;
        }());
}

INSTANTIATE_TEST_SUITE_P(SoundTracks, MxfNtscSoundCadence, ::testing::Values(2u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "Tracks"; });

// The final header keeps the partition's byte count however large the reserve is; a fill of 16 MiB or more
// needs a 9-byte length.
TEST(MxfHeaderReserve, LargeReserveLeavesAWellFormedClosedHeader) {
    for (const uint32_t reserve : {16u * 1024 * 1024 - 40, 17u * 1024 * 1024}) {
        SCOPED_TRACE(reserve);
        mxftest::Fixture fixture;
        fixture.video = mxftest::EncodeVideo(kSmallAvc, 2, {25, 1});
        fixture.sound.assign(2, {mxftest::MakePcm(1920, 1, 24, 1)});
        OP1aWriterSettings settings = SmallAvcSettings({25, 1}, 1);
        settings.headerReserve = reserve;
        const auto path = mxftest::TempDir() / "large_reserve.mxf";
        {
            DefaultMXFFileFactory factory;
            auto file = factory.OpenNew(path.string());
            mxftest::WriteFile(*file, settings, fixture, 0);
        }
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());

        // Walk the header partition's KLVs: they must end exactly where the body partition begins.
        uint64_t pack_length = 0;
        const int pack_ber = DecodeBER(bytes.data() + 16, bytes.size() - 16, &pack_length);
        ASSERT_GT(pack_ber, 0);
        const size_t header_start = 16 + pack_ber + pack_length;
        const uint64_t header_byte_count = GetU64(bytes.data() + 16 + pack_ber + 32);
        size_t at = header_start;
        while (at < header_start + header_byte_count) {
            uint64_t length = 0;
            const int ber = DecodeBER(bytes.data() + at + 16, bytes.size() - at - 16, &length);
            ASSERT_GT(ber, 0);
            at += 16 + ber + length;
        }
        EXPECT_EQ(at, header_start + header_byte_count);
        UL next;
        std::copy(bytes.begin() + at, bytes.begin() + at + 16, next.b.begin());
        EXPECT_TRUE(next.PrefixMatches(keys::kPartitionPackPrefix, 13));

        MXFFileReader reader;
        ASSERT_EQ(reader.Open(path.string()), MXFFileReader::MXF_RESULT_SUCCESS);
        EXPECT_TRUE(reader.IsComplete());
        EXPECT_EQ(reader.GetDuration(), 2);
        std::string output;
        EXPECT_EQ(
            mxftest::Run("ffmpeg -nostdin -v error -xerror -i '" + path.string() + "' -map 0 -f null - 2>&1",
                         &output),
            0)
            << output;
    }
}

}  // namespace
