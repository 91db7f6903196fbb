// The sound a channel puts on air, heard on the board's output. Clips carry a known tone on
// each of their sound pairs and are played through the channel's own commands; the output
// carries each tone at its level from the first sample of the frame its picture shows, on the
// channels of its pair, silence where nothing is heard, and ramps over a fade's and a mix's
// frames as the picture does.

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "PlayoutBench.h"
#include "SoundMeter.h"

namespace playout {
namespace {

// 1 kHz and 750 Hz fit whole periods in a frame of 1920 samples, so each frame of a clip starts
// at the tone's peak.
constexpr scripted::Tone kPair1{1000.0, 0.1};  // -20 dBFS
constexpr scripted::Tone kPair2{750.0, 0.05};  // -26 dBFS
constexpr scripted::Tone kNone{1000.0, 0.0};
constexpr int kChannels = 4;  // Main has languages 1 and 2: pairs 1 and 2

scripted::MovieScript Clip(int tag, scripted::Tone pair1 = kPair1, scripted::Tone pair2 = kPair2) {
    scripted::MovieScript script;
    script.tag = tag;
    script.audioChannels = {2, 2};
    script.tones = {pair1, pair2};
    return script;
}

class PlayoutSound : public PlayoutBench {
protected:
    PlayoutSound() = default;
    explicit PlayoutSound(const std::string& boardJson) : PlayoutBench(boardJson) {}
    void SetUp() override { Start(); }

    void CueAndPlay(const std::string& name, const scripted::MovieScript& script, int64_t at,
                    const std::string& transition = "", const std::string& port = "Player1") {
        AddMovie(name, script);
        CueFile("cue-" + name, name, transition, port);
        ASSERT_EQ(AwaitAnswer("cue-" + name), "Ok");
        ASSERT_LT(Now(), at);
        Play("play-" + name, at, 1.0, port);
        ASSERT_EQ(StatusOf("play-" + name), "Ok");
    }

    // A channel of the output's sound over frames [from, to).
    std::vector<float> Heard(int64_t from, int64_t to, int channel) const {
        const hbsdk::MixedSound sound = board.OutputSound("Main", from, to - from);
        EXPECT_EQ(sound.channels, kChannels);
        return soundmeter::Channel(sound.samples, sound.channels, channel);
    }
    // The first sample of a frame on a channel.
    float FirstSampleOf(int64_t frame, int channel) const { return Heard(frame, frame + 1, channel).front(); }

