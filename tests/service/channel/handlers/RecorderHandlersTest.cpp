// The recorder commands on a stepped clock: cue, start at a time or in the past, a recording
// split across the two recorder objects, stops, cancel, the watch over running recordings and
// recorders that hang while stopping.

#include <unistd.h>

#include <fstream>

#include "HandlerBench.h"

namespace bench {
namespace {

class RecorderHandlers : public HandlerBench {
protected:
    void SetUp() override {
        config.rec_stop_timeout_sec = 2;
        Start();
        rec1 = Get<ScriptedRecorder>("Recorder1");
        rec2 = Get<ScriptedRecorder>("Recorder2");
    }

    std::unique_ptr<CRecorderCommand_Cue> Cue(const std::string& id, int target, int64_t duration = 0,
                                              const std::filesystem::path& path = "/rec/take.mxf") {
        auto c = Command<CRecorderCommand_Cue>(id, target);
        c->m_strMediaId = "take";
        c->m_pathFile = path;
        c->m_nDuration = duration;
        return c;
    }

    std::unique_ptr<CRecorderCommand_Start> StartAt(const std::string& id, int target, int64_t time) {
        auto c = Command<CRecorderCommand_Start>(id, target);
        c->m_nStartTime = time;
        return c;
    }

    std::unique_ptr<CRecorderCommand_StopOrCancel> Stop(const std::string& id, int target, int64_t time,
                                                        eCommandType type = eCmd_Recorder_Stop) {
        auto c = std::make_unique<CRecorderCommand_StopOrCancel>(1, type, id, target);
        c->m_nStopTime = time;
        return c;
    }

    // The recorder cued and prepared.
    void Prepared(int target, ScriptedRecorder& recorder, int64_t duration = 0) {
        const std::string id = "cue" + std::to_string(target) + "-" + std::to_string(CurrentFrame());
        Send(Cue(id, target, duration));
        recorder.state = 3;
        Pass();
        ASSERT_EQ(StatusOf(id), "Ok");
    }

    // Prepared and recording from frame `start`.
    void Recording(int target, ScriptedRecorder& recorder, int64_t start, int64_t duration = 0) {
        Prepared(target, recorder, duration);
        const std::string id = "start" + std::to_string(target) + "-" + std::to_string(CurrentFrame());
        Send(StartAt(id, target, Frame(start)));
        while (StatusOf(id).empty()) {
            if (recorder.state == 4) {
                recorder.state = 5;
                recorder.capturing = true;
            }
            Step(1);
        }
        ASSERT_EQ(StatusOf(id), "Ok");
    }

