// The built CorvaneW with the real libReelkit.so, driven over TCP as an automation client
// drives it, on the real-time virtual board whose program output goes to a file that ffmpeg
// reads back.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ReaderTestSupport.h"
#include "ServiceHarness.h"

namespace e2e {
namespace {

// A clip whose pictures tell their number by their luma (40, 43, 46, ...), at the board's
// format: MPEG-2 4:2:2 long GOP 1080i25 with two sound channels in MXF, as ffmpeg writes it.
void MakeRampClip(const std::filesystem::path& path, int frames) {
    Shell(
        "ffmpeg -v error -y -f lavfi -i \"color=c=black:s=1920x1080:r=25:d=" + std::to_string(frames / 25.0) +
        ",format=yuv422p,geq=lum='40+N*3':cb=128:cr=128,setfield=tff\" -f lavfi -i "
        "\"sine=frequency=1000:sample_rate=48000\" -shortest -c:v mpeg2video -b:v 30M -g 12 -bf 2 "
        "-flags +ildct+ilme -top 1 -c:a pcm_s16le -ac 2 '" +
        path.string() + "' 2>&1");
}

// An input whose pictures tell their number by their luma (40, 45, 50, ...), small and
// losslessly coded so that the board's input decodes it at once; the board plays it in a loop.
void MakeInputRamp(const std::filesystem::path& path, int frames) {
    Shell("ffmpeg -v error -y -f lavfi -i \"color=c=black:s=320x180:r=25:d=" + std::to_string(frames / 25.0) +
          ",format=yuv422p,geq=lum='40+N*5':cb=128:cr=128\" -c:v ffv1 '" + path.string() + "' 2>&1");
}

json CueFile(const std::string& mediaId) {
    return {{"port_id", "Player1"},
            {"head_id", 1},
            {"media_id", mediaId},
            {"mark_in", 0},
            {"mark_out", -1},
            {"in_transition_type", "Cut"},
            {"in_transition_duration", 0},
            {"out_transition_type", "Cut"},
            {"out_transition_duration", 0}};
}

std::string Joined(const std::vector<int>& values) {
    std::string text;
    for (int value : values) {
        text += std::to_string(value) + " ";
    }
    return text;
}

// The longest stretch of `lumas` that steps through a ramp of `step` one picture a frame.
size_t LongestRamp(const std::vector<int>& lumas, int& firstLevel, int step = 3) {
    size_t best = 0;
    size_t run = 1;
    for (size_t i = 1; i < lumas.size(); ++i) {
        const int change = lumas[i] - lumas[i - 1];
        run = (change >= step - 2 && change <= step + 2) ? run + 1 : 1;
        if (run > best) {
            best = run;
            firstLevel = lumas[i + 1 - run];
        }
    }
    return best;
}

TEST(ServiceEndToEnd, EveryCommandKindIsAnsweredOverTheChannelsPort) {
    Service service;
    ASSERT_TRUE(service.Start()) << service.Diagnostics();
    Client client(service.Port());
    ASSERT_TRUE(client.Connected());

    const auto info = client.Request("info", "System_GetInfo");
    ASSERT_TRUE(info.has_value()) << service.Diagnostics();
    EXPECT_EQ((*info)["status"], "Ok") << info->dump();

    const char* kinds[] = {"System_GetInfo",
                           "Player_CueLive",
                           "Player_CueFile",
                           "Player_Play",
                           "Player_SetOutParams",
                           "Player_GoTo",
                           "Player_Stop",
                           "Player_Eject",
                           "Player_GetStatus",
                           "Recorder_GetTime",
                           "Recorder_SetMode",
                           "Recorder_Cue",
                           "Recorder_Start",
                           "Recorder_Stop",
                           "Recorder_Cancel",
                           "Recorder_SetDuration",
                           "Recorder_GetStatus",
                           "DSK_Cue",
                           "DSK_Play",
                           "DSK_Continue",
                           "DSK_Stop",
                           "DSK_Eject",
                           "DSK_Reset",
                           "ZETA_DSK_TEST",
                           "DSK_GetStatus",
                           "ExitLayer",
                           "DskScript",
                           "Audio_SetNormProfile",
                           "Audio_SetRouteProfile",
                           "Audio_SetAC3Profile",
                           "SCTE_SetMessage",
                           "GetStatus",
                           "SetSubtitle",
                           "Teletext_Unknown",
                           "Cancel"};
    std::set<std::string> unanswered;
    for (const char* kind : kinds) {
        const auto answer = client.Request(std::string("k-") + kind, kind, json::object(), 10s);
        if (!answer) {
            unanswered.insert(kind);
            continue;
        }
        EXPECT_TRUE((*answer)["status"] == "Ok" || (*answer)["status"] == "Error" ||
                    (*answer)["status"] == "Cancelled")
            << answer->dump();
    }
    EXPECT_TRUE(unanswered.empty()) << testing::PrintToString(unanswered) << service.Diagnostics();
    EXPECT_EQ(service.Stop(), 0) << service.Diagnostics();
}

TEST(ServiceEndToEnd, ACuedFileGoesOnAirPictureByPictureInOrder) {
    Service service;
    MakeRampClip(service.Media() / "ramp.mxf", 40);
    ASSERT_TRUE(std::filesystem::exists(service.Media() / "ramp.mxf"));
    ASSERT_TRUE(service.Start()) << service.Diagnostics();
    Client client(service.Port());

    const auto cue = client.Request("cue", "Player_CueFile", CueFile("ramp"));
    ASSERT_TRUE(cue.has_value()) << service.Diagnostics();
    ASSERT_EQ((*cue)["status"], "Ok") << cue->dump() << service.Diagnostics();
    const auto play =
        client.Request("play", "Player_Play", {{"port_id", "Player1"}, {"head_id", 1}, {"time", 0}});
    ASSERT_TRUE(play.has_value()) << service.Diagnostics();
    ASSERT_EQ((*play)["status"], "Ok") << play->dump() << service.Diagnostics();
    // Forty frames on air, with room for the channel's play delay.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(service.Stop(), 0) << service.Diagnostics();

    const std::vector<int> lumas = CentreLumas(service.ProgramFile());
    int first = 0;
    EXPECT_GE(LongestRamp(lumas, first), 39u) << Joined(lumas) << service.Diagnostics();
    EXPECT_NEAR(first, 40, 2) << "the clip's first picture goes on air first";
}

json Recorder(const std::string& mediaId) {
    return {{"port_id", "Rec1"}, {"head_id", 1}, {"media_id", mediaId}, {"duration", 0}};
}

TEST(ServiceEndToEnd, SigtermDuringARecordingEndsCleanlyWithEveryFrameInTheFile) {
    Service service;
    ASSERT_TRUE(service.Start()) << service.Diagnostics();
    Client client(service.Port());
    const auto cue = client.Request("rcue", "Recorder_Cue", Recorder("cut"));
    ASSERT_TRUE(cue && (*cue)["status"] == "Ok")
        << (cue ? cue->dump() : "no answer") << service.Diagnostics();
    const auto start =
        client.Request("rstart", "Recorder_Start", {{"port_id", "Rec1"}, {"head_id", 1}, {"time", 0}});
    ASSERT_TRUE(start && (*start)["status"] == "Ok")
        << (start ? start->dump() : "no answer") << service.Diagnostics();
    std::this_thread::sleep_for(3s);
    const auto status =
        client.Request("rstatus", "Recorder_GetStatus", {{"port_id", "Rec1"}, {"head_id", 1}});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["data"]["status"], "Rec") << status->dump();

