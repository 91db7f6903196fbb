// Recordings through the MC writer, long-GOP AVC and XDCAM HD, whose sound input drops out and comes back,
// with its whole backlog at once or with current samples only, and one whose pictures stop for 2.4 s while
// the sound goes on: ffmpeg finds every sample that is written in its own content package, next to its own
// picture.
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

constexpr int kStops = 20;  // the first frame the input is missing
constexpr int kSecond = 25;
constexpr int kAfterReturn = kSecond + 10;  // frames given once the input is back
constexpr int kSamplesPerFrame = writertest::CountedSoundRecording::kSamplesPerFrame;
constexpr auto SentSample = &writertest::CountedSoundRecording::Sample;
// Pictures are read back at the smallest size: their numbers are all that is looked at.
constexpr int kReadWidth = 160, kReadHeight = 90;

enum class Gap { SoundBacklog, SoundCurrent, Pictures };

struct GapCase {
    const writertest::CountedCoding* coding;
    Gap gap;
    int missingFrames;  // a 25th of a second each
    int Returns() const { return kStops + missingFrames; }
    int Frames() const { return Returns() + kAfterReturn; }
};

std::string Name(const GapCase& c) {
    static const char* const kKinds[] = {"SoundBacklog", "SoundCurrent", "Pictures"};
    return std::string(c.coding->name) + "_" + kKinds[static_cast<int>(c.gap)] + "_" +
           std::to_string(c.missingFrames * 1000 / kSecond) + "ms";
}

std::ostream& operator<<(std::ostream& out, const GapCase& c) {
    return out << Name(c);
}

// The frame of the caller's whose picture and sound content package `package` holds.
int FrameOfPackage(const GapCase& c, int package) {
    return c.gap == Gap::Pictures && package >= kStops ? package + c.missingFrames : package;
}

class McWriterSoundGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(McWriterSoundGap, EverySampleWrittenIsInItsOwnPackage) {
    const GapCase& c = GetParam();
    TestFolder folder;
    const std::string path = folder / "gap.mxf";
    writertest::LoadedWriter loaded;
    ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
    writertest::CountedSoundRecording recording(*loaded.Writer(), *c.coding);
    ASSERT_EQ(recording.Begin(path), "");
    int pictures_given = 0;
    for (int f = 0; f < c.Frames(); ++f) {
        const bool gap = f >= kStops && f < c.Returns();
        // Sound of a frame goes before its picture, as the recorder sends it; the backlog a frame a write,
        // all before the next picture.
        const int first = c.gap == Gap::SoundBacklog && f == c.Returns() ? kStops : f;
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
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -i '" + path +
                             "' -map 0:v -vf scale=" + std::to_string(kReadWidth) + ":" +
                             std::to_string(kReadHeight) + " -f rawvideo -pix_fmt gray -",
                         &gray),
              0);
    const size_t picture_bytes = static_cast<size_t>(kReadWidth) * kReadHeight;
    ASSERT_EQ(gray.size(), picture_bytes * pictures_given);
    for (int p = 0; p < pictures_given; ++p)
        EXPECT_EQ(
            writertest::ReadFrameNumber(reinterpret_cast<const uint8_t*>(gray.data()) + picture_bytes * p,
                                        kReadWidth, kReadHeight),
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
    switch (c.gap) {
        case Gap::SoundBacklog:
            // Everything it owes, at once: it fills the packages still waiting for it, in place. Only those
            // written after the pictures waited a second for it are silent.
            if (c.missingFrames <= kSecond) {
                EXPECT_EQ(silence.first, -1);
            } else if (silence.first >= 0) {
                EXPECT_EQ(silence.first, kStops);
                EXPECT_LE(silence.last, c.Returns() - kSecond);
            }
            break;
        case Gap::SoundCurrent:
            // Current samples only: what it missed is silent, and it is heard again from its return, in
            // place to the end.
            EXPECT_EQ(silence.first, kStops);
            EXPECT_EQ(silence.last, c.Returns() - 1);
            break;
        case Gap::Pictures:
            // The sound given meanwhile is let go, the sound given with the pictures in place.
            EXPECT_EQ(silence.first, -1);
            break;
    }
}

// Dropouts shorter than a second; longer, but within the time the AVC encoder holds its pictures after
// that second; and longer than both. A backlog takes one path for each: the packages still waiting for it,
// some written with silence before it came, or most.
constexpr int kMissingFrames[] = {8, 20, 30, 37, 60};
constexpr int kBacklogMissingFrames[] = {8, 30, 60};

std::vector<GapCase> Cases() {
    std::vector<GapCase> cases;
    for (const auto* coding : {&writertest::kCountedAvcLongGop, &writertest::kCountedXdcamHd}) {
        for (const int missing : kMissingFrames)
            cases.push_back({coding, Gap::SoundCurrent, missing});
        for (const int missing : kBacklogMissingFrames)
            cases.push_back({coding, Gap::SoundBacklog, missing});
    }
    cases.push_back({&writertest::kCountedAvcLongGop, Gap::Pictures, 60});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Gaps, McWriterSoundGap, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<GapCase>& info) { return Name(info.param); });

}  // namespace
