// The DSK commands on a stepped clock: engine heads and the fill-and-key overlay, the one-second
// lead, answer deadlines on a wrapping tick, take-overs and failures.
// The configuration has two layers (heads 0 to 3); layer 2 (heads 2 and 3) is the overlay.

#include <ostream>

#include "HandlerBench.h"

namespace bench {
namespace {

constexpr int kOverlayHead = 2;

class DskHandlers : public HandlerBench {
protected:
    void SetUp() override {
        config.dsk_answer_timeout_sec = 5;
        config.dsk_cue_answer_timeout_sec = 2;
        Start();
        dsk0 = Get<ScriptedDsk>("Dsk0");
        dsk1 = Get<ScriptedDsk>("Dsk1");
        overlay = Get<ScriptedFillKey>("FillKey3");
    }

    template <typename T>
    std::unique_ptr<T> Dsk(const std::string& id, int head) {
        auto c = std::make_unique<T>(1, id, head);
        c->m_nCreationTick = world.tick;
        return c;
    }

    std::unique_ptr<CDSKCommand_Cue> Cue(const std::string& id, int head,
                                         const std::string& graphics = "logo") {
        auto c = Dsk<CDSKCommand_Cue>(id, head);
        c->m_strGraphicsId = graphics;
        c->m_pathGraphics = "/dsk/" + graphics + ".gfx";
        c->m_lstDskData = {{"title", "Hello"}};
        c->m_bEnableAudio = true;
        return c;
    }

    template <typename T>
    std::unique_ptr<T> Timed(const std::string& id, int head, int64_t time) {
        auto c = Dsk<T>(id, head);
        c->m_nTime = time;
        return c;
    }

    // Head 0 cued and loaded.
    void Loaded() {
        Send(Cue("cue", 0));
        dsk0->state = 2;
        Pass();
        ASSERT_EQ(StatusOf("cue"), "Ok");
    }

