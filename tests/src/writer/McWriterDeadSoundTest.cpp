// A recording whose sound input dies: the pictures reach the file while it is written, and the finished
// file plays every picture, in ffmpeg and in our reader on both demuxers, with its sound up to where the
// input died and silence after.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../reader/ReaderTestSupport.h"
#include "RecorderLikeWriter.h"
#include "TestFolder.h"
#include "TestPicture.h"

namespace {

using writertest::RunCommand;

constexpr int kFrames = 100;
constexpr int kSoundFrames = 20;  // the sound input dies after these
constexpr int kSamplesPerFrame = writertest::CountedSoundRecording::kSamplesPerFrame;
constexpr int kWidth = 160, kHeight = 90;
constexpr auto SentSample = &writertest::CountedSoundRecording::Sample;

// What the file should hold at a sample.
int16_t ExpectedSample(int64_t index) {
    return index < int64_t{kSoundFrames} * kSamplesPerFrame ? SentSample(index) : 0;
}

int VideoPackets(const std::string& path) {
    std::string output;
    RunCommand(
        "ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets -of "
        "csv=p=0 '" +
            path + "'",
        &output);
    return output.empty() ? -1 : std::stoi(output);
}

class McWriterDeadSound : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = folder_ / "dead_sound.mxf";
        writertest::LoadedWriter loaded;
        ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
        writertest::CountedSoundRecording recording(*loaded.Writer());
        ASSERT_EQ(recording.Begin(path_), "");
        for (int f = 0; f < kFrames; ++f) {
            if (f < kSoundFrames) {
                ASSERT_EQ(recording.WriteSoundOf(f), "") << "frame " << f;
            }
            ASSERT_EQ(recording.WritePicture(f), "") << "frame " << f;
        }
        // A copy taken before the writer completes: what a killed recorder would leave.
        std::filesystem::copy_file(path_, folder_ / "before_completion.mxf");
        picturesBeforeCompletion_ = VideoPackets(folder_ / "before_completion.mxf");
        ASSERT_EQ(recording.Complete(), "");
    }

    TestFolder folder_;
    std::string path_;
    int picturesBeforeCompletion_ = -1;
};

TEST_F(McWriterDeadSound, PicturesReachTheFileAndPlayWithSilenceWhereSoundWasMissing) {
    // Pictures wait a second for their sound, and the file is flushed at the body partitions.
    EXPECT_GE(picturesBeforeCompletion_, kFrames / 2);

    std::string gray;
    ASSERT_EQ(
        RunCommand("ffmpeg -nostdin -v error -i '" + path_ + "' -map 0:v -f rawvideo -pix_fmt gray -", &gray),
        0);
    const size_t picture_bytes = static_cast<size_t>(kWidth) * kHeight;
    ASSERT_EQ(gray.size(), picture_bytes * kFrames);
    for (int f = 0; f < kFrames; ++f)
        EXPECT_EQ(writertest::ReadFrameNumber(
                      reinterpret_cast<const uint8_t*>(gray.data()) + picture_bytes * f, kWidth, kHeight),
                  f)
            << "ffmpeg picture " << f;
    int channels = 0;
    const std::vector<int32_t> decoded = writertest::DecodeSound(path_, &channels);
    ASSERT_EQ(channels, 1);
    ASSERT_EQ(decoded.size(), size_t{kFrames} * kSamplesPerFrame);
    int wrong = 0;
    for (size_t s = 0; s < decoded.size(); ++s)
        if (decoded[s] != ExpectedSample(static_cast<int64_t>(s)) * 65536 && wrong++ < 5)
            ADD_FAILURE() << "ffmpeg sample " << s << ": " << decoded[s] / 65536 << " instead of "
                          << ExpectedSample(static_cast<int64_t>(s));
    EXPECT_EQ(wrong, 0);

    readertest::Library library;
    ASSERT_TRUE(library.IsLoaded()) << library.LastError();
    for (const int32_t kind : {0, 1}) {
        SCOPED_TRACE(kind == 0 ? "codec SDK demuxer" : "MXF reader demuxer");
        IKRMovieReader* reader = library.CreateReader();
        ASSERT_NE(reader, nullptr);
        readertest::Releaser<IKRMovieReader> release{reader};
        kr::Error err;
        ASSERT_TRUE(reader->Init(kr::MakeView(path_), readertest::OpenParams(kind), err))
            << kr::ToString(err.GetFullText());
        const MovieInfo info = reader->GetInfo(err);
        ASSERT_EQ(info.durationFrames, kFrames);
        PrepareParams params{};
        params.audioSampleRate = 48000;
        params.audioSampleFormat = kSampleFormatS16;
        params.audioEntryCount = 1;
        params.audioEntries[0] = {1, 0, 0};
        params.fieldOrder = info.video.fieldOrder;
        readertest::PreferOnlyUyvy(params);
        ASSERT_TRUE(reader->Prepare(params, err)) << kr::ToString(err.GetFullText());
        std::vector<uint8_t> luma(picture_bytes);
        for (int f = 0; f < kFrames; ++f) {
            const VideoFrame video = reader->GetFrameAndNext(err);
            ASSERT_EQ(video.status, kFrameDelivered) << "frame " << f;
            for (size_t i = 0; i < picture_bytes; ++i)
                luma[i] = video.planes[0][(i / kWidth) * video.strides[0] + (i % kWidth) * 2 + 1];
            EXPECT_EQ(writertest::ReadFrameNumber(luma.data(), kWidth, kHeight), f) << "frame " << f;
            const AudioFrame audio = reader->GetAudioFrameAndNext(0, err);
            ASSERT_EQ(audio.status, kFrameDelivered) << "frame " << f;
            ASSERT_EQ(audio.samples, kSamplesPerFrame) << "frame " << f;
            const auto* samples = reinterpret_cast<const int16_t*>(audio.planes[0]);
            for (int s = 0; s < kSamplesPerFrame; ++s) {
                const int64_t index = int64_t{f} * kSamplesPerFrame + s;
                if (samples[s] != ExpectedSample(index) && wrong++ < 5)
                    ADD_FAILURE() << "frame " << f << " sample " << s << ": " << samples[s] << " instead of "
                                  << ExpectedSample(index);
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
