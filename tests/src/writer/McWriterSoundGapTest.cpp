// A recording through the MC writer whose sound input drops out for 2.4 s and comes back, with its whole
// backlog at once or with current samples only, and one whose pictures stop for 2.4 s while the sound goes
// on: ffmpeg finds every sample that is written in its own content package, next to its own picture.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "PackageSound.h"
#include "RecorderLikeWriter.h"
#include "TestFolder.h"
#include "TestPicture.h"

namespace {

using writertest::RunCommand;

constexpr int kFrames = 160;                // given by the caller, one a 25th of a second
constexpr int kStops = 40, kReturns = 100;  // the frames the input is missing for
constexpr int kSecond = 25;
constexpr int kSamplesPerFrame = writertest::CountedSoundRecording::kSamplesPerFrame;
constexpr int kWidth = 160, kHeight = 90;
constexpr auto SentSample = &writertest::CountedSoundRecording::Sample;

enum class Gap { SoundBacklog, SoundCurrent, Pictures };

struct GapCase {
    const char* name;
    Gap gap;
    // Silence is one run from kStops, ending at this content package at most; or there is none.
    int lastSilentAtMost;
    bool silenceExpected;
};

std::ostream& operator<<(std::ostream& out, const GapCase& c) {
    return out << c.name;
}

// The frame of the caller's whose picture and sound content package `package` holds.
int FrameOfPackage(const GapCase& c, int package) {
    return c.gap == Gap::Pictures && package >= kStops ? package + (kReturns - kStops) : package;
}

class McWriterSoundGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(McWriterSoundGap, EverySampleWrittenIsInItsOwnPackage) {
    const GapCase& c = GetParam();
    TestFolder folder;
    const std::string path = folder / "gap.mxf";
    writertest::LoadedWriter loaded;
    ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
    writertest::CountedSoundRecording recording(*loaded.Writer(), kWidth, kHeight);
    ASSERT_EQ(recording.Begin(path), "");
    int pictures_given = 0;
    for (int f = 0; f < kFrames; ++f) {
        const bool gap = f >= kStops && f < kReturns;
        // Sound of a frame goes before its picture, as the recorder sends it; the backlog a frame a write,
        // all before the next picture.
        const int first = c.gap == Gap::SoundBacklog && f == kReturns ? kStops : f;
        for (int from = first; from <= f && (c.gap == Gap::Pictures || !gap); ++from) {
            ASSERT_EQ(recording.WriteSoundOf(from), "") << "frame " << from;
        }
        if (c.gap != Gap::Pictures || !gap) {
            ASSERT_EQ(recording.WritePicture(f), "") << "frame " << f;
            ++pictures_given;
        }
    }
    ASSERT_EQ(recording.Complete(), "");

    std::string gray;
    ASSERT_EQ(
        RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -f rawvideo -pix_fmt gray -", &gray),
        0);
    const size_t picture_bytes = static_cast<size_t>(kWidth) * kHeight;
    ASSERT_EQ(gray.size(), picture_bytes * pictures_given);
    for (int p = 0; p < pictures_given; ++p)
        EXPECT_EQ(writertest::ReadFrameNumber(
                      reinterpret_cast<const uint8_t*>(gray.data()) + picture_bytes * p, kWidth, kHeight),
                  FrameOfPackage(c, p))
            << "picture " << p;
    int channels = 0;
    const std::vector<int32_t> decoded = writertest::DecodeSound(path, &channels);
    ASSERT_EQ(channels, 1);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(pictures_given) * kSamplesPerFrame);
    // Each package holds its own frame's samples or silence; the silent ones are one run from where the
    // sound stopped.
    const packagesound::SilentRun silence = packagesound::CheckPackages(
        pictures_given, kSamplesPerFrame,
        [&](int p, int s) { return int64_t{decoded[static_cast<size_t>(p) * kSamplesPerFrame + s]}; },
        [&](int p, int s) {
            return int64_t{SentSample(int64_t{FrameOfPackage(c, p)} * kSamplesPerFrame + s)} * 65536;
        });
    if (c.silenceExpected) {
        EXPECT_EQ(silence.first, kStops);
        EXPECT_LE(silence.last, c.lastSilentAtMost);
    } else {
        EXPECT_EQ(silence.first, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, McWriterSoundGap,
    ::testing::Values(
        // Everything it owes at once: the backlog fills the packages still waiting for it, in place.
        GapCase{"SoundBacklog", Gap::SoundBacklog, kReturns - kSecond, true},
        // Current samples only: heard again at most a second after its return, in place to the end.
        GapCase{"SoundCurrent", Gap::SoundCurrent, kReturns + kSecond - 1, true},
        // Pictures missing: the sound given meanwhile is let go, the sound given with them in place.
        GapCase{"Pictures", Gap::Pictures, -1, false}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

}  // namespace