    std::shared_ptr<ScriptedDsk> dsk0;
    std::shared_ptr<ScriptedDsk> dsk1;
    std::shared_ptr<ScriptedFillKey> overlay;
};

TEST_F(DskHandlers, ACueIsAnsweredWhenTheEngineHasLoadedIt) {
    Send(Cue("c", 0));
    EXPECT_EQ(Calls("Dsk0.Cue"), std::vector<std::string>{"Dsk0.Cue logo.gfx data=1"});
    EXPECT_EQ(dskState[0].nState, eDsk_Loading);
    Step(3);
    EXPECT_EQ(StatusOf("c"), "");
    dsk0->state = 2;
    Step(1);
    EXPECT_EQ(AnsweredAt("c"), 4);
    EXPECT_EQ(dskState[0].nState, eDsk_Loaded);
    EXPECT_EQ(dskState[0].strGraphicsId, "logo");
    EXPECT_TRUE(Logged("m_nDskState[0] = eDsk_Loaded #1"));
}

TEST_F(DskHandlers, ACueTheEngineDropsFailsWithItsMessage) {
    Send(Cue("c", 0));
    dsk0->state = 0;
    dsk0->cueing = true;
    Step(1);
    EXPECT_EQ(StatusOf("c"), "");
    dsk0->cueing = false;
    dsk0->lastError = "File not found";
    Step(1);
    EXPECT_EQ(MessageOf("c"), "File not found");
    Send(Cue("c2", 0));
    dsk0->state = 0;
    dsk0->lastError.clear();
    Step(1);
    EXPECT_EQ(MessageOf("c2"), "Internal error on file preparing");
}

TEST_F(DskHandlers, ACueWithoutAnAnswerTimesOutOnAWrappingTick) {
    world.tick = 0xFFFFFFFFu - 1000;  // wraps within the deadline
    Send(Cue("c", 0));
    Step(50);  // 2000 ms: the deadline itself has not passed
    EXPECT_EQ(StatusOf("c"), "");
    Step(1);
    EXPECT_EQ(MessageOf("c"), "Timeout on DSK command");
    EXPECT_TRUE(Logged("DSK[0] timeout !!!"));
    EXPECT_EQ(dskState[0].nState, eDsk_Loading);
}

TEST_F(DskHandlers, RefusalsByEngineState) {
    dsk0->state = 4;
    Send(Cue("c", 0));
    EXPECT_EQ(MessageOf("c"), "Unexpected command");
    EXPECT_TRUE(Logged("CChannelBox::OnDskCue[0] #2 ERROR - Layer/head in PLAY mode now, state=4"));
    dsk0->state = 3;
    Send(Timed<CDSKCommand_Play>("p", 0, Frame(10)));
    EXPECT_EQ(MessageOf("p"), "Unexpected command");
    EXPECT_TRUE(Logged("CChannelBox::OnDskPlay[0] #2 ERROR - Task was not prepared, state=3"));
    dsk0->state = 2;
    Send(Timed<CDSKCommand_Continue>("n", 0, Frame(10)));
    EXPECT_EQ(MessageOf("n"), "Unexpected command");
    dsk0->state = 1;
    Send(Timed<CDSKCommand_Stop>("s", 0, Frame(10)));
    EXPECT_EQ(MessageOf("s"), "Unexpected command");
    EXPECT_TRUE(Logged("CChannelBox::OnDskStop[0] #2 ERROR - Layer/head not loaded yet, state=1"));
    Send(Timed<CDSKCommand_Play>("missing", 10, Frame(10)));
    EXPECT_EQ(MessageOf("missing"), "Unexpected command");
    EXPECT_TRUE(Logged("CChannelBox::OnDskPlay[10] #1 ERROR - No layer/head"));
}

TEST_F(DskHandlers, APlayHalfASecondAheadShowsAtOnceAndIsAnsweredWhenShown) {
    Loaded();
    Send(Timed<CDSKCommand_Play>("p", 0, Frame(12)));
    EXPECT_EQ(Calls("Dsk0.Show"), std::vector<std::string>{"Dsk0.Show @12"});
    EXPECT_EQ(dskState[0].nState, eDsk_Starting);
    Step(14);  // the output shows frame 12
    EXPECT_EQ(StatusOf("p"), "");
    Step(1);
    EXPECT_EQ(AnsweredAt("p"), 15);
    EXPECT_EQ(dskState[0].nState, eDsk_Playing);
    EXPECT_EQ(dskState[0].nPlayStart, Frame(12));
}

TEST_F(DskHandlers, APlayTenSecondsAheadWaitsUntilLessThanASecondIsLeft) {
    Loaded();
    const uint32_t tick = world.tick;
    auto* play = Send(Timed<CDSKCommand_Play>("p", 0, Frame(250)));
    EXPECT_EQ(dskState[0].nState, eDsk_WaitStart);
    // Deadline: now + the answer time-out + the time to the start.
    EXPECT_EQ(play->m_nCreationTick, tick + 5000 + 10000);
    Step(225);
    EXPECT_TRUE(Calls("Dsk0.Show").empty());
    Step(1);
    EXPECT_EQ(Calls("Dsk0.Show"), std::vector<std::string>{"Dsk0.Show @250"});
    EXPECT_TRUE(Logged("m_nDskState[0] = eDsk_Starting #4"));
    Step(27);
    EXPECT_EQ(AnsweredAt("p"), 253);
}

TEST_F(DskHandlers, PlayingOneHeadHidesTheOtherHeadOfTheLayerOnTheSameFrame) {
    Loaded();
    dsk1->state = 4;
    Send(Timed<CDSKCommand_Play>("p", 0, Frame(5)));
    EXPECT_EQ(Calls("Dsk1.Hide"), std::vector<std::string>{"Dsk1.Hide @5"});
}

// A held show the engine refuses ends the play with the refusal, not with Ok.
TEST_F(DskHandlers, AHeldShowThatFailsFailsThePlay) {
    Loaded();
    Send(Timed<CDSKCommand_Play>("p", 0, Frame(100)));
    dsk0->showResult = eCmdErr_TimeFinished;
    Step(76);
    EXPECT_EQ(MessageOf("p"), "Speified time already finished");
    EXPECT_EQ(dskState[0].nState, eDsk_Loaded);
    EXPECT_EQ(dskState[0].nAwaitedCommand, -1);
    Step(30);
    EXPECT_EQ(dskState[0].nState, eDsk_Loaded);
}

TEST_F(DskHandlers, AStopOfAHeadWithNothingOnAirIsOkAtOnce) {
    for (int engineState : {0, 6, 8}) {
        SCOPED_TRACE(engineState);
        dsk0->state = engineState;
        const std::string id = "s" + std::to_string(engineState);
        Send(Timed<CDSKCommand_Stop>(id, 0, Frame(10)));
        EXPECT_EQ(StatusOf(id), "Ok");
        EXPECT_EQ(dskState[0].nState, eDsk_Idle);
    }
    EXPECT_TRUE(Calls("Dsk0.Hide").empty());
}

TEST_F(DskHandlers, StopAndContinueGoByTheirOffsets) {
    config.dsk_play_offset_ms = 80;
    config.dsk_next_offset_ms = 40;
    config.dsk_stop_offset_ms = 120;
    Restart();
    dsk0 = Get<ScriptedDsk>("Dsk0");
    dsk0->state = 4;
    auto next = Timed<CDSKCommand_Continue>("n", 0, Frame(10));
    next->m_strTriggerId = "t1";
    Send(std::move(next));
    EXPECT_EQ(Calls("Dsk0.Next"), std::vector<std::string>{"Dsk0.Next @9 t1"});
    Step(12);
    EXPECT_EQ(StatusOf("n"), "Ok");
    Send(Timed<CDSKCommand_Stop>("s", 0, Frame(20)));
    EXPECT_EQ(Calls("Dsk0.Hide"), std::vector<std::string>{"Dsk0.Hide @21"});
    Step(11);
    EXPECT_EQ(StatusOf("s"), "");
    Step(1);
    EXPECT_EQ(StatusOf("s"), "Ok");
    EXPECT_EQ(dskState[0].nState, eDsk_Stopped);
}

TEST_F(DskHandlers, ACueTakesTheHeadOverFromAWaitingPlay) {
    Loaded();
    Send(Timed<CDSKCommand_Play>("p", 0, Frame(250)));
    Send(Cue("c2", 0, "other"));
    EXPECT_EQ(StatusOf("p"), "Cancelled");
    EXPECT_EQ(Calls("Dsk0.Cue").size(), 2u);
    EXPECT_EQ(dskState[0].nState, eDsk_Loading);
}

TEST_F(DskHandlers, CancelWithdrawsAWaitingPlay) {
    Loaded();
    Send(Timed<CDSKCommand_Play>("p", 0, Frame(250)));
    Send(Cancel("x", "p"));
    EXPECT_EQ(StatusOf("p"), "Cancelled");
    EXPECT_EQ(StatusOf("x"), "Ok");
    EXPECT_EQ(dskState[0].nState, eDsk_Loaded);
    Step(260);
    EXPECT_TRUE(Calls("Dsk0.Show").empty());
}

TEST_F(DskHandlers, EjectWaitsForTheEngineToEmptyTheHead) {
    Loaded();
    Send(Timed<CDSKCommand_Play>("p", 0, Frame(250)));
    Send(Dsk<CDSKCommand_Eject>("e", 0));
    EXPECT_EQ(StatusOf("p"), "Cancelled");
    EXPECT_EQ(Calls("Dsk0.Reset").size(), 1u);
    EXPECT_EQ(dskState[0].nState, eDsk_Ejecting);
    Step(2);
    EXPECT_EQ(StatusOf("e"), "");
    dsk0->state = 0;
    Step(1);
    EXPECT_EQ(StatusOf("e"), "Ok");
    EXPECT_EQ(dskState[0].nState, eDsk_Idle);
    EXPECT_TRUE(Logged("m_nDskState[0] = eDsk_Idle #12"));
}

TEST_F(DskHandlers, GetStatusFollowsTheEngineAndReportsALostLink) {
    Loaded();
    dsk0->state = 6;
    Send(Dsk<CDSKCommand_GetStatus>("g1", 0));
    EXPECT_EQ(DataOf("g1")["status"], "Stop");
    EXPECT_TRUE(Logged("CChannelBox::OnDskGetStatus[0] #3 - Layer goes to stopped state !"));
    dsk0->state = 0;
    Send(Dsk<CDSKCommand_GetStatus>("g2", 0));
    EXPECT_EQ(DataOf("g2")["status"], "Idle");
    EXPECT_EQ(DataOf("g2")["graphics_id"], "");
    dsk0->alive = false;
    Send(Dsk<CDSKCommand_GetStatus>("g3", 0));
    EXPECT_EQ(DataOf("g3")["status"], "Error");
}

TEST_F(DskHandlers, ResetCancelsEveryHeadAndExitsEveryConfiguredLayer) {
    Loaded();
    Send(Timed<CDSKCommand_Play>("p", 0, Frame(250)));
    auto reset = std::make_unique<CDSKCommand_Reset>(1, "r");
    Send(std::move(reset));
    EXPECT_EQ(StatusOf("p"), "Cancelled");
    EXPECT_EQ(StatusOf("r"), "Ok");
    int exits = 0;
    for (const std::string& call : world.log.Calls()) {
        exits += call.find(".ExitLayer") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(exits, 4);
    EXPECT_TRUE(Calls("Dsk0.Show").empty());
    EXPECT_EQ(Calls("FillKey3.Hide"), std::vector<std::string>{"FillKey3.Hide @now"});
    EXPECT_EQ(dskState[0].nState, eDsk_Idle);
}

TEST_F(DskHandlers, TheOverlayLayerTakesOnlyItsGraphicsAndShowsByItself) {
    Send(Cue("wrong", kOverlayHead, "logo"));
    EXPECT_EQ(MessageOf("wrong"), "Invalid param");
    Send(Cue("c", kOverlayHead, "task1"));
    EXPECT_EQ(StatusOf("c"), "Ok");
    EXPECT_EQ(dskState[kOverlayHead].nState, eDsk_Loaded);
    Send(Timed<CDSKCommand_Continue>("n", kOverlayHead, Frame(10)));
    EXPECT_EQ(StatusOf("n"), "Ok");
    Send(Timed<CDSKCommand_Play>("p", kOverlayHead, Frame(100)));
    Step(75);
    EXPECT_TRUE(Calls("FillKey3.Show").empty());
    Step(1);
    EXPECT_EQ(Calls("FillKey3.Show"), std::vector<std::string>{"FillKey3.Show @100 level=1"});
    Step(27);
    EXPECT_EQ(AnsweredAt("p"), 103);
    // An eject leaves the overlay on air; the status keeps the last play start.
    Send(Dsk<CDSKCommand_Eject>("e", kOverlayHead));
    EXPECT_EQ(StatusOf("e"), "Ok");
    Send(Dsk<CDSKCommand_GetStatus>("g", kOverlayHead));
    EXPECT_EQ(DataOf("g")["status"], "Idle");
    EXPECT_NE(DataOf("g")["play_start"], 0);
    EXPECT_TRUE(Calls("FillKey3.Hide").empty());
}

// A play and a stop scheduled ahead on one head, as an automation system sends them. The head
// has one record, so the later command takes it over: a call that is still held is withdrawn
// and answered "Cancelled"; a call that has gone out cannot be withdrawn and is answered when
// the output shows it. Either way no command answers Ok for a call that never went out.
struct sHeadKind {
    const char* szName;
    int nHead;
    const char* szDevice;     // the object whose calls are logged
    const char* szShowLevel;  // what the overlay's Show adds to the call line
};

void PrintTo(const sHeadKind& kind, std::ostream* out) {
    *out << kind.szName;
}

constexpr sHeadKind kEngineHead{"EngineHead", 0, "Dsk0", ""};
constexpr sHeadKind kOverlayLayer{"OverlayLayer", kOverlayHead, "FillKey3", " level=1"};

class DskTakeOver : public DskHandlers, public ::testing::WithParamInterface<sHeadKind> {
protected:
    int Head() const { return GetParam().nHead; }
    std::string Device() const { return GetParam().szDevice; }
    std::string ShowCall(int frame) const {
        return Device() + ".Show @" + std::to_string(frame) + GetParam().szShowLevel;
    }
    std::string HideCall(int frame) const { return Device() + ".Hide @" + std::to_string(frame); }

    // The head holds graphics, ready to show.
    void Ready() {
        if (Head() == kOverlayHead) {
            Send(Cue("cue", Head(), "task1"));
            ASSERT_EQ(StatusOf("cue"), "Ok");
        } else {
            Loaded();
        }
    }

    void StepTo(int frame) { Step(frame - CurrentFrame()); }
};

TEST_P(DskTakeOver, AStopScheduledBehindAHeldPlayWithdrawsThePlay) {
    Ready();
    Send(Timed<CDSKCommand_Play>("p", Head(), Frame(100)));
    Send(Timed<CDSKCommand_Stop>("s", Head(), Frame(200)));
    EXPECT_EQ(StatusOf("p"), "Cancelled");
    StepTo(175);
    EXPECT_TRUE(Calls(Device() + ".Hide").empty());
    Step(1);
    EXPECT_EQ(Calls(Device() + ".Hide"), std::vector<std::string>{HideCall(200)});
    StepTo(210);
    EXPECT_TRUE(Calls(Device() + ".Show").empty());
    EXPECT_EQ(AnsweredAt("s"), 203);
    EXPECT_EQ(StatusOf("s"), "Ok");
    EXPECT_EQ(dskState[Head()].nState, eDsk_Stopped);
}

TEST_P(DskTakeOver, AStopScheduledBehindAPlayAlreadyIssuedLetsBothHappen) {
    Ready();
    Send(Timed<CDSKCommand_Play>("p", Head(), Frame(12)));
    Send(Timed<CDSKCommand_Stop>("s", Head(), Frame(100)));
    EXPECT_EQ(Calls(Device() + ".Show"), std::vector<std::string>{ShowCall(12)});
    StepTo(15);
    EXPECT_EQ(AnsweredAt("p"), 15);
    EXPECT_EQ(StatusOf("p"), "Ok");
    EXPECT_EQ(dskState[Head()].nState, eDsk_WaitStop);
    StepTo(76);
    EXPECT_EQ(Calls(Device() + ".Hide"), std::vector<std::string>{HideCall(100)});
    StepTo(110);
    EXPECT_EQ(AnsweredAt("s"), 103);
    EXPECT_EQ(StatusOf("s"), "Ok");
    EXPECT_EQ(dskState[Head()].nState, eDsk_Stopped);
}

TEST_P(DskTakeOver, APlayScheduledBeforeAHeldStopWithdrawsTheStop) {
    Ready();
    Send(Timed<CDSKCommand_Stop>("s", Head(), Frame(200)));
    Send(Timed<CDSKCommand_Play>("p", Head(), Frame(100)));
    EXPECT_EQ(StatusOf("s"), "Cancelled");
    StepTo(76);
    EXPECT_EQ(Calls(Device() + ".Show"), std::vector<std::string>{ShowCall(100)});
    StepTo(210);
    EXPECT_EQ(AnsweredAt("p"), 103);
    EXPECT_EQ(StatusOf("p"), "Ok");
    EXPECT_TRUE(Calls(Device() + ".Hide").empty());
    EXPECT_EQ(dskState[Head()].nState, eDsk_Playing);
    EXPECT_EQ(dskState[Head()].nPlayStart, Frame(100));
}

INSTANTIATE_TEST_SUITE_P(Heads, DskTakeOver, ::testing::Values(kEngineHead, kOverlayLayer),
                         [](const ::testing::TestParamInfo<sHeadKind>& info) { return info.param.szName; });

// A play sent while a stop is still finishing on the overlay: the stop ends on its frame and
// the play, held for later, still shows.
TEST_F(DskHandlers, APlaySentWhileAnOverlayStopFinishesStillShows) {
    Send(Cue("c", kOverlayHead, "task1"));
    Send(Timed<CDSKCommand_Play>("p1", kOverlayHead, Frame(5)));
    Step(8);
    ASSERT_EQ(StatusOf("p1"), "Ok");
    Send(Timed<CDSKCommand_Stop>("s", kOverlayHead, Frame(20)));
    EXPECT_EQ(Calls("FillKey3.Hide"), std::vector<std::string>{"FillKey3.Hide @20"});
    Send(Timed<CDSKCommand_Play>("p2", kOverlayHead, Frame(100)));
    Step(15);
    EXPECT_EQ(AnsweredAt("s"), 23);
    EXPECT_EQ(StatusOf("s"), "Ok");
    EXPECT_EQ(dskState[kOverlayHead].nState, eDsk_WaitStart);
    Step(53);
    EXPECT_EQ(Calls("FillKey3.Show"),
              (std::vector<std::string>{"FillKey3.Show @5 level=1", "FillKey3.Show @100 level=1"}));
    Step(30);
    EXPECT_EQ(AnsweredAt("p2"), 103);
    EXPECT_EQ(StatusOf("p2"), "Ok");
    EXPECT_EQ(dskState[kOverlayHead].nState, eDsk_Playing);
}

// The engine reports the graphics loaded, and a play comes in before the cue was answered: the
// cue is answered and the play keeps the head.
TEST_F(DskHandlers, APlayArrivingAsTheCueLoadsKeepsTheHead) {
    Send(Cue("c", 0));
    dsk0->state = 2;
    Send(Timed<CDSKCommand_Play>("p", 0, Frame(100)));
    EXPECT_EQ(StatusOf("c"), "Ok");
    EXPECT_EQ(dskState[0].nState, eDsk_WaitStart);
    Step(76);
    EXPECT_EQ(Calls("Dsk0.Show"), std::vector<std::string>{"Dsk0.Show @100"});
    Step(30);
    EXPECT_EQ(AnsweredAt("p"), 103);
    EXPECT_EQ(dskState[0].nState, eDsk_Playing);
}

// A second play on the overlay after the first has gone out: the first is answered on its own
// frame, the second shows on its own.
TEST_F(DskHandlers, AnOverlayPlayAlreadyIssuedIsAnsweredOnItsOwnFrame) {
    Send(Cue("c", kOverlayHead, "task1"));
    Send(Timed<CDSKCommand_Play>("p1", kOverlayHead, Frame(12)));
    Send(Timed<CDSKCommand_Play>("p2", kOverlayHead, Frame(100)));
    Step(15);
    EXPECT_EQ(AnsweredAt("p1"), 15);
    EXPECT_EQ(StatusOf("p1"), "Ok");
    EXPECT_EQ(dskState[kOverlayHead].nState, eDsk_WaitStart);
    Step(95);
    EXPECT_EQ(Calls("FillKey3.Show"),
              (std::vector<std::string>{"FillKey3.Show @12 level=1", "FillKey3.Show @100 level=1"}));
    EXPECT_EQ(AnsweredAt("p2"), 103);
}

// An overlay cue starts the layer afresh: a play still held for the old graphics never shows.
TEST_F(DskHandlers, AnOverlayCueWithdrawsAHeldPlay) {
    Send(Cue("c", kOverlayHead, "task1"));
    Send(Timed<CDSKCommand_Play>("p", kOverlayHead, Frame(100)));
    Send(Cue("c2", kOverlayHead, "task1"));
    EXPECT_EQ(StatusOf("c2"), "Ok");
    EXPECT_EQ(StatusOf("p"), "Cancelled");
    Step(110);
    EXPECT_TRUE(Calls("FillKey3.Show").empty());
    EXPECT_EQ(dskState[kOverlayHead].nState, eDsk_Loaded);
}

}  // namespace
}  // namespace bench