    std::shared_ptr<ScriptedRecorder> rec1;
    std::shared_ptr<ScriptedRecorder> rec2;
};

TEST_F(RecorderHandlers, ACueIsAnsweredWhenTheFileIsPrepared) {
    Send(Cue("c", 0, 60 * kHnsPerSecond));
    EXPECT_EQ(Calls("Recorder1.PrepareFile"),
              std::vector<std::string>{"Recorder1.PrepareFile take.mxf 600000000"});
    EXPECT_EQ(recorders[0].nState, eRec_Cueing);
    Step(2);
    EXPECT_EQ(StatusOf("c"), "");
    rec1->state = 3;
    Step(1);
    EXPECT_EQ(StatusOf("c"), "Ok");
    EXPECT_EQ(recorders[0].nState, eRec_Prepare);
}

TEST_F(RecorderHandlers, APreparationThatEndsBadlyIsAnInternalRecorderError) {
    Send(Cue("c", 1));
    rec2->state = 8;
    Step(1);
    EXPECT_EQ(MessageOf("c"), "Internal recorder error");
    EXPECT_EQ(recorders[1].nState, eRec_Error);
    rec2->prepareResult = eCmdErr_Internal;
    Send(Cue("c2", 1));
    EXPECT_EQ(MessageOf("c2"), "Internal Error");
}

TEST_F(RecorderHandlers, AnExistingFileRefusesTheCueOnlyWhenOverwritingIsOff) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("handlers-rec-" + std::to_string(getpid()) + ".mxf");
    std::ofstream(file) << "x";
    config.overwrite_movie = false;
    Restart();
    Send(Cue("c", 0, 0, file));
    EXPECT_EQ(MessageOf("c"), "Movie file already exist");
    EXPECT_TRUE(Logged("OnRecCue[0] - ERROR - movie file already exist !!!"));
    config.overwrite_movie = true;
    Restart();
    Send(Cue("c2", 0, 0, file));
    EXPECT_EQ(StatusOf("c2"), "");
    EXPECT_EQ(Calls("Recorder1.PrepareFile").size(), 1u);
    std::filesystem::remove(file);
}

TEST_F(RecorderHandlers, AStartAtATimeIsIssuedOneSecondAheadAndAnsweredWhenRecording) {
    Prepared(0, *rec1);
    Send(StartAt("s", 0, Frame(75)));
    EXPECT_EQ(recorders[0].nState, eRec_WaitStart);
    Step(50);
    EXPECT_TRUE(Calls("Recorder1.Start").empty());
    Step(1);
    EXPECT_EQ(Calls("Recorder1.Start"),
              std::vector<std::string>{"Recorder1.Start @75 tod=" +
                                       std::to_string(ScriptedRecorder::kTimeOfDayAtStart + 75 * kFrame)});
    EXPECT_EQ(recorders[0].nState, eRec_Starting);
    rec1->state = 5;
    Step(24);
    EXPECT_EQ(StatusOf("s"), "");
    Step(1);
    EXPECT_EQ(AnsweredAt("s"), 76);
    EXPECT_EQ(recorders[0].nState, eRec_Recording);
    EXPECT_EQ(recorders[0].nRecordStart, Frame(75));
}

TEST_F(RecorderHandlers, AStartFurtherBackThanTheCaptureHistoryIsShiftedForward) {
    rec1->fifoFrames = 50;
    Prepared(0, *rec1, 60 * kHnsPerSecond);
    Send(StartAt("s", 0, Frame(-250)));
    EXPECT_TRUE(Logged("Recorder[0] OnRecStart: start time too early => shift start time 8000ms forward"));
    EXPECT_EQ(recorders[0].nStartTime, Frame(-50));
    EXPECT_EQ(recorders[0].nDuration, 52 * kHnsPerSecond);
    EXPECT_EQ(Calls("Recorder1.Start").size(), 1u);
}

TEST_F(RecorderHandlers, AStartWithoutTheBoardTimeIsRefused) {
    Prepared(0, *rec1);
    rec1->timeReadable = false;
    Send(StartAt("s", 0, Frame(10)));
    EXPECT_EQ(MessageOf("s"), "Internal Error");
    EXPECT_EQ(recorders[0].nState, eRec_Prepare);
}

TEST_F(RecorderHandlers, AStartThatFailsOnTheObjectIsARecorderError) {
    Prepared(0, *rec1);
    Send(StartAt("s", 0, Frame(2)));
    rec1->state = 8;
    Step(3);
    EXPECT_EQ(MessageOf("s"), "Recorder error");
    EXPECT_EQ(recorders[0].nState, eRec_Error);
    EXPECT_TRUE(
        Logged("m_nRecorderState[0] ERROR after command eRecorder_Start - internal state changed to 8"));
}

TEST_F(RecorderHandlers, ACueWhileRecordingIsRefusedAndASecondCueTakesTheFirstOver) {
    Send(Cue("c1", 1));
    Send(Cue("c2", 1));
    Pass();
    EXPECT_EQ(StatusOf("c1"), "Cancelled");
    rec2->state = 3;
    Pass();
    EXPECT_EQ(StatusOf("c2"), "Ok");
    Recording(0, *rec1, 3);
    Send(Cue("c3", 0));
    EXPECT_EQ(MessageOf("c3"), "Unexpected command");
}

// Head 2 starts at 10:00:00 while head 1 records towards 10:00:05: it waits and begins on the
// frame where head 1 ends, which a new duration of head 1 moves to 10:00:07.
TEST_F(RecorderHandlers, ARecordingSplitsAcrossTheTwoRecorderObjects) {
    Recording(0, *rec1, 2, 125 * kFrame - 2 * kFrame);
    rec1->limit = 123 * kFrame;  // the object's frame limit from the cue: ends at frame 125
    Prepared(1, *rec2);
    Send(StartAt("s2", 1, Frame(CurrentFrame())));
    EXPECT_EQ(recorders[1].nState, eRec_WaitSplit);
    EXPECT_EQ(recorders[1].nStartTime, Frame(125));
    auto duration = Command<CRecorderCommand_SetDuration>("d", 0);
    duration->m_nDuration = 173 * kFrame;
    rec1->limit = 173 * kFrame;
    Send(std::move(duration));
    EXPECT_EQ(StatusOf("d"), "Ok");
    EXPECT_TRUE(Logged("Recorder[1] Update split start time: offset 2000ms"));
    EXPECT_EQ(recorders[1].nStartTime, Frame(175));
    // Head 1's planned end goes to its object one second ahead; head 2 starts for that frame.
    while (CurrentFrame() < 150) {
        Step(1);
    }
    EXPECT_TRUE(Calls("Recorder1.Stop").empty());
    EXPECT_TRUE(Calls("Recorder2.Start").empty());
    Step(1);
    EXPECT_EQ(Calls("Recorder1.Stop"),
              std::vector<std::string>{"Recorder1.Stop " + std::to_string(173 * kFrame)});
    EXPECT_EQ(Calls("Recorder2.Start").size(), 1u);
    EXPECT_EQ(Calls("Recorder2.Start")[0].substr(0, 21), "Recorder2.Start @175 ");
    EXPECT_EQ(recorders[1].nState, eRec_Splitting);
    rec2->state = 5;
    Step(25);
    EXPECT_EQ(AnsweredAt("s2"), 176);
    EXPECT_EQ(recorders[1].nRecordStart, Frame(175));
}

TEST_F(RecorderHandlers, AStopWithoutATimeStopsAtOnce) {
    Recording(0, *rec1, 2);
    rec1->capturing = false;
    Send(Stop("x", 0, 0));
    EXPECT_EQ(Calls("Recorder1.Stop"), std::vector<std::string>{"Recorder1.Stop 0"});
    EXPECT_EQ(StatusOf("x"), "Ok");
    EXPECT_EQ(recorders[0].nState, eRec_Stopped);
}

TEST_F(RecorderHandlers, AStopAtATimeRecordsUntilThenAndIsAnsweredWhenTheObjectStops) {
    Recording(0, *rec1, 2);
    const int stopFrame = CurrentFrame() + 750;
    Send(Stop("x", 0, Frame(stopFrame)));
    EXPECT_EQ(recorders[0].nState, eRec_WaitStop);
    EXPECT_EQ(Calls("Recorder1.SetDuration"),
              std::vector<std::string>{"Recorder1.SetDuration " + std::to_string((stopFrame - 2) * kFrame)});
    while (CurrentFrame() < stopFrame - 25) {
        Step(1);
    }
    EXPECT_TRUE(Calls("Recorder1.Stop").empty());
    Step(1);
    EXPECT_EQ(Calls("Recorder1.Stop").size(), 1u);
    EXPECT_EQ(StatusOf("x"), "");
    Step(3);
    EXPECT_EQ(StatusOf("x"), "");  // still capturing
    rec1->state = 7;
    Step(1);
    EXPECT_EQ(StatusOf("x"), "Ok");
}

TEST_F(RecorderHandlers, CancelStopsTheRecordingAndDeletesTheFile) {
    Recording(0, *rec1, 2);
    Send(Stop("c", 0, 0, eCmd_Recorder_Cancel));
    rec1->state = 7;
    Step(1);
    EXPECT_EQ(StatusOf("c"), "Ok");
    EXPECT_EQ(Calls("Recorder1.DeleteFile").size(), 1u);
    EXPECT_EQ(recorders[0].nState, eRec_Idle);
    rec1->hasFile = false;
    rec1->capturing = false;
    Send(Stop("c2", 0, 0, eCmd_Recorder_Cancel));
    Step(1);
    EXPECT_EQ(MessageOf("c2"), "Unexpected command");
}

TEST_F(RecorderHandlers, AStopGivesUpAStartNotYetCarriedOut) {
    Prepared(0, *rec1);
    Send(StartAt("s", 0, Frame(200)));
    Send(Stop("x", 0, 0));
    EXPECT_EQ(StatusOf("s"), "Cancelled");
    EXPECT_TRUE(Logged("m_nRecorder[0] Stop => Cancel last recording start"));
    EXPECT_EQ(StatusOf("x"), "Ok");
    Step(200);
    EXPECT_TRUE(Calls("Recorder1.Start").empty());
}

TEST_F(RecorderHandlers, CancelWithdrawsAWaitingStart) {
    Prepared(0, *rec1);
    Send(StartAt("s", 0, Frame(200)));
    Send(Cancel("x", "s"));
    EXPECT_EQ(StatusOf("s"), "Cancelled");
    EXPECT_EQ(StatusOf("x"), "Ok");
    EXPECT_EQ(recorders[0].nState, eRec_Prepare);
}

TEST_F(RecorderHandlers, ARecordingThatStandsStillIsReportedOnceAndAnsweredIdle) {
    Recording(0, *rec1, 2);
    rec1->recorded = 5 * kFrame;
    Step(1);
    // rec_stop_timeout_sec is 2: 50 frames of 40 ms without progress are not more than that.
    Step(50);
    EXPECT_FALSE(Logged("don't change position"));
    Step(25);
    EXPECT_EQ(LogCount("Recorder[0] don't change position 00:00:00.200 during 2 seconds !!!"), 1);
    Step(100);
    EXPECT_EQ(LogCount("don't change position"), 1);
    Send(Command<CRecorderCommand_GetStatus>("g", 0));
    EXPECT_EQ(DataOf("g")["status"], "Idle");
    EXPECT_EQ(recorders[0].nState, eRec_Recording);
}

TEST_F(RecorderHandlers, ARecorderThatHangsWhileStoppingIsParkedAndReplaced) {
    auto clone = std::make_shared<ScriptedRecorder>(world, "Clone");
    rec1->clone = clone;
    Recording(0, *rec1, 2);
    Send(Stop("x", 0, 0));
    EXPECT_EQ(rec1->state, 6);
    Step(50);  // the stop deadline: two seconds
    EXPECT_EQ(StatusOf("x"), "");
    Step(1);
    EXPECT_EQ(MessageOf("x"), "Recorder error");
    EXPECT_TRUE(Logged("Recorder[0] in deadlock - try close file later (0 files in deadlock) !!!"));
    EXPECT_EQ(Calls("Recorder1.Clone").size(), 1u);
    // The fresh object serves the next cue.
    Send(Cue("c", 0));
    EXPECT_EQ(Calls("Clone.PrepareFile").size(), 1u);
    Step(3);
    EXPECT_FALSE(Logged("Recorder finish deadlocked file NOW"));
    rec1->capturing = false;
    Step(1);
    EXPECT_TRUE(Logged("Recorder finish deadlocked file NOW (0 files in deadlock) !!!"));
}

TEST_F(RecorderHandlers, ModeAppliesToBothRecordersUntilTheNextCue) {
    auto mode = std::make_unique<CRecorderCommand_SetMode>(1, "m");
    mode->m_nMode = 1;
    Send(std::move(mode));
    EXPECT_TRUE(recorders[0].bVitcMode);
    EXPECT_TRUE(recorders[1].bVitcMode);
    Send(Cue("c", 0));
    EXPECT_FALSE(recorders[0].bVitcMode);
    EXPECT_TRUE(recorders[1].bVitcMode);
    Send(Command<CRecorderCommand_GetStatus>("g", 1));
    EXPECT_EQ(DataOf("g")["mode"], "VITC");
    EXPECT_EQ(DataOf("g")["time"], ScriptedRecorder::kTimeOfDayAtStart);
    Send(std::make_unique<CRecorderCommand_GetTime>(1, "t"));
    EXPECT_EQ(DataOf("t")["tc_vitc"], ScriptedRecorder::kTimeOfDayAtStart);
}

TEST_F(RecorderHandlers, ADurationChangeOutsideARecordingIsRefused) {
    auto duration = Command<CRecorderCommand_SetDuration>("d", 0);
    duration->m_nDuration = kHnsPerSecond;
    Send(std::move(duration));
    EXPECT_EQ(MessageOf("d"), "Unexpected command");
}

}  // namespace
}  // namespace bench
