// The player commands on a stepped clock: cueing, starting at a time or at once, the cancel
// window before a start, late starts, transitions, stop, eject, status and the secondary
// player's hand-over.

#include "HandlerBench.h"

namespace bench {
namespace {

class PlayerHandlers : public HandlerBench {
protected:
    void SetUp() override {
        config.delay4cancel_play_ms = 200;  // 5 frames
        Start();
        player1 = Get<ScriptedPlayer>("Player1");
        playerS = Get<ScriptedPlayer>("PlayerS");
    }

    // A file cued and prepared on the target's head.
    void CueReady(int target, const std::string& media = "movie") {
        ScriptedPlayer& player =
            target >= 2 ? *playerS : *Get<ScriptedPlayer>(target == 0 ? "Player1" : "Player2");
        Send(CueFile("cue-" + media, target, media));
        player.headState[target == 3 ? 1 : 0] = 2;
        Pass();
        ASSERT_EQ(StatusOf("cue-" + media), "Ok");
    }

    std::shared_ptr<ScriptedPlayer> player1;
    std::shared_ptr<ScriptedPlayer> playerS;
};

TEST_F(PlayerHandlers, ACueIsAnsweredWhenTheHeadReportsTheFilePrepared) {
    player1->storageUsed = 1;
    player1->timecode = 36000LL * kHnsPerSecond;
    Send(CueFile("c", 0, "news", 2 * kHnsPerSecond, 30 * kHnsPerSecond));
    EXPECT_EQ(Calls("Player1.PrepareFile"),
              std::vector<std::string>{"Player1.PrepareFile h0 news.mxf in=20000000 out=300000000 flag"});
    EXPECT_EQ(StatusOf("c"), "");
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Preparing);
    EXPECT_EQ(tasks[0].pathMedia, "/media2/news.mxf");
    EXPECT_EQ(tasks[0].nMediaFolderIndex, 1);
    EXPECT_EQ(tasks[0].strSubtitleId, "news");  // no subtitle_id: the media id
    EXPECT_DOUBLE_EQ(tasks[0].dStartTimecodeSec, 36000.0);
    EXPECT_DOUBLE_EQ(tasks[0].dMarkInSec, 2.0);
    EXPECT_EQ(tasks[0].nMarkOut, 30 * kHnsPerSecond);
    EXPECT_TRUE(Logged("Player[0] CueFile(/media2/news.mxf) from storage[1] OK"));
    Step(3);
    EXPECT_EQ(StatusOf("c"), "");
    player1->headState[0] = 2;
    Step(1);
    EXPECT_EQ(AnsweredAt("c"), 4);
    EXPECT_EQ(StatusOf("c"), "Ok");
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Cued);
    EXPECT_TRUE(Logged("m_nPlayerState[0] = eChBox_Cued #1 (don't show first frame)"));
}

TEST_F(PlayerHandlers, ASecondCueTakesTheHeadOverAndTheFirstIsCancelled) {
    const int64_t first = Send(CueFile("c1", 0, "one"))->m_nSerial;
    const int64_t second = Send(CueFile("c2", 0, "two"))->m_nSerial;
    EXPECT_EQ(StatusOf("c1"), "Cancelled");
    EXPECT_EQ(tasks[0].nOwnerSerial, second);
    EXPECT_NE(first, second);
    player1->headState[0] = 2;
    Pass();
    EXPECT_EQ(StatusOf("c2"), "Ok");
    EXPECT_EQ(tasks[0].pathMedia, "/media/two.mxf");
}

TEST_F(PlayerHandlers, AFileThatCannotBePreparedIsRefusedAndTheTaskStaysAsItWas) {
    player1->prepareResult = eCmdErr_InvalidMedia;
    Send(CueFile("c", 0, "missing"));
    EXPECT_EQ(StatusOf("c"), "Error");
    EXPECT_EQ(MessageOf("c"), "Invalid media ID");
    EXPECT_EQ(tasks[0].nTaskKind, 35);
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Idle);
}