    EXPECT_EQ(service.Stop(), 0) << service.Diagnostics();
    const std::filesystem::path file = service.Recordings() / "cut.mxf";
    ASSERT_TRUE(std::filesystem::exists(file)) << service.Diagnostics();
    // ffprobe decodes every frame of the finished file; the recording ran about three seconds.
    const std::string frames = Shell(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -of csv=p=0 '" +
        file.string() + "'");
    EXPECT_GE(std::atoi(frames.c_str()), 25) << frames;
    // Our reader opens it too, with the same number of frames.
    readertest::Library library;
    ASSERT_TRUE(library.IsLoaded()) << library.LastError();
    IKRMovieReader* reader = library.CreateReader();
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;
    MovieOpenParams open{};
    open.targetFrameRate = Rational{25, 1};
    open.timeBase = 10'000'000;
    open.channelsPerGroup = 2;
    open.demuxerKind = 1;
    ASSERT_TRUE(reader->Init(kr::MakeView(file.string()), open, err)) << kr::ToString(err.GetFullText());
    const MovieInfo info = reader->GetInfo(err);
    EXPECT_FALSE(info.growing);
    EXPECT_EQ(info.durationFrames, std::atoi(frames.c_str()));
}

// Repeated pictures once: what a real-time input or an output waiting for data shows twice
// under load says nothing about the order.
std::vector<int> WithoutRepeats(const std::vector<int>& lumas) {
    std::vector<int> once;
    for (int luma : lumas) {
        if (once.empty() || std::abs(luma - once.back()) > 2) {
            once.push_back(luma);
        }
    }
    return once;
}

// The pictures between the black before play started and the black after it ended.
std::vector<int> Played(const std::vector<int>& lumas) {
    constexpr int kBlack = 20;
    auto first = std::find_if(lumas.begin(), lumas.end(), [](int luma) { return luma > kBlack; });
    auto last = std::find_if(lumas.rbegin(), lumas.rend(), [](int luma) { return luma > kBlack; }).base();
    return first < last ? std::vector<int>(first, last) : std::vector<int>();
}

// How many pictures from the start of `pictures` go forward through the input's ramp of
// `step`, which starts again at `low` after `high`. A real-time recorder under load may leave
// out a picture now and then, so a step forward may be longer than one picture.
size_t ForwardFromStart(const std::vector<int>& pictures, int step, int low, int high) {
    constexpr int kLongestStep = 5;
    size_t run = pictures.empty() ? 0 : 1;
    for (; run < pictures.size(); ++run) {
        const int from = pictures[run - 1];
        const int to = pictures[run];
        const bool onwards = to > from && to <= from + kLongestStep * step + 2;
        const bool again =
            to < from && from >= high - kLongestStep * step - 2 && to <= low + kLongestStep * step + 2;
        if (!onwards && !again) {
            break;
        }
    }
    return run;
}

TEST(ServiceEndToEnd, ARecordingIsPlayedToAirFromItsStartWhileItIsStillBeingWritten) {
    Service service;
    MakeInputRamp(service.Media() / "input.mkv", 40);
    service.board["videoSources"][0]["connector"] = (service.Media() / "input.mkv").string();
    // The recording is played from the folder it is written to.
    service.channel["media"] = (service.Recordings() / "*.mxf").string();
    ASSERT_TRUE(service.Start()) << service.Diagnostics();
    Client client(service.Port());

    const auto cue = client.Request("rcue", "Recorder_Cue", Recorder("growing"));
    ASSERT_TRUE(cue && (*cue)["status"] == "Ok")
        << (cue ? cue->dump() : "no answer") << service.Diagnostics();
    const auto start =
        client.Request("rstart", "Recorder_Start", {{"port_id", "Rec1"}, {"head_id", 1}, {"time", 0}});
    ASSERT_TRUE(start && (*start)["status"] == "Ok")
        << (start ? start->dump() : "no answer") << service.Diagnostics();
    // A few seconds of recording ahead of the player.
    std::this_thread::sleep_for(3s);

    const auto play = client.Request("cue", "Player_CueFile", CueFile("growing"), 60s);
    ASSERT_TRUE(play && (*play)["status"] == "Ok")
        << (play ? play->dump() : "no answer") << service.Diagnostics();
    const auto onAir =
        client.Request("play", "Player_Play", {{"port_id", "Player1"}, {"head_id", 1}, {"time", 0}});
    ASSERT_TRUE(onAir && (*onAir)["status"] == "Ok")
        << (onAir ? onAir->dump() : "no answer") << service.Diagnostics();
    // Two loops of the input on air, however slowly the machine gets there.
    constexpr int64_t kFrame = 400'000;
    int64_t position = 0;
    for (int poll = 0; poll < 600 && position < 80 * kFrame; ++poll) {
        std::this_thread::sleep_for(100ms);
        const auto status = client.Request("s" + std::to_string(poll), "Player_GetStatus",
                                           {{"port_id", "Player1"}, {"head_id", 1}});
        ASSERT_TRUE(status.has_value()) << service.Diagnostics();
        position = (*status)["data"].value("position", int64_t{0});
    }
    EXPECT_GE(position, 80 * kFrame) << service.Diagnostics();
    const auto stop =
        client.Request("rstop", "Recorder_Stop", {{"port_id", "Rec1"}, {"head_id", 1}, {"time", 0}});
    ASSERT_TRUE(stop.has_value()) << service.Diagnostics();
    // Once finished, the file plays on to its last picture, and the head stops there.
    std::string state;
    for (int poll = 0; poll < 1200 && state != "Stop"; ++poll) {
        std::this_thread::sleep_for(100ms);
        const auto status = client.Request("e" + std::to_string(poll), "Player_GetStatus",
                                           {{"port_id", "Player1"}, {"head_id", 1}});
        ASSERT_TRUE(status.has_value()) << service.Diagnostics();
        state = (*status)["data"].value("status", std::string());
        position = (*status)["data"].value("position", int64_t{0});
    }
    EXPECT_EQ(state, "Stop") << service.Diagnostics();
    EXPECT_EQ(service.Stop(), 0) << service.Diagnostics();

    // What went on air is the whole recording, picture after picture from its first to its
    // last, and the recording is the input's ramp in order.
    const std::vector<int> recordedFrames = CentreLumas(service.Recordings() / "growing.mxf");
    EXPECT_NEAR(position / kFrame, static_cast<int64_t>(recordedFrames.size()), 1);
    const std::vector<int> played = WithoutRepeats(Played(CentreLumas(service.ProgramFile())));
    const std::vector<int> recorded = WithoutRepeats(recordedFrames);
    ASSERT_GE(played.size(), 60u) << Joined(played) << service.Diagnostics();
    ASSERT_EQ(played.size(), recorded.size())
        << "on air:   " << Joined(played) << "\nrecorded: " << Joined(recorded);
    for (size_t i = 0; i < played.size(); ++i) {
        ASSERT_NEAR(played[i], recorded[i], 2)
            << "picture " << i << "\non air:   " << Joined(played) << "\nrecorded: " << Joined(recorded);
    }
    EXPECT_NEAR(played.front(), 40, 2) << "the recording's first picture goes on air first";
    EXPECT_EQ(ForwardFromStart(played, 5, 40, 235), played.size()) << Joined(played);
}

}  // namespace
}  // namespace e2e
