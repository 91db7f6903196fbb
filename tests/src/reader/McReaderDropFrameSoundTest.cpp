// Sound of 29.97 drop-frame files with mono tracks, as the service takes it frame by frame: every frame's
// samples are the same whether the reader plays on from the start, is positioned on the frame or opens
// with a mark-in there, and they are ffmpeg's decode split by the 1602/1601 cadence of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <tuple>
#include <vector>

#include "ReaderTestSupport.h"
#include "TestFolder.h"

namespace {

using readertest::kUyvy;
using readertest::Quote;

constexpr int32_t kFloat = 4;
constexpr int kFrames = 64;
constexpr Rational kNtsc{30000, 1001};

int64_t FrameTime(int64_t frame) {
    return (frame * 10'000'000LL * kNtsc.den + kNtsc.num / 2) / kNtsc.num;
}

// The first sample of a frame in the file: 1602, 1601, 1602, 1601, 1602 samples a frame from frame 0.
int64_t CadenceStart(int64_t frame) {
    return (frame * 48000LL * kNtsc.den + kNtsc.num / 2) / kNtsc.num;
}

// One stereo reader stream per pair of mono tracks.
class McReaderDropFrameSound : public ::testing::TestWithParam<std::tuple<int, int32_t>> {
protected:
    static int Tracks() { return std::get<0>(GetParam()); }
    static int32_t DemuxerKind() { return std::get<1>(GetParam()); }

    void SetUp() override {
        ASSERT_TRUE(library.IsLoaded()) << library.LastError();
        path = folder / "xdcam.mxf";
        const double seconds = kFrames * 1001.0 / 30000.0;
        std::ostringstream command;
        command << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x96:rate=30000/1001";
        for (int i = 0; i < Tracks(); ++i) {
            command << " -f lavfi -i sine=f=" << 210 + 97 * i << ":r=48000:duration=" << seconds + 1;
        }
        command << " -map 0:v";
        for (int i = 0; i < Tracks(); ++i) {
            command << " -map " << i + 1 << ":a";
        }
        command << " -frames:v " << kFrames
                << " -c:v mpeg2video -pix_fmt yuv422p -b:v 8M -g 15 -bf 2 -flags +ildct+ilme -top 1"
                   " -c:a pcm_s24le -ac 1 -shortest -timecode 00:00:00\\;00 -f mxf "
                << Quote(path);
        ASSERT_EQ(readertest::Run(command.str()), 0) << command.str();
        for (int i = 0; i < Tracks(); ++i) {
            std::string samples;
            ASSERT_EQ(readertest::Run("ffmpeg -nostdin -v error -i " + Quote(path) +
                                          " -map 0:a:" + std::to_string(i) + " -f f32le -acodec pcm_f32le -",
                                      &samples),
                      0);
            tracks.push_back(std::move(samples));
        }
    }

    // ffmpeg's samples of frame `frame` for reader stream `stream`, its two tracks interleaved.
    std::vector<float> Expected(int stream, int64_t frame) const {
        const int64_t first = CadenceStart(frame);
        const int64_t count = CadenceStart(frame + 1) - first;
        std::vector<float> out(static_cast<size_t>(count) * 2);
        for (int64_t s = 0; s < count; ++s) {
            for (int c = 0; c < 2; ++c) {
                const std::string& track = tracks[static_cast<size_t>(stream * 2 + c)];
                const size_t at = static_cast<size_t>(first + s) * sizeof(float);
                if (at + sizeof(float) <= track.size()) {
                    std::memcpy(&out[static_cast<size_t>(s) * 2 + c], track.data() + at, sizeof(float));
                }
            }
        }
        return out;
    }