TEST_F(PlayerHandlers, PlayAtATimeWaitsThenCommitsTheDelayBeforeAndPlaysWhenShown) {
    CueReady(0);
    Send(Play("p", 0, Frame(50)));
    EXPECT_EQ(StatusOf("p"), "Ok");
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Wait4Starting);
    EXPECT_TRUE(Logged("m_nPlayerState[0] = eChBox_Wait4Starting #26"));
    // Committed when less than delay4cancel_play_ms (5 frames) is left: in the pass of frame 46.
    Step(45);
    EXPECT_TRUE(Calls("Player1.Show").empty());
    Step(1);
    EXPECT_EQ(Calls("Player1.Show"), std::vector<std::string>{"Player1.Show h0 @50 off=Player2"});
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Starting);
    EXPECT_EQ(Calls("TT.ScheduleSubtitle"), std::vector<std::string>{"TT.ScheduleSubtitle 0.000000 @50"});
    // Playing once the output shows a frame after the start (the shown frame lags two).
    Step(6);
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Starting);
    Step(1);
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Playing);
    EXPECT_EQ(tasks[0].nStartedAt, Frame(50));
    EXPECT_EQ(tasks[0].nEndTime, Frame(50) + kHns24Hours);
}

// The two sides of the cancel window: withdrawn in the last pass before the commit, too late in
// the pass that commits.
TEST_F(PlayerHandlers, AStartCanBeWithdrawnUntilItIsCommitted) {
    struct Case {
        int cancelFrame;
        const char* status;
        size_t shows;
    };
    for (const Case& c : {Case{45, "Ok", 0}, Case{46, "Error", 1}}) {
        SCOPED_TRACE(c.cancelFrame);
        tasks = PlayerTasks{};
        CueReady(0);
        world.log.Clear();
        const int base = CurrentFrame();
        Send(Play("p" + std::to_string(base), 0, Frame(base + 50)));
        Step(c.cancelFrame);
        Send(Cancel("x" + std::to_string(base), "p" + std::to_string(base)));
        EXPECT_EQ(StatusOf("x" + std::to_string(base)), c.status);
        Step(10);
        EXPECT_EQ(Calls("Player1.Show").size(), c.shows);
        EXPECT_EQ(tasks[0].nTaskState, c.shows == 0 ? eChBox_Cued : eChBox_Playing);
        if (c.shows == 0) {
            EXPECT_EQ(tasks[0].nTaskKind, eCmd_Player_CueFile);
            EXPECT_TRUE(
                Logged("Cancel playback command 'p" + std::to_string(base) + "' for player Player1/1"));
        } else {
            EXPECT_EQ(MessageOf("x" + std::to_string(base)), "Invalid param");
        }
    }
}

TEST_F(PlayerHandlers, PlayAtOnceIsCommittedInTheSamePass) {
    CueReady(0);
    Send(Play("p", 0, Frame(3)));
    EXPECT_EQ(Calls("Player1.Show"), std::vector<std::string>{"Player1.Show h0 @3 off=Player2"});
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Starting);
    EXPECT_TRUE(Logged("m_nPlayerState[0] = eChBox_Starting #26"));
}

TEST_F(PlayerHandlers, APlaySentWithItsCueKeepsItsStateWhenTheFileIsPreparedAfterIt) {
    Send(CueFile("c", 0, "news"));
    Send(Play("p", 0, Frame(3)));
    EXPECT_EQ(StatusOf("p"), "Ok");
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Starting);
    player1->headState[0] = 2;
    Step(1);
    EXPECT_EQ(StatusOf("c"), "Ok");
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Starting);
    EXPECT_FALSE(Logged("eChBox_Cued #1"));
    Step(6);
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Playing);
}

TEST_F(PlayerHandlers, ALateStartSkipsToTheMatchingFrameAndStartsWhenTheHeadIsLoaded) {
    CueReady(0);
    player1->markOutLength[0] = 100 * kFrame;
    player1->showResults = {eCmdErr_TimeFinished};
    Send(Play("p", 0, Frame(-75)));
    EXPECT_EQ(StatusOf("p"), "Ok");
    EXPECT_EQ(Calls("Player1.StartSkip4StartTime"),
              std::vector<std::string>{"Player1.StartSkip4StartTime h0 @-75 lead=2000000"});
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Skipping);
    EXPECT_EQ(tasks[0].nEndTime, Frame(25));
    // The head reports the time it skipped once it is loaded: the start moves by it.
    Step(2);
    EXPECT_EQ(Calls("Player1.Show").size(), 1u);
    player1->skip[0] = 80 * kFrame;
    player1->loadState[0] = 2;
    Step(1);
    EXPECT_EQ(Calls("Player1.Show").back(), "Player1.Show h0 @5 off=Player2");
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Starting);
    EXPECT_DOUBLE_EQ(tasks[0].dMarkInSec, 3.2);
}

