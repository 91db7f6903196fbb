// Recordings through the channel's commands into real files: the recorder made as the channel
// makes it, writing through the media library it loads, and the files read by ffprobe and
// mediainfo with the profile that was asked for.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>

#include "RecorderBench.h"

namespace recorder_test {
namespace {

// One profile with what the tools must report for it: `codec` and `codecProfile` are searched for
// in the ffprobe line, `mediainfoFormat` must equal mediainfo's whole first line.
struct FileCase {
    const char* name;
    uint16_t profile;
    const char* codec;
    const char* codecProfile;
    const char* mediainfoFormat;
};

// `name` becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores, as GoogleTest demands.
const FileCase kFiles[] = {
    {"XdcamHd", 2, "mpeg2video", "4:2:2", "MPEG Video"},
    {"AvcIntra100", 0, "h264", "High 4:2:2 Intra", "AVC"},
};

class RecorderFiles : public RecorderBench, public ::testing::WithParamInterface<FileCase> {
protected:
    // Runs before the test body calls Start, so the board and channel come up with these settings.
    void SetUp() override {
        useLibrary = true;
        config.rec_profile_index = GetParam().profile;
        // Two stereo pairs, which the file must hold as the four sound streams counted below.
        config.rec_stereo_cnt = 2;
    }
};

// A 1080i25 input with four sound channels, as the profiles expect.
hbsdk::BoardConfig HdBoard() {
    hbsdk::BoardConfig config = RecordingBoard(1000, 4);
    // The element type is spelled out because targets and sources are different types sharing only
    // the port base. Just the size changes; rate and field order stay as RecordingBoard sets them.
    for (auto* port : std::initializer_list<hbsdk::VideoPortConfig*>{
             &config.titleTargets[0], &config.videoSources[0], &config.videoSources[1]}) {
        port->width = 1920;
        port->height = 1080;
    }
    return config;
}

TEST_P(RecorderFiles, TheRecordingOpensInOtherToolsWithItsProfile) {
    Start(HdBoard());
    Step(30);
    const std::filesystem::path path = folder.Path() / "take.mxf";
    Cued(0, "take");
    const int64_t start = NowFrame() + 2;
    Send(StartAt("start", 0, TimeOf(start)));
    // Three steps from two frames before the start leave the board on start + 1, so the start
    // frame has been captured.
    Step(3);
    ASSERT_TRUE(PassUntil([&] { return !StatusOf("start").empty(); }));
    ASSERT_EQ(StatusOf("start"), "Ok") << AnswerOf("start");
    // The stop frame itself is not recorded: start to start + 11 makes the 12 frames ffprobe must
    // count. Fourteen steps from start + 1 end on start + 15, past the stop.
    Send(StopAt("stop", 0, TimeOf(start + 12)));
    Step(14);
    ASSERT_TRUE(PassUntil([&] { return !StatusOf("stop").empty(); }));
    ASSERT_EQ(StatusOf("stop"), "Ok") << AnswerOf("stop");
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".idx"));

    std::string probe;
    // `-count_frames` decodes the streams to fill nb_read_frames, and the compact form prints one
    // line per stream, which the loop below relies on.
    ASSERT_EQ(RunTool("ffprobe -v error -count_frames -show_entries "
                      "stream=codec_type,codec_name,profile,width,height,nb_read_frames -of compact=p=0 '" +
                          path.string() + "'",
                      probe),
              0)
        << probe;
    std::istringstream lines(probe);
    std::string line;
    int sound = 0;
    // Without this flag a file lacking a video stream would skip the picture checks and pass.
    bool picture = false;
    while (std::getline(lines, line)) {
        if (line.find("codec_type=video") != std::string::npos) {
            picture = true;
            EXPECT_NE(line.find(std::string("codec_name=") + GetParam().codec), std::string::npos) << line;
            EXPECT_NE(line.find(std::string("profile=") + GetParam().codecProfile), std::string::npos)
                << line;
            EXPECT_NE(line.find("width=1920"), std::string::npos) << line;
            EXPECT_NE(line.find("nb_read_frames=12"), std::string::npos) << line;
        } else if (line.find("codec_type=audio") != std::string::npos) {
            ++sound;
        }
    }
    EXPECT_TRUE(picture) << probe;
    EXPECT_EQ(sound, 4) << probe;

    std::string info;
    ASSERT_EQ(RunTool("mediainfo --Inform='Video;%Format%' '" + path.string() + "'", info), 0) << info;
    // Cuts the line break the tool prints after its answer; without one, the whole text is
    // compared.
    EXPECT_EQ(info.substr(0, info.find('\n')), GetParam().mediainfoFormat) << info;
    info.clear();
    ASSERT_EQ(RunTool("mediainfo --Inform='General;%Format%' '" + path.string() + "'", info), 0) << info;
    EXPECT_EQ(info.substr(0, info.find('\n')), "MXF") << info;
}

INSTANTIATE_TEST_SUITE_P(Profiles, RecorderFiles, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<FileCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace recorder_test
