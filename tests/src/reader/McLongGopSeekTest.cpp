// Seeks into groups of pictures longer than the MXF index's key-frame offset reaches. The offset is one
// signed byte: our writer clamps a longer distance to -128, ffmpeg's muxer keeps its low byte. A seek
// anywhere in such a group shows the picture ffmpeg decodes there, on both demuxers, for recordings of our
// own writer (AVC and MPEG-2) and of ffmpeg's.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "../writer/RecorderLikeWriter.h"
#include "PreparedReader.h"
#include "ReaderTestSupport.h"
#include "TestFolder.h"

namespace {

using readertest::Quote;

constexpr int kGop = 300;
constexpr double kMinPsnr = 45;
constexpr int64_t kFrameTime = 400'000;  // 25 fps in 100-ns units

enum class Maker { OurAvc, OurMpeg2, Ffmpeg };

struct LongGopCase {
    const char* name;
    Maker maker;
    int width, height;
    int frames;
};

// Our MPEG-2 encoder codes only its presets' sizes; its second group is seeked into up to past the offset's
// reach, not to its end, to keep the file short.
const LongGopCase kCases[] = {
    {"OurWriterAvc", Maker::OurAvc, 160, 90, 2 * kGop},
    {"OurWriterMpeg2", Maker::OurMpeg2, 1280, 720, kGop + 210},
    {"FfmpegMpeg2", Maker::Ffmpeg, 64, 48, 2 * kGop},
};

// Writes the recording of `test` with groups of kGop pictures; the first error, empty on success.
std::string MakeRecording(const LongGopCase& test, const TestFolder& folder, const std::string& path) {
    if (test.maker == Maker::Ffmpeg) {
        std::ostringstream command;
        command << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" << test.width << "x" << test.height
                << ":rate=25 -frames:v " << test.frames << " -c:v mpeg2video -g " << kGop
                << " -bf 2 -flags +cgop -sc_threshold 1000000000 -pix_fmt yuv422p -f mxf " << Quote(path);
        return readertest::Run(command.str()) == 0 ? "" : command.str();
    }
    const std::string settings = folder / "gop.txt";
    WriteText(settings, "gop_size = " + std::to_string(kGop) + "\n");
    writertest::Recording r;
    if (test.maker == Maker::OurAvc) {
        r = writertest::SmallAvc(path);
    } else {
        r.path = path;
        r.codec = "mpeg2video";
        r.profileOption = "profile=XDCAM_EX_1280";
        r.presetOption = "preset=XDCAM_EX_1280";
        r.fieldOrder = 1;
    }
    r.width = test.width;
    r.height = test.height;
    r.presetOption += ";config=" + settings;
    r.soundChannels = 0;
    r.frames = test.frames;
    writertest::LoadedWriter loaded;
    if (!loaded.Writer())
        return loaded.LoadError();
    return writertest::WriteRecording(*loaded.Writer(), r);
}

// The stored places of the key pictures; in a closed GOP also the places they are shown at.
std::vector<int64_t> KeyPictures(const std::string& path) {
    std::string flags;
    EXPECT_EQ(readertest::Run(
                  "ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + Quote(path),
                  &flags),
              0);
    std::vector<int64_t> keys;
    std::istringstream lines(flags);
    std::string line;
    for (int64_t unit = 0; std::getline(lines, line);) {
        if (line.empty())
            continue;
        if (line[0] == 'K')
            keys.push_back(unit);
        ++unit;
    }
    return keys;
}

// ffmpeg's UYVY pictures of the frames `targets` (in increasing order), one after the other.
std::string FfmpegPictures(const std::string& path, const std::vector<int64_t>& targets) {
    std::string select;
    for (const int64_t target : targets)
        select += (select.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(target) + ")";
    std::string pictures;
    EXPECT_EQ(readertest::Run("ffmpeg -nostdin -v error -i " + Quote(path) + " -vf \"select='" + select +
                                  "'\" -fps_mode passthrough -f rawvideo -pix_fmt uyvy422 -",
                              &pictures),
              0);
    return pictures;
}

void PrintTo(const LongGopCase& test, std::ostream* out) {
    *out << test.name;
}

class McLongGopSeek : public ::testing::TestWithParam<LongGopCase> {};

TEST_P(McLongGopSeek, ASeekIntoAGroupLongerThanTheOffsetReachesShowsItsPicture) {
    const LongGopCase& test = GetParam();
    TestFolder folder;
    const std::string path = folder / "long-gop.mxf";
    ASSERT_EQ(MakeRecording(test, folder, path), "");
    const std::vector<int64_t> keys = KeyPictures(path);
    ASSERT_GE(keys.size(), 2u);
    ASSERT_GT(keys[1] - keys[0], 200) << "the groups must be longer than the offset reaches";
    // The second group from its key picture, the picture after it, just inside and just past the offset's
    // reach, and on to its last picture.
    const int64_t group_end = keys.size() > 2 ? keys[2] : test.frames;
    std::vector<int64_t> targets;
    for (const int64_t in_group : {0, 1, 100, 127, 128, 129, 200, kGop - 1}) {
        if (keys[1] + in_group < group_end)
            targets.push_back(keys[1] + in_group);
    }
    ASSERT_GE(targets.size(), 7u);
    const std::string pictures = FfmpegPictures(path, targets);
    const size_t size = static_cast<size_t>(test.width) * 2 * test.height;
    ASSERT_EQ(pictures.size(), size * targets.size());

    readertest::Library library;
    ASSERT_TRUE(library.IsLoaded()) << library.LastError();
    for (const int32_t kind : {0, 1}) {
        IKRMovieReader* reader = readertest::OpenAndPrepare(library, path, kind);
        ASSERT_NE(reader, nullptr) << "kind " << kind;
        readertest::Releaser<IKRMovieReader> release{reader};
        // Deepest first, so that no seek is helped by a decoder that already holds the group.
        for (size_t i = targets.size(); i-- > 0;) {
            const int64_t target = targets[i];
            kr::Error err;
            ASSERT_TRUE(reader->SetPosition(target * kFrameTime, err)) << kr::ToString(err.GetFullText());
            const VideoFrame frame = reader->GetFrameAndNext(err);
            ASSERT_EQ(frame.status, kFrameDelivered) << "kind " << kind << " position " << target;
            EXPECT_EQ(frame.frameNumber, target) << "kind " << kind;
            EXPECT_GE(readertest::Psnr(frame.planes[0],
                                       reinterpret_cast<const uint8_t*>(pictures.data()) + i * size, size),
                      kMinPsnr)
                << "kind " << kind << " position " << target;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, McLongGopSeek, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LongGopCase>& info) { return info.param.name; });

}  // namespace