TEST_F(PlayerHandlers, ALateStartWithoutRestoredStartIsRefused) {
    config.enable_restored_start = false;
    Restart();
    player1 = Get<ScriptedPlayer>("Player1");
    CueReady(0);
    player1->showResults = {eCmdErr_TimeFinished};
    Send(Play("p", 0, Frame(-75)));
    EXPECT_EQ(MessageOf("p"), "Speified time already finished");
    EXPECT_TRUE(
        Logged("CChannelBox::OnPlay #25 ERROR - task=CueFile, player.state=2, m_pIPlayer[0]->Show(0) = 2"));
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Cued);
}

TEST_F(PlayerHandlers, SpeedRules) {
    Send(CueLive("l", 1, 1));
    Send(Play("live0", 1, Frame(10), 0.0));
    EXPECT_EQ(MessageOf("live0"), "Wrong speed");
    EXPECT_TRUE(Logged("CChannelBox::OnPlay #5 ERROR - Speed=0.000 must be 0.0 or 1.0 (task is LIVE) !!!"));
    CueReady(0);
    Send(Play("half", 0, Frame(10), 0.5));
    EXPECT_EQ(MessageOf("half"), "Wrong speed");
    // A speed within a thousandth of 0 starts the file frozen on its first frame.
    Send(Play("still", 0, Frame(3), 0.0005));
    EXPECT_EQ(StatusOf("still"), "Ok");
    EXPECT_EQ(Calls("Player1.Pause"), std::vector<std::string>{"Player1.Pause h0 @3 onair"});
    EXPECT_EQ(tasks[0].dSpeedFactor, 0.0);
}

TEST_F(PlayerHandlers, ATransitionIsDroppedWhenThePairedSourceEndsBeforeTheStart) {
    auto cue = CueFile("c", 0, "movie");
    cue->m_nOutTransition = 1;
    cue->m_nOutTransitionDuration = kHnsPerSecond;
    Send(std::move(cue));
    player1->headState[0] = 2;
    Pass();
    Send(Play("p", 0, Frame(100)));
    EXPECT_TRUE(Logged("CChannelBox::OnPlay #1 WARNING - Player[0] ignore transition - EndTime="));
    EXPECT_EQ(Calls("Player1.SetTransition"),
              std::vector<std::string>{"Player1.SetTransition out=0/0 in=0/0"});
}

TEST_F(PlayerHandlers, AFadeOutThatNoLongerFitsBeforeTheStartBecomesACut) {
    auto cue = CueFile("c", 0, "movie");
    cue->m_nOutTransition = 1;
    cue->m_nOutTransitionDuration = kHnsPerSecond;
    Send(std::move(cue));
    player1->headState[0] = 2;
    Pass();
    tasks[1].nEndTime = Frame(500);  // Player2 plays on past the start
    Send(Play("p", 0, Frame(12)));
    EXPECT_TRUE(Logged("FadeOut=1000ms => use CUT only !!!"));
    EXPECT_EQ(Calls("Player1.SetTransition"),
              std::vector<std::string>{"Player1.SetTransition out=0/0 in=0/0"});
}

TEST_F(PlayerHandlers, AFadeOutThatFitsMovesTheCommitEarlierByItsLength) {
    auto cue = CueFile("c", 0, "movie");
    cue->m_nOutTransition = 1;
    cue->m_nOutTransitionDuration = kHnsPerSecond;
    Send(std::move(cue));
    player1->headState[0] = 2;
    Pass();
    tasks[1].nEndTime = Frame(500);
    Send(Play("p", 0, Frame(100)));
    EXPECT_EQ(Calls("Player1.SetTransition"),
              std::vector<std::string>{"Player1.SetTransition out=1/10000000 in=0/0"});
    EXPECT_EQ(tasks[0].nFadeOutLead, kHnsPerSecond);
    EXPECT_EQ(tasks[1].nFadeOutLead, kHnsPerSecond);
    // 5 frames of cancel window and 25 of fade: committed in the pass of frame 71.
    Step(70);
    EXPECT_TRUE(Calls("Player1.Show").empty());
    Step(1);
    EXPECT_EQ(Calls("Player1.Show").size(), 1u);
}

