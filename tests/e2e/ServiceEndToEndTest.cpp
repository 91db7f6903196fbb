// The built CorvaneW with the real libReelkit.so, driven over TCP as an automation client
// drives it, on the real-time virtual board whose program output goes to a file that ffmpeg
// reads back.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "GlyphonTestEngine.h"
#include "ReaderTestSupport.h"
#include "ServiceHarness.h"

namespace e2e {
namespace {

// A clip whose pictures tell their number by their luma (40, 43, 46, ...), at the board's
// format: MPEG-2 4:2:2 long GOP 1080i25 with two sound channels in MXF, as ffmpeg writes it.
void MakeRampClip(const std::filesystem::path& path, int frames) {
    Shell("ffmpeg -v error -y -f lavfi -i \"color=c=black:s=1920x1080:r=25:d=" + std::to_string(frames / 25.0) +
          ",format=yuv422p,geq=lum='40+N*3':cb=128:cr=128,setfield=tff\" -f lavfi -i "
          "\"sine=frequency=1000:sample_rate=48000\" -shortest -c:v mpeg2video -b:v 30M -g 12 -bf 2 "
          "-flags +ildct+ilme -top 1 -c:a pcm_s16le -ac 2 '" +
          path.string() + "' 2>&1");
}

json CueFile(const std::string& mediaId) {
    return {{"port_id", "Player1"},         {"head_id", 1},
            {"media_id", mediaId},          {"mark_in", 0},
            {"mark_out", -1},               {"in_transition_type", "Cut"},
            {"in_transition_duration", 0},  {"out_transition_type", "Cut"},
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

    const char* kinds[] = {"System_GetInfo",      "Player_CueLive",        "Player_CueFile",
                           "Player_Play",         "Player_SetOutParams",   "Player_GoTo",
                           "Player_Stop",         "Player_Eject",          "Player_GetStatus",
                           "Recorder_GetTime",    "Recorder_SetMode",      "Recorder_Cue",
                           "Recorder_Start",      "Recorder_Stop",         "Recorder_Cancel",
                           "Recorder_SetDuration", "Recorder_GetStatus",   "DSK_Cue",
                           "DSK_Play",            "DSK_Continue",          "DSK_Stop",
                           "DSK_Eject",           "DSK_Reset",             "ZETA_DSK_TEST",
                           "DSK_GetStatus",       "ExitLayer",             "DskScript",
                           "Audio_SetNormProfile", "Audio_SetRouteProfile", "Audio_SetAC3Profile",
                           "SCTE_SetMessage",     "GetStatus",             "SetSubtitle",
                           "Teletext_Unknown",    "Cancel"};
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

// The channel's first DSK layer rendered by the test graphics engine on the engine port of
// channel 0: a client's cue, play and stop reach the engine, and its answers the client.
TEST(ServiceEndToEnd, DskCommandsOfAClientReachTheGraphicsEngineAndItsAnswersComeBack) {
    Service service;
    service.channel["dsk_layer_cnt"] = 1;
    service.channel["dsk_folder"] = (service.Media().parent_path() / "graphics").string() + "/";
    ASSERT_TRUE(service.Start()) << service.Diagnostics();
    peers::GlyphonTestEngine engine;
    ASSERT_TRUE(engine.Connect(5565)) << service.Diagnostics();
    ASSERT_TRUE(engine.WaitFor([](const peers::sServiceMessage& m) { return m.json.contains("board1"); }))
        << service.Diagnostics();
    EXPECT_EQ(engine.Messages()[0].json["renderNumber"], 2);
    Client client(service.Port());
    ASSERT_TRUE(client.Connected());

    const json title = json::array({{{"name", "title"}, {"value", "Evening \"news\""}}});
    const auto cue = client.Request("c", "DSK_Cue",
                                    {{"layer_id", 1},
                                     {"head_id", 1},
                                     {"graphics_id", "news/lower third"},
                                     {"enable_audio", false},
                                     {"dsk_data", title}});
    ASSERT_TRUE(cue.has_value()) << service.Diagnostics();
    EXPECT_EQ((*cue)["status"], "Ok") << cue->dump();
    const auto sent = engine.LastCommand("DSK_Cue");
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->json["params"]["graphics_id"], "news/lower third");
    EXPECT_EQ(sent->json["params"]["dsk_data"], title);

    const json now = {{"layer_id", 1}, {"head_id", 1}, {"time", 0}, {"transition_type", "Cut"},
                      {"transition_duration", 0}};
    const auto play = client.Request("p", "DSK_Play", now);
    ASSERT_TRUE(play.has_value()) << service.Diagnostics();
    EXPECT_EQ((*play)["status"], "Ok") << play->dump();
    EXPECT_TRUE(engine.LastCommand("DSK_Play").has_value());
    const auto stop = client.Request("s", "DSK_Stop", now);
    ASSERT_TRUE(stop.has_value()) << service.Diagnostics();
    EXPECT_EQ((*stop)["status"], "Ok") << stop->dump();
    EXPECT_TRUE(engine.LastCommand("DSK_Stop").has_value());

    // The engine refuses a load: the client gets the engine's reason.
    engine.SetRule("DSK_Cue", peers::sAnswerRule{peers::sAnswerRule::kError, "no such graphic"});
    const auto refused = client.Request("r", "DSK_Cue",
                                        {{"layer_id", 1},
                                         {"head_id", 2},
                                         {"graphics_id", "missing"},
                                         {"enable_audio", false},
                                         {"dsk_data", json::array()}});
    ASSERT_TRUE(refused.has_value()) << service.Diagnostics();
    EXPECT_EQ((*refused)["status"], "Error") << refused->dump();
    EXPECT_EQ((*refused)["message"], "no such graphic") << refused->dump();

    EXPECT_EQ(service.Stop(), 0) << service.Diagnostics();
    EXPECT_TRUE(engine.WaitForText("Exit"));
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
    const auto play = client.Request("play", "Player_Play", {{"port_id", "Player1"}, {"head_id", 1}, {"time", 0}});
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
    ASSERT_TRUE(cue && (*cue)["status"] == "Ok") << (cue ? cue->dump() : "no answer") << service.Diagnostics();
    const auto start = client.Request("rstart", "Recorder_Start", {{"port_id", "Rec1"}, {"head_id", 1}, {"time", 0}});
    ASSERT_TRUE(start && (*start)["status"] == "Ok") << (start ? start->dump() : "no answer") << service.Diagnostics();
    std::this_thread::sleep_for(3s);
    const auto status = client.Request("rstatus", "Recorder_GetStatus", {{"port_id", "Rec1"}, {"head_id", 1}});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["data"]["status"], "Rec") << status->dump();

    EXPECT_EQ(service.Stop(), 0) << service.Diagnostics();
    const std::filesystem::path file = service.Recordings() / "cut.mxf";
    ASSERT_TRUE(std::filesystem::exists(file)) << service.Diagnostics();
    // ffprobe decodes every frame of the finished file; the recording ran about three seconds.
    const std::string frames = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                     "stream=nb_read_frames -of csv=p=0 '" + file.string() + "'");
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

}  // namespace
}  // namespace e2e