    // Each frame of [from, to) carries the tones on their channels at their levels (0.1 dB), and
    // the stretch has the tones' frequencies.
    ::testing::AssertionResult Carries(int64_t from, int64_t to, scripted::Tone pair1,
                                       scripted::Tone pair2) const {
        const scripted::Tone tones[] = {pair1, pair1, pair2, pair2};
        for (int channel = 0; channel < kChannels; ++channel) {
            const scripted::Tone& tone = tones[channel];
            for (int64_t frame = from; frame < to; ++frame) {
                const std::vector<float> heard = Heard(frame, frame + 1, channel);
                if (tone.amplitude == 0) {
                    if (!soundmeter::Silent(heard)) {
                        return ::testing::AssertionFailure()
                               << "channel " << channel + 1 << " not silent on frame " << frame;
                    }
                    continue;
                }
                const double level = soundmeter::SineLevelDbfs(heard);
                if (std::fabs(level - soundmeter::Dbfs(tone.amplitude)) > 0.1) {
                    return ::testing::AssertionFailure()
                           << "channel " << channel + 1 << " at " << level << " dBFS on frame " << frame;
                }
            }
            if (tone.amplitude != 0) {
                const double frequency = soundmeter::Frequency(Heard(from, to, channel));
                if (std::fabs(frequency - tone.frequency) > 1.0) {
                    return ::testing::AssertionFailure()
                           << "channel " << channel + 1 << " at " << frequency << " Hz";
                }
            }
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Silent(int64_t from, int64_t to) const {
        return Carries(from, to, kNone, kNone);
    }
    // The first frame from `from` on whose picture shows something.
    int64_t FirstShown(int64_t from) const {
        while (from < Now() && OnAir(from) == "-") {
            ++from;
        }
        return from;
    }
};

TEST_F(PlayoutSound, ACutIsHeardOnEachPairFromTheFirstSampleOfTheFrameThePictureShows) {
    const int64_t start = Now() + 20;
    CueAndPlay("clip", Clip(11), start);
    StepTo(start + 30);
    const int64_t shown = FirstShown(start - 10);
    EXPECT_EQ(shown, start);
    EXPECT_TRUE(Silent(start - 10, shown));
    EXPECT_TRUE(Carries(shown, shown + 25, kPair1, kPair2));
    // Sample for sample: the last one before the picture is silent, the first with it is the
    // clip's first.
    const std::vector<float> around = Heard(shown - 1, shown + 1, 0);
    EXPECT_EQ(around[1919], 0.0f);
    EXPECT_EQ(around[1920], static_cast<float>(kPair1.amplitude));
    EXPECT_EQ(FirstSampleOf(shown, 2), static_cast<float>(kPair2.amplitude));
}

TEST_F(PlayoutSound, AFadeRampsTheSoundOverTheFramesThePictureFadesIn) {
    // A fade comes from a picture on air (from black the player cuts).
    const int64_t first = Now() + 10;
    CueAndPlay("silent", Clip(20, kNone, kNone), first, "", "Player2");
    StepTo(first + 5);
    const int64_t start = Now() + 20;
    CueAndPlay("clip", Clip(12), start, R"(,"in_transition_type":"fade","in_transition_duration":4000000)");
    StepTo(start + 25);
    EXPECT_TRUE(Silent(start - 5, start));
    for (int64_t k = 0; k <= 10; ++k) {
        const double gain = FirstSampleOf(start + k, 0) / kPair1.amplitude;
        EXPECT_NEAR(gain, k / 10.0, 1e-3) << "frame " << k;
        EXPECT_NEAR(gain, LevelOf("Player1_Head1", start + k) / 255.0, 0.01) << "frame " << k;
        EXPECT_NEAR(FirstSampleOf(start + k, 2) / kPair2.amplitude, k / 10.0, 1e-3) << "frame " << k;
    }
    // Within a frame the ramp moves on sample by sample: no steps.
    const std::vector<float> middle = Heard(start + 5, start + 6, 0);
    EXPECT_NEAR(middle[960] / (kPair1.amplitude * std::cos(2 * M_PI * 1000.0 * 960 / 48'000.0)), 0.55, 1e-3);
    EXPECT_TRUE(Carries(start + 10, start + 25, kPair1, kPair2));
}

TEST_F(PlayoutSound, AMixCrossFadesTheLeavingClipOutAndTheComingOneInOverItsFrames) {
    const int64_t first = Now() + 10;
    CueAndPlay("leaving", Clip(21, kPair1, kNone), first, "", "Player2");
    StepTo(first + 5);
    const int64_t start = Now() + 20;
    CueAndPlay("coming", Clip(22, kNone, kPair2), start,
               R"(,"in_transition_type":"mix","in_transition_duration":4000000)");
    StepTo(start + 20);
    EXPECT_TRUE(Carries(first, start, kPair1, kNone));
    for (int64_t k = 0; k <= 10; ++k) {
        EXPECT_NEAR(FirstSampleOf(start + k, 0) / kPair1.amplitude, 1.0 - k / 10.0, 1e-3) << "frame " << k;
        EXPECT_NEAR(FirstSampleOf(start + k, 2) / kPair2.amplitude, k / 10.0, 1e-3) << "frame " << k;
    }
    EXPECT_TRUE(Carries(start + 10, start + 20, kNone, kPair2));
}

TEST_F(PlayoutSound, APauseIsSilentWhileThePictureIsFrozenAndPlayResumesTheSound) {
    const int64_t start = Now() + 10;
    CueAndPlay("clip", Clip(13), start);
    StepTo(start + 5);
    const int64_t pause = Now() + 10;
    Play("pause", pause, 0.0);
    ASSERT_EQ(StatusOf("pause"), "Ok");
    StepTo(pause + 10);
    const int64_t resume = Now() + 10;
    Play("resume", resume);
    ASSERT_EQ(StatusOf("resume"), "Ok");
    StepTo(resume + 10);
    EXPECT_TRUE(Carries(start, pause + 1, kPair1, kPair2));
    EXPECT_TRUE(Silent(pause + 1, resume));
    EXPECT_TRUE(Carries(resume, resume + 10, kPair1, kPair2));
    EXPECT_EQ(FirstSampleOf(resume, 0), static_cast<float>(kPair1.amplitude));
}

TEST_F(PlayoutSound, StopSilencesTheFrozenPictureAndEjectKeepsTheChannelSilent) {
    const int64_t start = Now() + 10;
    CueAndPlay("clip", Clip(14), start);
    StepTo(start + 10);
    const int64_t stopAt = Now();
    Plain("stop", "Player_Stop");
    ASSERT_EQ(StatusOf("stop"), "Ok");
    Step(10);
    // A stop takes the frame two on: its sound is cut there, while its picture is the last that
    // moves and stays.
    const int64_t stopped = stopAt + 2;
    EXPECT_TRUE(Carries(start, stopped, kPair1, kPair2));
    EXPECT_TRUE(Silent(stopped, Now()));
    Plain("eject", "Player_Eject");
    ASSERT_EQ(StatusOf("eject"), "Ok");
    const int64_t ejected = Now();
    Step(10);
    EXPECT_TRUE(Silent(ejected, Now()));
}

TEST_F(PlayoutSound, ASoundCutTheBoardRefusesIsLoggedWithItsCallAndRegion) {
    const int64_t start = Now() + 10;
    CueAndPlay("clip", Clip(18), start);
    StepTo(start + 10);
    board.AddFault({"", "AnimateRegionVolume6", 0, 1, com::E_FAIL});
    Plain("stop", "Player_Stop");
    ASSERT_EQ(StatusOf("stop"), "Ok");
    Step(5);
    EXPECT_TRUE(Logged("CHBPlayer[0]::Pause - AnimateRegionVolume('Player1_Head1') ERROR = 0x80004005"));
}

TEST_F(PlayoutSound, AClipCuedAgainAfterEjectIsHeardAgain) {
    const int64_t start = Now() + 10;
    CueAndPlay("clip", Clip(15), start);
    StepTo(start + 5);
    Plain("eject", "Player_Eject");
    ASSERT_EQ(StatusOf("eject"), "Ok");
    const int64_t again = Now() + 20;
    CueAndPlay("again", Clip(16), again);
    StepTo(again + 10);
    EXPECT_TRUE(Silent(again - 5, again));
    EXPECT_TRUE(Carries(again, again + 10, kPair1, kPair2));
}

// Main's board with Cam1 fed by a clip whose stereo sound is pair 1's tone.
class PlayoutLiveSound : public PlayoutSound {
protected:
    PlayoutLiveSound() : PlayoutSound(BoardWithToneInput()) {}

    static std::filesystem::path ToneClip() {
        return std::filesystem::path(::testing::TempDir()) /
               ("corvane_live_tone_" + std::to_string(::getpid()) + ".mkv");
    }
    static std::string BoardWithToneInput() {
        const std::string clip = ToneClip().string();
        if (!std::filesystem::exists(clip)) {
            const std::string tone = "0.1*cos(2*PI*1000*t)";
            const std::string command =
                "ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=64x36:r=25:d=2 -f lavfi -i "
                "\"aevalsrc=" +
                tone + "|" + tone + ":s=48000:d=2\" -c:v ffv1 -c:a pcm_f32le '" + clip + "'";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
        }
        std::string json = kBoardJson;
        const std::string cam =
            R"({"name": "Cam1", "width": 64, "height": 36, "frameRate": 25, "channels": 2)";
        json.replace(json.find(cam), cam.size(), cam + R"(, "connector": ")" + clip + R"(")");
        return json;
    }
    static void TearDownTestSuite() { std::filesystem::remove(ToneClip()); }
};

TEST_F(PlayoutLiveSound, ALiveInputCuedIsHeardOnThePreviewAndOnAirFromItsFrameUntilAClipTakesOver) {
    ASSERT_GT(board.WaitForInputMedia("Cam1", 25), 0u);
    Send("live", "Player_CueLive",
         R"({"port_id":"Player1","head_id":1,"source":1,"mark_out":0,"in_transition_type":"cut",)"
         R"("in_transition_duration":0,"out_transition_type":"cut","out_transition_duration":0})");
    ASSERT_EQ(AwaitAnswer("live"), "Ok");
    // Cued, the input is heard on the preview (from the pass after the answer), not on air.
    const int64_t cued = Now();
    Step(6);
    const hbsdk::MixedSound preview = board.OutputSound("PST", cued + 1, 5);
    ASSERT_EQ(preview.channels, 2);
    for (int channel = 0; channel < 2; ++channel) {
        EXPECT_NEAR(soundmeter::SineLevelDbfs(soundmeter::Channel(preview.samples, 2, channel)),
                    soundmeter::Dbfs(kPair1.amplitude), 0.1)
            << "preview channel " << channel + 1;
    }
    EXPECT_TRUE(Silent(cued, Now()));
    const int64_t liveAt = Now() + 10;
    Play("play-live", liveAt);
    ASSERT_EQ(StatusOf("play-live"), "Ok");
    StepTo(liveAt + 10);
    EXPECT_EQ(OnAir(liveAt), "Live1");
    EXPECT_TRUE(Silent(liveAt - 5, liveAt));
    EXPECT_TRUE(Carries(liveAt, liveAt + 10, kPair1, kNone));
    const int64_t fileAt = Now() + 20;
    CueAndPlay("clip", Clip(17, kNone, kPair2), fileAt, "", "Player2");
    StepTo(fileAt + 10);
    EXPECT_TRUE(Carries(liveAt + 10, fileAt, kPair1, kNone));
    EXPECT_TRUE(Carries(fileAt, fileAt + 10, kNone, kPair2));
}

}  // namespace
}  // namespace playout