TEST_F(PlayerHandlers, StopFreezesAPlayingHeadAndIsRefusedOnACuedOne) {
    CueReady(0);
    Send(Command<CPlayerCommand_Stop>("s1", 0));
    EXPECT_EQ(MessageOf("s1"), "Unexpected command");
    Send(Play("p", 0, Frame(2)));
    Step(5);
    ASSERT_EQ(tasks[0].nTaskState, eChBox_Playing);
    Send(Command<CPlayerCommand_Stop>("s2", 0));
    EXPECT_EQ(StatusOf("s2"), "Ok");
    EXPECT_EQ(Calls("Player1.Pause"), std::vector<std::string>{"Player1.Pause h0 @now"});
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Stopped);
    EXPECT_TRUE(Logged("m_nPlayerState[0] = eChBox_Stopped #31"));
}

TEST_F(PlayerHandlers, AStopThePlayerRefusesLeavesThePlaybackAlone) {
    CueReady(0);
    Send(Play("p", 0, Frame(2)));
    Step(5);
    player1->pauseResult = eCmdErr_Internal;
    Send(Command<CPlayerCommand_Stop>("s", 0));
    EXPECT_EQ(MessageOf("s"), "Internal Error");
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Playing);
}

TEST_F(PlayerHandlers, EjectAlwaysAnswersOkResetsTheTaskAndBlacksOutWhatIsOnAir) {
    Send(Command<CPlayerCommand_Eject>("e1", 0));
    EXPECT_EQ(StatusOf("e1"), "Ok");
    EXPECT_TRUE(Calls("Player1.ShowBlack").empty());
    CueReady(0);
    Send(CueFile("pending", 0, "other"));
    player1->onAirSource = 2;
    Send(Command<CPlayerCommand_Eject>("e2", 0));
    EXPECT_EQ(StatusOf("pending"), "Cancelled");
    EXPECT_EQ(StatusOf("e2"), "Ok");
    EXPECT_EQ(Calls("Player1.ShowBlack").size(), 1u);
    EXPECT_EQ(Calls("Preview.AfterStartDefault").size(), 2u);
    EXPECT_EQ(tasks[0].nTaskKind, 35);
    EXPECT_TRUE(Logged("m_pIPlayer[0]->ShowBlack() #33, cur_input=2"));
}

TEST_F(PlayerHandlers, GetStatusReportsTheHeadAndLogsAChangeOnce) {
    CueReady(0, "clip");
    player1->position[0] = 3 * kHnsPerSecond;
    Send(Command<CPlayerCommand_GetStatus>("g1", 0));
    Send(Command<CPlayerCommand_GetStatus>("g2", 0));
    const nlohmann::json data = DataOf("g1");
    EXPECT_EQ(data["status"], "Cued");
    EXPECT_EQ(data["media_id"], "clip");
    EXPECT_EQ(data["position"], 3 * kHnsPerSecond);
    EXPECT_EQ(data["speed"], 1.0);
    EXPECT_EQ(LogCount("Player1 change state to 3, src=0"), 1);
}

TEST_F(PlayerHandlers, SetOutParams) {
    CueReady(0);
    auto keep = Command<CPlayerCommand_SetOutParams>("o1", 0);
    keep->m_nOutTransition = 1;
    keep->m_nOutTransitionDuration = 4 * kFrame;
    Send(std::move(keep));
    EXPECT_EQ(StatusOf("o1"), "Ok");
    EXPECT_EQ(tasks[0].nOutTransitionKind, 1);
    EXPECT_TRUE(Calls("Player1.SetMarkOut").empty());
    player1->setMarkOutResult = eCmdErr_WrongMarkOut;
    auto bad = Command<CPlayerCommand_SetOutParams>("o2", 0);
    bad->m_nMarkOut = 1;
    Send(std::move(bad));
    EXPECT_EQ(MessageOf("o2"), "Wrong mark out value");
    EXPECT_EQ(tasks[0].nMarkOut, 0);
}