    IKRMovieReader* Open(int64_t markIn) {
        IKRMovieReader* reader = library.CreateReader();
        EXPECT_NE(reader, nullptr);
        if (!reader) {
            return nullptr;
        }
        MovieOpenParams open{};
        open.targetFrameRate = kNtsc;
        open.timeBase = 10'000'000;
        open.channelsPerGroup = 2;
        open.demuxerKind = DemuxerKind();
        open.markIn = FrameTime(markIn);
        kr::Error err;
        bool ok = reader->Init(kr::MakeView(path), open, err);
        EXPECT_TRUE(ok) << kr::ToString(err.GetFullText());
        const MovieInfo info = reader->GetInfo(err);
        EXPECT_EQ(info.audioStreams, Tracks() / 2);
        PrepareParams params{};
        params.audioSampleRate = 48000;
        params.audioSampleFormat = kFloat;
        params.audioEntryCount = info.audioStreams;
        for (int i = 0; i < info.audioStreams; ++i) {
            params.audioEntries[i] = {2, 0, i};
        }
        params.fieldOrder = info.video.fieldOrder;
        readertest::PreferOnlyUyvy(params);
        ok = ok && reader->Prepare(params, err);
        EXPECT_TRUE(ok) << kr::ToString(err.GetFullText());
        if (!ok) {
            reader->Release();
            return nullptr;
        }
        return reader;
    }

    // Reads the next frame's picture and sound and checks the sound against ffmpeg's for `frame`.
    void ExpectFrame(IKRMovieReader* reader, int64_t frame, const char* how) {
        kr::Error err;
        const VideoFrame video = reader->GetFrameAndNext(err);
        ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
        ASSERT_EQ(video.status, kFrameDelivered) << how << " frame " << frame;
        for (int s = 0; s < Tracks() / 2; ++s) {
            const AudioFrame audio = reader->GetAudioFrameAndNext(s, err);
            ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
            ASSERT_EQ(audio.status, kFrameDelivered) << how << " frame " << frame;
            const std::vector<float> expected = Expected(s, frame);
            ASSERT_EQ(static_cast<size_t>(audio.samples) * 2, expected.size()) << how << " frame " << frame;
            const auto* data = reinterpret_cast<const float*>(audio.planes[0]);
            const auto mismatch = std::mismatch(expected.begin(), expected.end(), data);
            EXPECT_TRUE(mismatch.first == expected.end())
                << how << " frame " << frame << " stream " << s << ": first difference at sample "
                << (mismatch.first - expected.begin()) / 2;
        }
    }

    readertest::Library library;
    TestFolder folder;
    std::string path;
    std::vector<std::string> tracks;
};

TEST_P(McReaderDropFrameSound, EveryFrameSoundsAlikeSequentialPositionedAndFromAMark) {
    IKRMovieReader* reader = Open(0);
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;
    const int64_t frames = reader->GetInfo(err).durationFrames;
    ASSERT_GE(frames, kFrames - 4);
    for (int64_t frame = 0; frame < frames; ++frame) {
        ExpectFrame(reader, frame, "sequential");
    }
    // Every phase of the cadence at every place in a GOP, and the last frames.
    std::vector<int64_t> positions;
    for (int64_t frame = 1; frame <= 35; ++frame) {
        positions.push_back(frame);
    }
    positions.insert(positions.end(), {47, frames - 3, frames - 2});
    for (const int64_t frame : positions) {
        ASSERT_TRUE(reader->SetPosition(FrameTime(frame), err)) << kr::ToString(err.GetFullText());
        ExpectFrame(reader, frame, "positioned");
        ExpectFrame(reader, frame + 1, "after positioning");
    }
    // Marks from 14 to 55 at every phase of the five-frame cadence.
    for (const int64_t mark : {14, 15, 22, 31, 38, 47, 55}) {
        IKRMovieReader* marked = Open(mark);
        ASSERT_NE(marked, nullptr);
        readertest::Releaser<IKRMovieReader> releaseMarked{marked};
        ExpectFrame(marked, mark, "marked");
        ExpectFrame(marked, mark + 1, "after the mark");
    }
}

INSTANTIATE_TEST_SUITE_P(MonoTracks, McReaderDropFrameSound,
                         ::testing::Combine(::testing::Values(2, 8), ::testing::Values(1, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int32_t>>& info) {
                             return std::to_string(std::get<0>(info.param)) + "Tracks" +
                                    (std::get<1>(info.param) == 0 ? "_CodecSdkDemuxer" : "_MxfReaderDemuxer");
                         });

}  // namespace
