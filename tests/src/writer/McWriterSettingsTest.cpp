// Encoder settings through the exported MC writer: settings files for both encoders, and the rates of the
// AVC long-GOP classes, as the written files show them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "RecorderLikeWriter.h"
#include "TestFolder.h"

namespace {

using writertest::Recording;
using writertest::RunCommand;

// The command's exit status is dropped, so a tool that fails shows up only as output that differs
// from what the test expects.
std::string Output(const std::string& command) {
    std::string output;
    RunCommand(command, &output);
    return output;
}

// The key-frame flags of the video packets, "K" or "_" each.
std::string KeyFrames(const std::string& path) {
    const std::string flags =
        Output("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + path + "'");
    std::string keys;
    // Reads the first character of each line: "K__\n___\n" gives "K_". The break is needed when no
    // newline is left, because npos + 1 wraps to 0 and the loop would start over from the first
    // packet. Empty output gives an empty string.
    for (size_t at = 0; at < flags.size(); at = flags.find('\n', at) + 1) {
        keys += flags[at] == 'K' ? 'K' : '_';
        if (flags.find('\n', at) == std::string::npos)
            break;
    }
    return keys;
}

std::string ProfileAndLevel(const std::string& path) {
    return Output(
        "ffprobe -v error -select_streams v:0 -show_entries stream=profile,level -of default=nw=1 '" + path +
        "'");
}

class McWriterSettings : public ::testing::Test {
protected:
    // A failure to load and a failure to write come back through the same string, so one
    // comparison with "" covers both. Each call loads its own writer, and nothing carries over
    // from an earlier recording.
    std::string Write(Recording r) {
        writertest::LoadedWriter loaded;
        if (!loaded.Writer())
            return loaded.LoadError();
        return writertest::WriteRecording(*loaded.Writer(), r);
    }
    // Twelve pictures hold two whole GOPs of 5 and the start of a third, so a key-frame interval
    // taken from a settings file can be seen repeating.
    Recording Small(const std::string& name, const std::string& preset) {
        Recording r = writertest::SmallAvc(folder_ / name, preset);
        r.soundChannels = 0;
        r.frames = 12;
        return r;
    }
    // Creates a 1080i25 stream of `codec` with `preset` and a settings file holding `text`, which
    // must be refused before any file is made; the writer's error code and text.
    std::pair<uint32_t, std::string> RefusedStream(const std::string& name, const std::string& codec,
                                                   const std::string& preset, const std::string& text) {
        // Both files are named after the case, which keeps cases run in one test apart. The
        // settings path is also part of the writer's error text, so a caller that checks that text
        // has to build the same path.
        const std::string settings = folder_ / (name + ".txt");
        WriteText(settings, text);
        writertest::LoadedWriter loaded;
        if (!loaded.Writer()) {
            // The ASSERT macros return without a value and cannot be used in a function that
            // returns a pair, so the failure is recorded and an empty refusal handed back.
            ADD_FAILURE() << loaded.LoadError();
            return {0, {}};
        }
        kr::Error error;
        const std::string path = folder_ / (name + ".mxf");
        // Creating the movie succeeds; it is the stream that must be refused, and the file must
        // still not exist after that.
        EXPECT_TRUE(loaded.Writer()->Create(kr::MakeView(path), {}, {}, {}, error));
        VideoFormat format;
        format.width = 1920;
        format.height = 1080;
        format.aspectNum = 16;
        format.aspectDen = 9;
        format.rateNum = 25;
        format.pixelFormat = 0;
        format.fieldOrder = 10;
        const std::string options = "preset=" + preset + ";config=" + settings;
        // The refusal is the returned -1, with the cause left in the error object.
        EXPECT_EQ(loaded.Writer()->CreateStreamVideo(format, kr::MakeView(codec), -1, kr::MakeView(options),
                                                     {}, error),
                  -1);
        // Taken before CompleteWrite, which is handed the same error object. The code is cast to
        // unsigned so that it compares with literals such as 0x80004005u, which lie above the
        // range of a signed 32-bit integer.
        std::pair<uint32_t, std::string> refusal{static_cast<uint32_t>(error.GetCode().Value()),
                                                 kr::ToString(error.GetMessageText())};
        // Completing a movie whose only stream was refused still succeeds, and leaves no file at
        // the path.
        EXPECT_TRUE(loaded.Writer()->CompleteWrite(error));
        EXPECT_FALSE(std::filesystem::exists(path));
        return refusal;
    }
    // googletest builds a new fixture for each test, so tests do not see each other's files; the
    // cases looped over inside one test do share this folder.
    TestFolder folder_;
};

TEST_F(McWriterSettings, AnAvcSettingsFileSetsGopRateProfileAndLevel) {
    const std::string settings = folder_ / "avc.txt";
    // The text also covers the file's syntax: a comment line, a comment after a value and a blank
    // line must all be passed over.
    WriteText(settings,
              "# Main profile at level 3.1, a key frame every 5 pictures, 2 Mbit/s\n"
              "profile_idc = 77\n"
              "level_idc = 31   # 3.1\n"
              "\n"
              "gop_size = 5\n"
              "bit_rate = 2000000\n"
              "max_bit_rate = 2000000\n");
    Recording r = Small("avc.mxf", "HIGH");
    // Appended to the HIGH preset rather than replacing it, so the test shows that the file's
    // values win over the preset's: profile_idc 77 is Main, not High.
    r.presetOption += ";config=" + settings;
    ASSERT_EQ(Write(r), "");
    EXPECT_EQ(ProfileAndLevel(r.path), "profile=Main\nlevel=31\n");
    // With a GOP of 5, pictures 0, 5 and 10 of the twelve are key frames.
    EXPECT_EQ(KeyFrames(r.path), "K____K____K_");
    // libx264 writes its settings into the stream.
    const std::string bytes = ReadText(r.path);
    // The settings text gives rates in kbit/s, so 2000000 bit/s reads as 2000. The space in front
    // keeps the search from matching the end of a longer option name, and the one behind from
    // matching 20000.
    EXPECT_NE(bytes.find(" bitrate=2000 "), std::string::npos);
    EXPECT_NE(bytes.find(" vbv_maxrate=2000 "), std::string::npos);
}

TEST_F(McWriterSettings, AnMpeg2SettingsFileSetsGopRateProfileAndLevel) {
    const std::string settings = folder_ / "mpeg2.txt";
    WriteText(settings,
              "# Main profile at high-1440 level, a GOP of 6 at 20 Mbit/s\n"
              "profile = 4\n"
              "level = 6\n"
              "gop_size = 6\n"
              "bit_rate = 20000000\n"
              "max_bit_rate = 20000000\n");
    Recording r;
    r.path = folder_ / "mpeg2.mxf";
    r.codec = "mpeg2video";
    r.profileOption = "profile=XDCAM_EX_1280";
    // The file changes the GOP and rate of a preset that matches the profile option; picture size
    // and frame rate still come from the recording, 1280x720 at 50.
    r.presetOption = "preset=XDCAM_EX_1280;config=" + settings;
    r.width = 1280;
    r.height = 720;
    r.rateNum = 50;
    r.fieldOrder = 1;
    r.soundChannels = 0;
    r.frames = 12;
    ASSERT_EQ(Write(r), "");
    EXPECT_EQ(ProfileAndLevel(r.path), "profile=Main\nlevel=6\n");
    // With a GOP of 6, the twelve pictures are two whole GOPs, with key frames at 0 and 6.
    EXPECT_EQ(KeyFrames(r.path), "K_____K_____");
    // The rate is read through mediainfo here, in bit/s, instead of from an encoder's settings
    // text as in the AVC test.
    EXPECT_EQ(Output("mediainfo --Inform='Video;%BitRate%|%Format_Profile%' '" + r.path + "'"),
              "20000000|Main@High 1440\n");
}

// The reason is only the end of the expected message; the test puts the fixed opening and the path
// of the settings file before it.
struct BadSettingsCase {
    const char* name;
    const char* codec;
    const char* preset;
    const char* text;
    const char* reason;
};

// A settings file that cannot be applied is refused at stream creation with its line and what is wrong.
TEST_F(McWriterSettings, ABadSettingsFileIsRefusedWithItsLineAndReason) {
    for (const BadSettingsCase& test : {
             BadSettingsCase{"NotANumber", "libx264", "HIGH", "# GOP\ngop_size = 12\ngop_size = twelve\n",
                             "line 3: \"twelve\" is not a whole number for gop_size"},
             BadSettingsCase{"UnknownKey", "mpeg2video", "XDCAM_HD_422_1920", "bit_rate = 5e7\ngop = 12\n",
                             "line 2: unknown key \"gop\""},
             BadSettingsCase{"OutOfRange", "mpeg2video", "XDCAM_HD_422_1920", "b_frames = 9\n",
                             "line 1: 9 is outside 0 to 7 for b_frames"},
             BadSettingsCase{"NoEquals", "libx264", "HIGH", "\n\nbit_rate 50000000\n",
                             "line 3: \"bit_rate 50000000\" is not \"key = value\""},
             // Values inside a key's range that no encoder takes.
             BadSettingsCase{"IntraClass75", "libx264", "INTRA_CLASS_100", "intra_class = 75\n",
                             "line 1: 75 is not one of 0, 50, 100, 200 for intra_class"},
             BadSettingsCase{"BitDepth9", "libx264", "INTRA_CLASS_100", "bit_depth = 9\n",
                             "line 1: 9 is not one of 8, 10 for bit_depth"},
             BadSettingsCase{"AvcProfile", "libx264", "HIGH", "profile_idc = 144\n",
                             "line 1: 144 is not one of 66, 77, 100, 110, 122 for profile_idc"},
             BadSettingsCase{
                 "AvcLevel", "libx264", "HIGH", "level_idc = 37\n",
                 "line 1: 37 is not one of 0, 9, 10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, "
                 "50, 51, 52, 60, 61, 62 for level_idc"},
             BadSettingsCase{"Mp2vLevel3", "mpeg2video", "XDCAM_HD_422_1920", "level = 3\n",
                             "line 1: 3 is not one of 2, 4, 5, 6, 8, 10 for level"},
             BadSettingsCase{"Mp2vLevel7", "mpeg2video", "XDCAM_HD_422_1920", "# level\nlevel = 7\n",
                             "line 2: 7 is not one of 2, 4, 5, 6, 8, 10 for level"},
             BadSettingsCase{"Mp2vLevel9", "mpeg2video", "XDCAM_HD_422_1920", "level = 9\n",
                             "line 1: 9 is not one of 2, 4, 5, 6, 8, 10 for level"},
             BadSettingsCase{"Mp2vProfile2", "mpeg2video", "XDCAM_HD_422_1920", "profile = 2\n",
                             "line 1: 2 is not one of 0, 1, 4, 5 for profile"},
             BadSettingsCase{"Mp2vProfile3", "mpeg2video", "XDCAM_HD_422_1920", "profile = 3\n",
                             "line 1: 3 is not one of 0, 1, 4, 5 for profile"},
         }) {
        SCOPED_TRACE(test.name);
        // The error code is the same for all these cases, so only the text tells them apart.
        EXPECT_EQ(
            RefusedStream(test.name, test.codec, test.preset, test.text),
            std::pair(0x80004005u, "Failed to load config file '" +
                                       (folder_ / (std::string(test.name) + ".txt")) + "': " + test.reason));
    }
}

// Needs neither codec nor reason: the cases all go to libx264 and must all be refused with the
// same code and text.
struct UncodableCase {
    const char* name;
    const char* preset;
    const char* text;
};

// Settings each of whose values libx264 takes, but not together, are refused at stream creation too, before
// a file is made.
TEST_F(McWriterSettings, AvcSettingsLibx264CannotCodeAreRefusedAtStreamCreation) {
    // Each file changes one setting and leaves the preset to supply the one it clashes with. High
    // profile codes 8 bits in 4:2:0 and High 10 adds only the depth, so 10 bits or 4:2:2 is too
    // much for the first and 4:2:2 for the second. AVC-Intra is 10-bit, with class 50 in 4:2:0 and
    // classes 100 and 200 in 4:2:2.
    for (const UncodableCase& test : {
             UncodableCase{"HighAtTenBits", "HIGH", "bit_depth = 10\n"},
             UncodableCase{"HighAt422", "HIGH", "chroma_422 = 1\n"},
             UncodableCase{"High10At422", "HIGH_10", "chroma_422 = 1\n"},
             UncodableCase{"AvcIntraAtEightBits", "INTRA_CLASS_100", "bit_depth = 8\n"},
             UncodableCase{"AvcIntra50At422", "INTRA_CLASS_100", "intra_class = 50\n"},
             UncodableCase{"AvcIntra200At420", "INTRA_CLASS_50", "intra_class = 200\n"},
         }) {
        SCOPED_TRACE(test.name);
        // The code and text differ from those of a bad settings file: every line was read and
        // accepted, so no line is named, and it is the check of the combined settings that fails.
        EXPECT_EQ(RefusedStream(test.name, "libx264", test.preset, test.text),
                  std::pair(22u, std::string("h264OutVideoChkSettings failed")));
    }
}

// Each long-GOP class codes at its own rate unless the options give one.
TEST_F(McWriterSettings, EachLongGopClassHasItsOwnRate) {
    // The second number is the rate in kbit/s, the unit of libx264's settings text: class G6 is
    // looked for as 6000.
    for (const auto& [preset, kbits] :
         {std::pair{"LONG_GOP_422_CLASS_G50", 50000}, std::pair{"LONG_GOP_422_CLASS_G25", 25000},
          std::pair{"LONG_GOP_420_CLASS_G12", 12000}, std::pair{"LONG_GOP_420_CLASS_G6", 6000}}) {
        SCOPED_TRACE(preset);
        Recording r = Small(std::string(preset) + ".mxf", preset);
        // Two pictures are enough, since the rate is read from the settings text and not measured
        // from the size of the stream.
        r.frames = 2;
        ASSERT_EQ(Write(r), "");
        const std::string bytes = ReadText(r.path);
        EXPECT_NE(bytes.find(" bitrate=" + std::to_string(kbits) + " "), std::string::npos);
    }
}

}  // namespace