// A duration given to a cued live event after the cue ends the event that long after its start.
TEST_F(PlayerHandlers, ALiveDurationSetAfterTheCueEndsTheEventOnTime) {
    Send(CueLive("l", 0, 2));
    EXPECT_EQ(StatusOf("l"), "Ok");
    EXPECT_EQ(Calls("Player1.CueLive"), std::vector<std::string>{"Player1.CueLive h0 in=1"});
    auto duration = Command<CPlayerCommand_SetOutParams>("o", 0);
    duration->m_nMarkOut = 250 * kFrame;
    Send(std::move(duration));
    Send(Play("p", 0, Frame(3)));
    EXPECT_EQ(StatusOf("p"), "Ok");
    EXPECT_EQ(tasks[0].nEndTime, Frame(253));
}

TEST_F(PlayerHandlers, ACuedLiveInputGoesOnAirOnTheSecondaryPlayerOnlyWhenItsOtherHeadIsFree) {
    Send(CueLive("l", 2, 1));
    EXPECT_EQ(Calls("PlayerS.Pause"), std::vector<std::string>{"PlayerS.Pause h0 @now onair"});
    EXPECT_TRUE(Logged("m_nPlayerState[2] = eChBox_Cued #20 (show live)"));
    Send(CueLive("l1", 0, 1));
    EXPECT_TRUE(Logged("m_nPlayerState[0] = eChBox_Cued #21 (don't show live)"));
    EXPECT_TRUE(Calls("Player1.Pause").empty());
}

TEST_F(PlayerHandlers, TheSecondaryPlayerFollowsAHeadThatIsStoppingAtItsEnd) {
    tasks[2].nTaskState = eChBox_Stopping;
    tasks[2].nEndTime = Frame(40);
    CueReady(3, "next");
    playerS->markOutLength[1] = 100 * kFrame;
    Send(Play("p", 3, Frame(10)));
    EXPECT_EQ(StatusOf("p"), "Ok");
    EXPECT_EQ(Calls("PlayerS.Show"), std::vector<std::string>{"PlayerS.Show h1 @40 off=PlayerS"});
    EXPECT_EQ(tasks[3].nTaskState, eChBox_CuedPlay);
    EXPECT_EQ(tasks[3].nStartTime, Frame(40));
    EXPECT_EQ(tasks[3].nEndTime, Frame(140));
    EXPECT_TRUE(Logged("m_nPlayerState[2] = eChBox_CuedPlay #22"));
}

// The hand-over is answered by what the player did, not Ok whatever happened.
TEST_F(PlayerHandlers, AHandOverThePlayerRefusesIsAnsweredWithItsError) {
    tasks[2].nTaskState = eChBox_Stopping;
    tasks[2].nEndTime = Frame(40);
    CueReady(3, "next");
    playerS->showResults = {eCmdErr_Internal};
    Send(Play("p", 3, Frame(10)));
    EXPECT_EQ(MessageOf("p"), "Internal Error");
    EXPECT_EQ(tasks[3].nTaskState, eChBox_Cued);
    EXPECT_EQ(tasks[3].nTaskKind, eCmd_Player_CueFile);
}

// A playlist on the secondary player as a client drives it: each clip is cued on the free head
// while the other head plays, and starts at the end of the one before.
TEST_F(PlayerHandlers, TheSecondaryPlayerCuesItsFreeHeadWhileTheOtherPlays) {
    playerS->markOutLength[0] = 40 * kFrame;
    playerS->markOutLength[1] = 40 * kFrame;
    CueReady(2, "one");
    Send(Play("p1", 2, Frame(10)));
    Step(15);
    ASSERT_EQ(tasks[2].nTaskState, eChBox_Playing);

    CueReady(3, "two");
    EXPECT_EQ(Calls("PlayerS.Pause"), std::vector<std::string>{"PlayerS.Pause h0 @now onair"})
        << "the second clip must not go on air over the first";
    Send(Play("p2", 3, Frame(50)));
    EXPECT_EQ(StatusOf("p2"), "Ok");
    Step(40);
    ASSERT_EQ(tasks[2].nTaskState, eChBox_Stopped);
    ASSERT_EQ(tasks[3].nTaskState, eChBox_Playing);
    EXPECT_EQ(Calls("PlayerS.Show"), (std::vector<std::string>{"PlayerS.Show h0 @10 off=PlayerS",
                                                               "PlayerS.Show h1 @50 off=PlayerS"}));

    // The third clip goes on the first head again, behind the second.
    CueReady(2, "three");
    Send(Play("p3", 2, Frame(90)));
    EXPECT_EQ(StatusOf("p3"), "Ok");
    Step(40);
    EXPECT_EQ(tasks[2].nTaskState, eChBox_Playing);
    EXPECT_EQ(tasks[2].nStartTime, Frame(90));
}

