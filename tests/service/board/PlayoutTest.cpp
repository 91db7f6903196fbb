// File and live playout through the channel's commands, proved frame by frame on the board.

#include "PlayoutBench.h"

namespace playout {
namespace {

class Playout : public PlayoutBench {
protected:
    void SetUp() override { Start(); }

    // The frames from `from` for `count` frames show the file's pictures from `firstPicture` on.
    ::testing::AssertionResult Plays(int tag, int64_t from, int64_t count, int64_t firstPicture) {
        for (int64_t k = 0; k < count; ++k) {
            const std::string expected = std::to_string(tag) + "#" + std::to_string(firstPicture + k);
            const std::string shown = OnAir(from + k);
            if (shown != expected) {
                return ::testing::AssertionFailure()
                       << "frame " << from + k << " shows " << shown << ", not " << expected;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Player2 plays a dark file on air; Player1's bright file follows at the frame answered,
    // with the cue's transitions; the board is stepped to well after the switch.
    int64_t DarkThenBright(const std::string& transitions) {
        scripted::MovieScript dark;
        dark.tag = kDarkTag;
        dark.luma = kDark;
        AddMovie("dark", dark);
        CueFile("cue2", "dark", "", "Player2");
        EXPECT_EQ(AwaitAnswer("cue2"), "Ok");
        Play("play2", Now() + 10, 1.0, "Player2");
        Step(15);
        scripted::MovieScript bright;
        bright.tag = kBrightTag;
        bright.luma = kBright;
        AddMovie("bright", bright);
        CueFile("cue", "bright", transitions);
        EXPECT_EQ(AwaitAnswer("cue"), "Ok");
        const int64_t start = Now() + 20;
        Play("play", start);
        EXPECT_EQ(StatusOf("play"), "Ok");
        StepTo(start + 15);
        return start;
    }

    // What a mixer shows of the two files on a frame, from the levels the monitor reports:
    // black, then each head shown laid over what is below by its level, in layer order.
    double MixedLuma(int64_t frame) const {
        const auto view = board.MonitorFrame("Main", frame);
        double luma = 16;
        for (const hbsdk::RegionView& region : view ? view->regions : std::vector<hbsdk::RegionView>{}) {
            if (region.runState == hbsdk::HBRunState_Idle || !region.shot || !region.shot->stamp) {
                continue;
            }
            const double over = region.shot->stamp->source == kDarkTag ? kDark : kBright;
            luma = (over * region.level + luma * (255 - region.level)) / 255;
        }
        return luma;
    }

    static constexpr int32_t kDarkTag = 31;
    static constexpr int32_t kBrightTag = 32;
    static constexpr uint8_t kDark = 60;
    static constexpr uint8_t kBright = 200;
};

TEST_F(Playout, AFileCuedAndPlayedAtATimeIsOnAirFromThatFrameFirstPictureFirst) {
    scripted::MovieScript script;
    script.tag = 11;
    AddMovie("clip", script);
    CueFile("cue", "clip");
    ASSERT_EQ(AwaitAnswer("cue"), "Ok");
    const int64_t start = Now() + 20;
    Play("play", start);
    EXPECT_EQ(StatusOf("play"), "Ok");
    StepTo(start + 30);
    EXPECT_EQ(OnAir(start - 1), "-");
    for (int64_t k = 0; k < 30; ++k) {
        EXPECT_EQ(OnAir(start + k), "11#" + std::to_string(k)) << "frame " << k;
        EXPECT_EQ(SoundOn(start + k), scripted::SoundStamp(k, 0)) << "frame " << k;
    }
}

TEST_F(Playout, ALateStartSkipsToThePictureThatBelongsToNow) {
    scripted::MovieScript script;
    script.tag = 12;
    AddMovie("late", script);
    CueFile("cue", "late");
    ASSERT_EQ(AwaitAnswer("cue"), "Ok");
    // Four seconds late: more than the two a start may lag and still play from the top.
    const int64_t start = Now() - 100;
    Play("play", start);
    EXPECT_EQ(StatusOf("play"), "Ok");
    Step(40);
    EXPECT_TRUE(library.log->Has("FindKeyFramePosition"));
    int64_t first = Now() - 40;
    while (first < Now() && OnAir(first) == "-") {
        ++first;
    }
    ASSERT_LT(first, Now() - 10) << "never on air";
    EXPECT_TRUE(Plays(12, first, Now() - first, first - start));
}

TEST_F(Playout, StopFreezesThePictureAndEjectTakesItOffAir) {
    scripted::MovieScript script;
    script.tag = 13;
    AddMovie("clip", script);
    CueFile("cue", "clip");
    ASSERT_EQ(AwaitAnswer("cue"), "Ok");
    const int64_t start = Now() + 10;
    Play("play", start);
    StepTo(start + 10);
    const int64_t stopAt = Now();
    Plain("stop", "Player_Stop");
    EXPECT_EQ(StatusOf("stop"), "Ok");
    Step(10);
    // The picture of the earliest frame a pause takes (two frames on) stays; a head on air
    // freezes on the frame after it.
    const int64_t last = stopAt + 2;
    EXPECT_TRUE(Plays(13, start, last - start + 1, 0));
    for (int64_t frame = last + 1; frame < Now(); ++frame) {
        EXPECT_EQ(OnAir(frame), "13#" + std::to_string(last - start)) << frame;
    }
    const int64_t ejectAt = Now();
    Plain("eject", "Player_Eject");
    EXPECT_EQ(StatusOf("eject"), "Ok");
    Step(5);
    for (int64_t frame = ejectAt + 1; frame < Now(); ++frame) {
        EXPECT_EQ(OnAir(frame), "-") << frame;
    }
}

TEST_F(Playout, AFadeInRampsTheLevelOverItsFramesWhileTheOtherPlayerLeavesAtTheStart) {
    scripted::MovieScript other;
    other.tag = 21;
    AddMovie("other", other);
    CueFile("cue2", "other", "", "Player2");
    ASSERT_EQ(AwaitAnswer("cue2"), "Ok");
    const int64_t first = Now() + 10;
    Play("play2", first, 1.0, "Player2");
    StepTo(first + 5);
    AddMovie("clip");
    CueFile("cue", "clip", R"(,"in_transition_type":"fade","in_transition_duration":4000000)");
    ASSERT_EQ(AwaitAnswer("cue"), "Ok");
    const int64_t start = Now() + 10;
    Play("play", start);
    StepTo(start + 15);
    EXPECT_EQ(LevelOf("Player1_Head1", start - 1), 0);
    EXPECT_GT(LevelOf("Player1_Head1", start + 5), 100);
    EXPECT_LT(LevelOf("Player1_Head1", start + 5), 155);
    EXPECT_EQ(LevelOf("Player1_Head1", start + 10), 255);
    EXPECT_EQ(OnAir(start - 1), "21#" + std::to_string(start - 1 - first));
    EXPECT_TRUE(Plays(7, start + 8, 7, 8));
}

TEST_F(Playout, AMixDissolvesFromOneFileToTheOtherOnThePicture) {
    const int64_t start = DarkThenBright(R"(,"in_transition_type":"mix","in_transition_duration":4000000)");
    EXPECT_EQ(LumaOf(start - 1), kDark);
    int previous = kDark;
    for (int64_t frame = start; frame <= start + 10; ++frame) {
        const int luma = LumaOf(frame);
        EXPECT_NEAR(luma, MixedLuma(frame), 1.0) << frame;
        EXPECT_GE(luma, previous) << frame;
        previous = luma;
    }
    // Half way the picture is half of each, not a cut.
    EXPECT_NEAR(LumaOf(start + 5), (kDark + kBright) / 2, 8);
    EXPECT_EQ(LumaOf(start + 11), kBright);
}

TEST_F(Playout, AFadeTakesOneFileOutToBlackAndTheOtherInFromBlack) {
    const int64_t start = DarkThenBright(R"(,"in_transition_type":"fade","in_transition_duration":4000000,)"
                                         R"("out_transition_type":"fade","out_transition_duration":4000000)");
    EXPECT_EQ(LumaOf(start - 11), kDark);
    for (int64_t frame = start - 10; frame <= start + 10; ++frame) {
        EXPECT_NEAR(LumaOf(frame), MixedLuma(frame), 1.0) << frame;
    }
    EXPECT_NEAR(LumaOf(start - 5), (16 + kDark) / 2, 4);
    EXPECT_EQ(LumaOf(start), 16);
    EXPECT_NEAR(LumaOf(start + 5), (16 + kBright) / 2, 8);
    EXPECT_EQ(LumaOf(start + 10), kBright);
}

TEST_F(Playout, APauseFreezesOnItsFrameAndPlayResumesFromThePictureAfter) {
    AddMovie("clip");
    CueFile("cue", "clip");
    ASSERT_EQ(AwaitAnswer("cue"), "Ok");
    const int64_t start = Now() + 10;
    Play("play", start);
    StepTo(start + 5);
    const int64_t pause = Now() + 10;
    Play("pause", pause, 0.0);
    EXPECT_EQ(StatusOf("pause"), "Ok");
    StepTo(pause + 10);
    const int64_t resume = Now() + 10;
    Play("resume", resume);
    EXPECT_EQ(StatusOf("resume"), "Ok");
    StepTo(resume + 10);
    EXPECT_TRUE(Plays(7, start, pause - start + 1, 0));
    for (int64_t frame = pause + 1; frame < resume; ++frame) {
        EXPECT_EQ(OnAir(frame), "7#" + std::to_string(pause - start)) << frame;
    }
    EXPECT_TRUE(Plays(7, resume, 10, pause - start + 1));
}

TEST_F(Playout, ALiveInputIsSwitchedInAndOutOnItsFrames) {
    Send("live", "Player_CueLive",
         R"({"port_id":"Player1","head_id":1,"source":1,"mark_out":0,"in_transition_type":"cut",)"
         R"("in_transition_duration":0,"out_transition_type":"cut","out_transition_duration":0})");
    ASSERT_EQ(AwaitAnswer("live"), "Ok");
    const int64_t liveAt = Now() + 10;
    Play("play-live", liveAt);
    AddMovie("clip");
    StepTo(liveAt + 5);
    EXPECT_EQ(OnAir(liveAt - 1), "-");
    EXPECT_EQ(OnAir(liveAt), "Live1");
    CueFile("cue", "clip", "", "Player2");
    ASSERT_EQ(AwaitAnswer("cue"), "Ok");
    const int64_t fileAt = Now() + 10;
    Play("play-file", fileAt, 1.0, "Player2");
    StepTo(fileAt + 10);
    EXPECT_EQ(OnAir(fileAt - 1), "Live1");
    EXPECT_TRUE(Plays(7, fileAt, 10, 0));
}

TEST_F(Playout, ThePreviewShowsTheCuedPictureAndTurnsBlackWhenItGoesOnAir) {
    scripted::MovieScript script;
    script.tag = 14;
    AddMovie("clip", script);
    CueFile("cue", "clip");
    ASSERT_EQ(AwaitAnswer("cue"), "Ok");
    const int64_t cued = Now();
    const int64_t start = Now() + 10;
    Play("play", start);
    StepTo(start + 5);
    EXPECT_EQ(OnAir(cued, "PST"), "14#0");
    EXPECT_EQ(OnAir(start - 1, "PST"), "14#0");
    EXPECT_EQ(OnAir(start, "PST"), "black");
    // The preview's picture is composed as the programme's is.
    EXPECT_EQ(LumaOf(start - 1, "PST"), 0x80);
    EXPECT_EQ(LumaOf(start, "PST"), 16);

    Send("live", "Player_CueLive",
         R"({"port_id":"Player2","head_id":1,"source":2,"mark_out":0,"in_transition_type":"cut",)"
         R"("in_transition_duration":0,"out_transition_type":"cut","out_transition_duration":0})");
    EXPECT_EQ(AwaitAnswer("live"), "Ok");
    Step(2);
    EXPECT_EQ(OnAir(Now() - 1, "PST"), "Live2");
}

}  // namespace
}  // namespace playout
