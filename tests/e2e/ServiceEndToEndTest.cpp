// The built CorvaneW with the real libReelkit.so, driven over TCP as an automation client
// drives it, on the real-time virtual board whose program output goes to a file that ffmpeg
// reads back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <regex>
#include <set>

#include "GlyphonTestEngine.h"
#include "ReaderTestSupport.h"
#include "ServiceHarness.h"
#include "SoundMeter.h"
#include "StalledTcpReceiver.h"

namespace e2e {
namespace {

// An input whose pictures tell their number by their luma (40, 45, 50, ...), small and
// losslessly coded so that the board's input decodes it at once; the board plays it in a loop.
// Its sound is a 1 kHz tone at -20 dBFS on both sides (whole periods in a loop, so it loops
// without a click).
void MakeInputRamp(const std::filesystem::path& path, int frames) {
    const std::string seconds = std::to_string(frames / 25.0);
    Shell("ffmpeg -v error -y -f lavfi -i \"color=c=black:s=320x180:r=25:d=" + seconds +
          ",format=yuv422p,geq=lum='40+N*5':cb=128:cr=128\" -f lavfi -i "
          "\"aevalsrc=0.1*sin(2*PI*1000*t)|0.1*sin(2*PI*1000*t):s=48000:d=" +
          seconds + "\" -c:v ffv1 -c:a pcm_f32le '" + path.string() + "' 2>&1");
}

// A sound stream of a file as ffmpeg decodes it, as 48 kHz float on `channels` channels.
std::vector<float> DecodedSound(const std::filesystem::path& file, int stream = 0, int channels = 2) {
    const std::string bytes =
        Shell("ffmpeg -v error -i '" + file.string() + "' -map 0:a:" + std::to_string(stream) +
              " -f f32le -ac " + std::to_string(channels) + " -ar 48000 - 2>/dev/null");
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// What a sound stream carries where it is not silent: on each channel a tone of `frequency`
// at `dbfs`, heard for at least `seconds` in all. The stream is read in windows of half a frame.
// A live input that a loaded machine decodes late repeats its picture and leaves that frame
// silent, on air as in a recording: silent windows, and the windows beside them (a codec smears
// the edge of a silence), are left out of the measure; every other window must carry the tone,
// its level within `tolerance` over them all.
void ExpectTone(const std::vector<float>& sound, int channels, double seconds, double frequency, double dbfs,
                double tolerance, const std::string& what) {
    constexpr size_t kWindow = 960;
    // A tone of this level passes zero in a sample or two; a longer quiet run is a silence.
    constexpr int kQuietRun = 3;
    const auto hasSilence = [](const float* window) {
        int quiet = 0;
        for (size_t i = 0; i < kWindow; ++i) {
            quiet = std::fabs(window[i]) < 1e-3f ? quiet + 1 : 0;
            if (quiet >= kQuietRun) {
                return true;
            }
        }
        return false;
    };
    for (int channel = 0; channel < channels; ++channel) {
        const std::vector<float> samples = soundmeter::Channel(sound, channels, channel);
        const size_t windows = samples.size() / kWindow;
        std::vector<bool> silent(windows);
        for (size_t w = 0; w < windows; ++w) {
            silent[w] = hasSilence(samples.data() + w * kWindow);
        }
        std::vector<float> heard;
        double frequencies = 0;
        size_t measured = 0;
        for (size_t w = 1; w + 1 < windows; ++w) {
            if (silent[w - 1] || silent[w] || silent[w + 1]) {
                continue;
            }
            const std::vector<float> window(samples.begin() + static_cast<ptrdiff_t>(w * kWindow),
                                            samples.begin() + static_cast<ptrdiff_t>((w + 1) * kWindow));
            const double level = soundmeter::SineLevelDbfs(window);
            const double pitch = soundmeter::Frequency(window);
            ASSERT_NEAR(level, dbfs, tolerance + 1.0)
                << what << ", channel " << channel + 1 << ": window at sample " << w * kWindow;
            ASSERT_NEAR(pitch, frequency, 10.0)
                << what << ", channel " << channel + 1 << ": window at sample " << w * kWindow;
            heard.insert(heard.end(), window.begin(), window.end());
            frequencies += pitch;
            ++measured;
        }
        ASSERT_GT(measured, 0u) << what << ": silent on channel " << channel + 1;
        EXPECT_GE(heard.size(), static_cast<size_t>(seconds * 48'000)) << what << ", channel " << channel + 1;
        EXPECT_NEAR(soundmeter::SineLevelDbfs(heard), dbfs, tolerance) << what << ", channel " << channel + 1;
        EXPECT_NEAR(frequencies / static_cast<double>(measured), frequency, 2.0)
            << what << ", channel " << channel + 1;
    }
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

// How many frames of the program output never reached its connector's file whole: those the
// connector said it dropped because its destination did not keep up, and those the board
// skipped to catch up with its clock (an instrumented build on a busy machine); 0 when neither
// said anything.
int FramesTheOutputDropped(const Service& service) {
    const std::string errors = service.Errors();
    int frames = 0;
    const std::string dropped = " frames dropped, ";
    const size_t at = errors.rfind(dropped);
    if (at != std::string::npos) {
        size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(errors[start - 1]))) {
            --start;
        }
        frames += std::stoi(errors.substr(start, at - start));
    }
    static const std::regex kSkipped(
        R"(output 'Main' fell \d+ frames behind its clock; frames (\d+) to (\d+) skipped)");
    for (auto it = std::sregex_iterator(errors.begin(), errors.end(), kSkipped); it != std::sregex_iterator();
         ++it) {
        frames += std::stoi((*it)[2]) - std::stoi((*it)[1]) + 1;
    }
    return frames;
}

// How many of a play's first pictures ran hidden because the player reached its start less
// than four frames ahead (a loaded machine): the file keeps its time and shows from there.
int PicturesStartedHidden(const Service& service) {
    const std::string errors = service.Errors();
    const std::string said = "Will play with offset in future ";
    const size_t at = errors.rfind(said);
    return at == std::string::npos ? 0 : std::atoi(errors.c_str() + at + said.size());
}

// The clip of `frames` ramp pictures (40, 43, ...) went on air from its first picture, each
// once and in order. Frames the output connector dropped come out of its file as repeats of
// the picture before them, so for each drop it admits, one picture may be missing or repeated;
// the order must hold whatever happened.
void ExpectTheClipOnAirInOrder(const std::vector<int>& lumas, int frames, const Service& service) {
    const int dropped = FramesTheOutputDropped(service);
    if (dropped == 0) {
        const int hidden = PicturesStartedHidden(service);
        int first = 0;
        EXPECT_GE(LongestRamp(lumas, first), static_cast<size_t>(frames - 1 - hidden))
            << Joined(lumas) << service.Diagnostics();
        EXPECT_NEAR(first, 40 + 3 * hidden, 2) << "the clip's first picture goes on air first\n"
                                               << Joined(lumas) << service.Diagnostics();
        return;
    }
    // The clip follows the last black picture before it: the channel's start may show other
    // pictures first (the SCTE sender's white test picture), and its stop shows black again.
    const auto isBlack = [](int luma) { return luma <= 20; };
    const auto end = std::find_if_not(lumas.rbegin(), lumas.rend(), isBlack).base();
    const auto begin = std::find_if(std::make_reverse_iterator(end), lumas.rend(), isBlack).base();
    std::vector<int> pictures;
    for (auto it = begin; it != end; ++it) {
        pictures.push_back((*it - 40 + 1) / 3);
    }
    ASSERT_FALSE(pictures.empty()) << Joined(lumas) << service.Diagnostics();
    EXPECT_TRUE(std::is_sorted(pictures.begin(), pictures.end())) << Joined(lumas);
    EXPECT_LE(pictures.front(), dropped + PicturesStartedHidden(service))
        << "the clip's first picture goes on air first";
    const auto shown = std::set<int>(pictures.begin(), pictures.end()).size();
    EXPECT_GE(static_cast<int>(shown), frames - dropped) << Joined(lumas);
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
    // All of them are answered within two seconds on an idle machine; the request's usual patience
    // leaves room for an instrumented build on a busy one.
    std::set<std::string> unanswered;
    for (const char* kind : kinds) {
        const auto answer = client.Request(std::string("k-") + kind, kind);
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
// channel 0 (this run's own): a client's cue, play and stop reach the engine, and its answers the client.
TEST(ServiceEndToEnd, DskCommandsOfAClientReachTheGraphicsEngineAndItsAnswersComeBack) {
    Service service;
    service.channel["dsk_layer_cnt"] = 1;
    service.channel["dsk_folder"] = (service.Media().parent_path() / "graphics").string() + "/";
    ASSERT_TRUE(service.Start()) << service.Diagnostics();
    peers::GlyphonTestEngine engine;
    ASSERT_TRUE(engine.Connect(service.EnginePort())) << service.Diagnostics();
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

    const json now = {
        {"layer_id", 1}, {"head_id", 1}, {"time", 0}, {"transition_type", "Cut"}, {"transition_duration", 0}};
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

constexpr int64_t kFrame = 400'000;  // 100-ns units

bool Stopped(const json& data) {
    return data.value("status", std::string()) == "Stop";
}

// Whether a recorder's status says it holds `frames` frames.
std::function<bool(const json&)> RecordedFor(int64_t frames) {
    const int64_t duration = frames * kFrame;
    return [duration](const json& data) { return data.value("actual_duration", int64_t{0}) >= duration; };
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
    // The clip's forty frames on air: the head stops on its last picture.
    ASSERT_TRUE(AwaitPlayer(client, Stopped).has_value()) << "the clip's end" << service.Diagnostics();
    EXPECT_EQ(service.Stop(), 0) << service.Diagnostics();

    ExpectTheClipOnAirInOrder(CentreLumas(service.ProgramFile()), 40, service);
}

TEST(ServiceEndToEnd, AProgramOutputSentOverUdpCarriesTheClipOnAir) {
    Service service;
    UdpReceiver viewer;
    MakeRampClip(service.Media() / "ramp.mxf", 40);
    // The network output as the demonstration setup writes it, at a small size.
    service.board["titleTargets"][0]["connector"] = {
        {"url", "udp://127.0.0.1:" + std::to_string(viewer.Port()) + "?pkt_size=1316"},
        {"format", "mpegts"},
        {"videoBitRate", 2'000'000},
        {"width", 320},
        {"height", 180}};
    ASSERT_TRUE(service.Start()) << service.Diagnostics();
    Client client(service.Port());
    const auto cue = client.Request("cue", "Player_CueFile", CueFile("ramp"));
    ASSERT_TRUE(cue && (*cue)["status"] == "Ok")
        << (cue ? cue->dump() : "no answer") << service.Diagnostics();
    const auto play =
        client.Request("play", "Player_Play", {{"port_id", "Player1"}, {"head_id", 1}, {"time", 0}});
    ASSERT_TRUE(play && (*play)["status"] == "Ok")
        << (play ? play->dump() : "no answer") << service.Diagnostics();
    ASSERT_TRUE(AwaitPlayer(client, Stopped).has_value()) << "the clip's end" << service.Diagnostics();
    EXPECT_EQ(service.Stop(), 0) << service.Diagnostics();

    const std::filesystem::path received = service.Media() / "received.ts";
    WriteFile(received, viewer.Stop());
    ExpectTheClipOnAirInOrder(CentreLumas(received), 40, service);
    // The clip's sound (ffmpeg's 1 kHz sine) is heard at the clip's own level while it plays; MP2
    // moves the level a little.
    const double clipLevel =
        soundmeter::SineLevelDbfs(soundmeter::Channel(DecodedSound(service.Media() / "ramp.mxf"), 2, 0));
    ExpectTone(DecodedSound(received), 2, 1.4, 1000.0, clipLevel, 0.5, "the UDP output");
}

// A network output whose receiver stops reading must not hold the service when it is told to stop:
// the output's waits on the network end with the stop.
TEST(ServiceEndToEnd, SigtermEndsTheServiceWhileItsOutputsTcpReceiverReadsNothing) {
    Service service;
    StalledTcpReceiver receiver;
    // Raw pictures with a small send buffer: more than both ends hold, so the encoder waits in
    // its writes for as long as the receiver reads nothing.
    service.board["titleTargets"][0]["connector"] = {
        {"url", "tcp://127.0.0.1:" + std::to_string(receiver.Port()) + "?send_buffer_size=8192"},
        {"format", "nut"},
        {"videoCodec", "rawvideo"},
        {"audioCodec", "pcm_f32le"},
        {"width", 720},
        {"height", 576},
        {"queueFrames", 2}};
    ASSERT_TRUE(service.Start()) << service.Diagnostics();
    ASSERT_TRUE(receiver.Accept()) << service.Diagnostics();
    // The output is stuck once its queue overflows.
    const auto overflowBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (service.Errors().find("does not keep up") == std::string::npos &&
           std::chrono::steady_clock::now() < overflowBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(service.Errors().find("does not keep up"), std::string::npos) << service.Diagnostics();

    const auto start = std::chrono::steady_clock::now();
    // The harness waits a minute at most: a stop that waits on the receiver never ends.
    const std::optional<int> code = service.Stop();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    receiver.Close();
    ASSERT_TRUE(code.has_value()) << "the service still waited on the receiver after a minute";
    EXPECT_EQ(*code, 0) << service.Diagnostics();
    RecordProperty("stop_ms", std::to_string(took));
    std::printf("stopping the service took %lld ms\n", static_cast<long long>(took));
}

json Recorder(const std::string& mediaId) {
    return {{"port_id", "Rec1"}, {"head_id", 1}, {"media_id", mediaId}, {"duration", 0}};
}

TEST(ServiceEndToEnd, SigtermDuringARecordingEndsCleanlyWithEveryFrameInTheFile) {
    Service service;
    service.RecordSmallest();
    ASSERT_TRUE(service.Start()) << service.Diagnostics();
    Client client(service.Port());
    const auto cue = client.Request("rcue", "Recorder_Cue", Recorder("cut"));
    ASSERT_TRUE(cue && (*cue)["status"] == "Ok")
        << (cue ? cue->dump() : "no answer") << service.Diagnostics();
    const auto start =
        client.Request("rstart", "Recorder_Start", {{"port_id", "Rec1"}, {"head_id", 1}, {"time", 0}});
    ASSERT_TRUE(start && (*start)["status"] == "Ok")
        << (start ? start->dump() : "no answer") << service.Diagnostics();
    // The stop comes once the recorder says it holds a second of pictures, however fast a
    // loaded machine lets it capture them.
    const auto status = AwaitRecorder(client, RecordedFor(25));
    ASSERT_TRUE(status.has_value()) << "a second recorded" << service.Diagnostics();
    const int64_t recordedFrames = (*status)["actual_duration"].get<int64_t>() / kFrame;
    EXPECT_EQ((*status)["status"], "Rec") << status->dump();

    EXPECT_EQ(service.Stop(), 0) << service.Diagnostics();
    const std::filesystem::path file = service.Recordings() / "cut.mxf";
    ASSERT_TRUE(std::filesystem::exists(file)) << service.Diagnostics();
    // ffprobe decodes every frame of the finished file: at least those captured before the stop.
    const std::string frames = Shell(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -of csv=p=0 '" +
        file.string() + "'");
    EXPECT_GE(std::atoi(frames.c_str()), recordedFrames) << frames;
    // Our reader opens it too, with the same number of frames.
    readertest::Library library;
    ASSERT_TRUE(library.IsLoaded()) << library.LastError();
    IKRMovieReader* reader = library.CreateReader();
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;
    ASSERT_TRUE(reader->Init(kr::MakeView(file.string()), readertest::OpenParams(1), err))
        << kr::ToString(err.GetFullText());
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

// The pictures of a play: those after the last black picture before it (the output may show
// a stray picture while the board starts), up to the black after it, if any.
std::vector<int> Played(const std::vector<int>& lumas) {
    constexpr int kBlack = 20;
    const auto shown = [](int luma) { return luma > kBlack; };
    const auto last = std::find_if(lumas.rbegin(), lumas.rend(), shown).base();
    const auto first = std::find_if_not(std::make_reverse_iterator(last), lumas.rend(), shown).base();
    return std::vector<int>(first, last);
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

// How many of `shown` are found in `source` one after the other, each after the one before.
size_t PicturesInOrderWithin(const std::vector<int>& shown, const std::vector<int>& source) {
    size_t found = 0;
    for (size_t at = 0; found < shown.size() && at < source.size(); ++at) {
        if (std::abs(shown[found] - source[at]) <= 2) {
            ++found;
        }
    }
    return found;
}

TEST(ServiceEndToEnd, ARecordingIsPlayedToAirFromItsStartWhileItIsStillBeingWritten) {
    Service service;
    // The recording is larger than the program output: the player fits its width to the output's
    // and the output shows its top. Its flat pictures tell their number anywhere.
    service.RecordSmallest();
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
    ASSERT_TRUE(AwaitRecorder(client, RecordedFor(75)).has_value())
        << "three seconds recorded" << service.Diagnostics();

    const auto play = client.Request("cue", "Player_CueFile", CueFile("growing"), 60s);
    ASSERT_TRUE(play && (*play)["status"] == "Ok")
        << (play ? play->dump() : "no answer") << service.Diagnostics();
    const auto onAir =
        client.Request("play", "Player_Play", {{"port_id", "Player1"}, {"head_id", 1}, {"time", 0}});
    ASSERT_TRUE(onAir && (*onAir)["status"] == "Ok")
        << (onAir ? onAir->dump() : "no answer") << service.Diagnostics();
    // More than a loop of the input on air, however slowly the machine gets there.
    const auto playing = AwaitPlayer(
        client, [](const json& data) { return data.value("position", int64_t{0}) >= 50 * kFrame; });
    ASSERT_TRUE(playing.has_value()) << "fifty frames played" << service.Diagnostics();
    const auto stop =
        client.Request("rstop", "Recorder_Stop", {{"port_id", "Rec1"}, {"head_id", 1}, {"time", 0}});
    ASSERT_TRUE(stop.has_value()) << service.Diagnostics();
    // Once finished, the file plays on to its last picture, and the head stops there.
    const auto stopped = AwaitPlayer(client, Stopped);
    ASSERT_TRUE(stopped.has_value()) << "the recording's end" << service.Diagnostics();
    const int64_t position = stopped->value("position", int64_t{0});
    EXPECT_EQ(service.Stop(), 0) << service.Diagnostics();

    // What went on air is the recording from its first picture to its last, in order, and the
    // recording is the input's ramp in order. The player's position says it played every
    // picture; the program file may lack a few that its encoder dropped under load.
    const std::vector<int> recordedFrames = CentreLumas(service.Recordings() / "growing.mxf");
    EXPECT_NEAR(position / kFrame, static_cast<int64_t>(recordedFrames.size()), 1);
    const std::vector<int> played = WithoutRepeats(Played(CentreLumas(service.ProgramFile())));
    const std::vector<int> recorded = WithoutRepeats(recordedFrames);
    const std::string both = "\non air:   " + Joined(played) + "\nrecorded: " + Joined(recorded);
    ASSERT_GE(played.size(), recorded.size() * 9 / 10) << both << service.Diagnostics();
    EXPECT_EQ(PicturesInOrderWithin(played, recorded), played.size()) << both << service.Diagnostics();
    EXPECT_NEAR(played.front(), recorded.front(), 2)
        << "the recording's first picture goes on air first" << both;
    EXPECT_NEAR(played.back(), recorded.back(), 2)
        << "the recording's last picture is the last on air" << both;
    EXPECT_EQ(ForwardFromStart(recorded, 5, 40, 235), recorded.size()) << both;
    // The input's tone is in the recording's two tracks and went to air with its pictures.
    for (int track = 0; track < 2; ++track) {
        const std::vector<float> mono = DecodedSound(service.Recordings() / "growing.mxf", track, 1);
        ExpectTone(mono, 1, 2.0, 1000.0, -20.0, 0.2, "recorded track " + std::to_string(track + 1));
    }
    ExpectTone(DecodedSound(service.ProgramFile()), 2, 2.0, 1000.0, -20.0, 0.5, "the recording on air");
}

}  // namespace
}  // namespace e2e