TEST_F(PlayerHandlers, TheSecondaryPlayerQueuesAStartBehindARunningHead) {
    tasks[2].nTaskState = eChBox_Playing;
    tasks[2].nStartTime = Frame(0);
    tasks[2].nEndTime = Frame(1000);
    CueReady(3, "next");
    Send(Play("p", 3, Frame(10)));
    EXPECT_EQ(StatusOf("p"), "Ok");
    EXPECT_EQ(tasks[3].nTaskState, eChBox_CuedNext);
    EXPECT_TRUE(Calls("PlayerS.Show").empty());
    // Still waiting for the other head: a Cancel withdraws it.
    Send(Cancel("x", "p"));
    EXPECT_EQ(StatusOf("x"), "Ok");
    EXPECT_EQ(tasks[3].nTaskState, eChBox_Cued);
}

TEST_F(PlayerHandlers, PauseAndResumeARunningFileAtTheirTimes) {
    CueReady(0);
    player1->markOutLength[0] = 1000 * kFrame;
    Send(Play("p", 0, Frame(2)));
    Step(5);
    ASSERT_EQ(tasks[0].nTaskState, eChBox_Playing);
    Send(Play("pause", 0, Frame(30), 0.0));
    EXPECT_EQ(StatusOf("pause"), "Ok");
    Step(19);
    EXPECT_TRUE(Calls("Player1.Pause").empty());
    Step(1);  // frame 30 - 5: the pause goes to the board
    EXPECT_EQ(Calls("Player1.Pause"), std::vector<std::string>{"Player1.Pause h0 @30 onair"});
    EXPECT_EQ(tasks[0].nTaskState, eChBox_Paused);
    player1->switchState = 2;
    player1->position[0] = 28 * kFrame;
    Send(Play("resume", 0, Frame(60)));
    Step(30);
    EXPECT_EQ(Calls("Player1.SwitchTo"), std::vector<std::string>{"Player1.SwitchTo h0 @60"});
    EXPECT_EQ(tasks[0].nStartTime, Frame(32));
}

struct sHandOverCase {
    double runningSpeed;
    double queuedSpeed;
    const char* queuedStart;  // the board call that starts the queued head
    double queuedSpeedFactor;
};

class SecondaryHandOver : public PlayerHandlers, public ::testing::WithParamInterface<sHandOverCase> {};

// The queued head starts as its own Play asked, whatever the speed of the head it follows.
TEST_P(SecondaryHandOver, TheQueuedHeadStartsAtTheEndOfTheRunningOneWithItsOwnSpeed) {
    tasks[2].nTaskState = eChBox_Playing;
    tasks[2].nStartTime = Frame(0);
    tasks[2].nEndTime = Frame(30);
    tasks[2].dRequestedSpeed = GetParam().runningSpeed;
    CueReady(3, "next");
    Send(Play("p", 3, Frame(10), GetParam().queuedSpeed));
    ASSERT_EQ(tasks[3].nTaskState, eChBox_CuedNext);
    world.log.Clear();
    Step(25);
    EXPECT_TRUE(Calls("PlayerS").empty());
    Step(1);  // the running head's end comes within the cancel window
    std::vector<std::string> calls = Calls("PlayerS.Pause");
    for (const std::string& call : Calls("PlayerS.Show")) {
        calls.push_back(call);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"PlayerS.Pause h0 @30", GetParam().queuedStart}));
    EXPECT_EQ(tasks[3].nTaskState, eChBox_CuedPlay);
    EXPECT_EQ(tasks[3].nStartTime, Frame(30));
    EXPECT_DOUBLE_EQ(tasks[3].dSpeedFactor, GetParam().queuedSpeedFactor);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SecondaryHandOver,
                         ::testing::Values(sHandOverCase{1.0, 0.0, "PlayerS.Pause h1 @30 onair", 0.0},
                                           sHandOverCase{0.0, 1.0, "PlayerS.Show h1 @30 off=PlayerS", 1.0},
                                           sHandOverCase{1.0, 1.0, "PlayerS.Show h1 @30 off=PlayerS", 1.0}));

}  // namespace
}  // namespace bench
