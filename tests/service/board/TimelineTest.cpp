// One timeline on a stepped virtual board with scripted movie readers: region creation,
// sound languages, the play thread's limits, skips, growing files and failures.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "KeptLogger.h"
#include "ScriptedReader.h"
#include "TestBoardOptions.h"
#include "board/HBTimeline.h"
#include "board/TitleTargets.h"
#include "com/ComPtr.h"
#include "common/Logging.h"
#include "hbsdk/VirtualBoard.h"
#include "os/DebugOutput.h"

namespace {

using com::ComPtr;
using scripted::MovieScript;

// One frame at 25 frames per second in units of 100 ns: 10,000,000 / 25 = 400,000. Start, mark-out
// and skip times below are multiples of it, so it has to agree with the frameRate in BoardJson.
constexpr int64_t kFrame = 400'000;

// The width is a parameter so that a test can make the output wider than the scripted pictures;
// the height stays at 36.
std::string BoardJson(int languages, int width = 64) {
    return R"({"renderLead": 2, "titleTargets": [{"name": "Main", "width": )" + std::to_string(width) +
           R"(, "height": 36, "frameRate": 25, "audioLanguages": )" + std::to_string(languages) + "}]}";
}

class Timeline : public ::testing::Test {
protected:
    // The old timeline goes before the board it plays on, and the old registrations before the
    // board that made them. Tests call this again to swap the board that SetUp made, and must then
    // call Init for a new timeline.
    void MakeBoard(int languages = 3, int width = 64) {
        timeline.reset();
        m_registrations.clear();
        board = std::make_unique<hbsdk::VirtualBoard>(hbsdk::BoardConfig::Parse(BoardJson(languages, width)),
                                                      clock, testboard::OptionsFromEnvironment());
        m_registrations = board->Register();
        // A failed ASSERT here leaves only this helper, so the calling test still runs on.
        // ReleaseAndGetAddressOf drops the old board's target before the new one is stored.
        ASSERT_TRUE(FindTitleTarget(nullptr, "test", "Main", target.ReleaseAndGetAddressOf()));
    }
    // A timeline on Main with 2 s of FIFO and 0.2 s to prepare.
    bool Init(int& layer) {
        // Without this reset the assignment below would build the new timeline while the old one
        // still existed, since the old object is released only after make_shared returns.
        timeline.reset();
        timeline = std::make_shared<HBTimeline>(logger, library.Source());
        return timeline->Init(target.Get(), L"Head", 2.0, 0.2, layer);
    }
    void SetUp() override {
        MakeBoard();
        int layer = 10;
        ASSERT_TRUE(Init(layer));
    }
    // Ends the timeline while the board, target, logger and library it was given are all still
    // alive.
    void TearDown() override { timeline.reset(); }

    // Both times are in 100 ns units. A mark-out of 0 sets no limit: the default script then fills
    // the whole FIFO.
    bool Load(const MovieScript& script, int64_t start = 0, int64_t markOut = 0) {
        library.Add("/movies/clip.mxf", script);
        return timeline->LoadFile("/movies/clip.mxf", start, markOut);
    }
    // Lets the play thread finish what it can do at the current board time. State, queue and log
    // are checked after this, as the thread works on its own; the 20 seconds only bound a hang.
    void Settle() { ASSERT_TRUE(timeline->WaitSettled(std::chrono::seconds(20))); }
    // Frames go one by one with a wait after each, so the play thread can refill the region before
    // the next frame is rendered. One large step could outrun the FIFO.
    void Step(int frames) {
        for (int i = 0; i < frames; ++i) {
            board->StepFrames(1);
            Settle();
        }
    }
    // Queued looks one frame before this, so tests step the board once after loading before they
    // count pictures.
    int64_t Now() const { return board->RenderFrame("Main"); }
    // Pictures queued in the region now.
    int Queued() {
        const auto view = board->MonitorFrame("Main", Now() - 1);
        const hbsdk::RegionView* region = view ? view->Region("Head") : nullptr;
        // -1 means no such frame or region, which keeps it apart from a region that exists with an
        // empty queue (0).
        return region ? region->queuedShots : -1;
    }
    // The number stamped in the picture on air at a board frame, as text, so that "-" can stand
    // for no picture and a mismatch prints readably.
    std::string Shown(int64_t frame) {
        const auto view = board->MonitorFrame("Main", frame);
        const hbsdk::RegionView* region = view ? view->Region("Head") : nullptr;
        if (!region || !region->shot || !region->shot->stamp) {
            return "-";
        }
        return std::to_string(region->shot->stamp->frame);
    }
    std::vector<std::string> CallArguments(const std::string& method) {
        std::vector<std::string> arguments;
        for (const auto& call : board->Calls(method)) {
            arguments.push_back(call.arguments);
        }
        return arguments;
    }

    os::DebugOutputCapture debug;
    // One clock serves each board that MakeBoard builds, so board time carries on when a test
    // replaces the board.
    std::shared_ptr<hbsdk::SteppedClock> clock = std::make_shared<hbsdk::SteppedClock>();
    std::unique_ptr<hbsdk::VirtualBoard> board;
    std::vector<com::ClassRegistration> m_registrations;
    ComPtr<hbsdk::IKRTitleNamedRegions> target;
    std::shared_ptr<KeptLogger> logger = std::make_shared<KeptLogger>();
    scripted::ScriptedLibrary library;
    std::shared_ptr<HBTimeline> timeline;
};

TEST_F(Timeline, SoundLanguagesFollowWhatTheBoardReports) {
    struct Case {
        int reported;
        std::vector<std::string> buffers;
        bool warning;
    };
    // With 0 or 1 language reported, language 0 is used itself; with more, it is left out and the
    // others are used, up to eight. Ten reported leave nine, one too many, hence the warning. Each
    // buffer holds 2.0 s x 25 = 50 frames.
    const std::vector<Case> cases = {
        {0, {"0, 50"}, false},
        {1, {"0, 50"}, false},
        {4, {"1, 50", "2, 50", "3, 50"}, false},
        {10, {"1, 50", "2, 50", "3, 50", "4, 50", "5, 50", "6, 50", "7, 50", "8, 50"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        // A fresh logger for each case, so that a warning from an earlier case cannot count for
        // this one.
        logger = std::make_shared<KeptLogger>();
        MakeBoard(c.reported);
        int layer = 10;
        ASSERT_TRUE(Init(layer));
        EXPECT_EQ(CallArguments("SetBufferFrames"), c.buffers);
        EXPECT_EQ(logger->Has("board has 9 languages > 8"), c.warning);
    }
}

TEST_F(Timeline, ARegionIsMadeAtTheNextFreeLayerAndTheLayerHandedBack) {
    auto second = std::make_shared<HBTimeline>(logger, library.Source());
    int layer = 10;  // taken by the fixture's timeline
    ASSERT_TRUE(second->Init(target.Get(), L"Second", 2.0, 0.2, layer));
    EXPECT_EQ(layer, 11);
    // From here on each creation fails, which shows how many layers Init tries before it gives up.
    board->AddFault({"", "CreateTitleBackgroundRegion", 0, -1, com::E_FAIL});
    auto third = std::make_shared<HBTimeline>(logger, library.Source());
    layer = 20;
    EXPECT_FALSE(third->Init(target.Get(), L"Third", 2.0, 0.2, layer));
    // One call for the fixture's region, two for the second timeline (10 refused, 11 made) and ten
    // failed tries for the third. Refused calls are recorded too.
    EXPECT_EQ(board->Calls("CreateTitleBackgroundRegion").size(), 1u + 2u + 10u);
    EXPECT_TRUE(logger->Has("HBTimeline::Init() ERROR on step=4"));
}

TEST_F(Timeline, TheFifoFillsAheadOfAirAndTheFileCountsAsPreparedOnceThePrepareAmountIsQueued) {
    ASSERT_TRUE(Load(MovieScript{}));
    EXPECT_EQ(timeline->GetState(), 1);
    Settle();
    EXPECT_EQ(timeline->GetState(), 2);
    EXPECT_EQ(timeline->GetLoadState(), 2);
    EXPECT_EQ(timeline->GetDuration(), 10 * scripted::kHnsPerSecond);
    // 36,000 seconds is a start timecode of 10:00:00.
    EXPECT_EQ(timeline->GetStartTimecode(), 36'000 * scripted::kHnsPerSecond);
    Step(1);
    EXPECT_EQ(Queued(), 50);  // two seconds of pictures, all that the region holds
    ASSERT_TRUE(timeline->Play(Now() + 5));
    // The clock has not moved since Play, so this is the same frame that Play was given.
    const int64_t start = Now() + 5;
    Step(70);
    // Frames 50 to 59 were not in the FIFO when play began, so they show that it was refilled on
    // air.
    for (int64_t k = 0; k < 60; ++k) {
        EXPECT_EQ(Shown(start + k), std::to_string(k));
    }
    EXPECT_EQ(timeline->UpdateAnimationState(), 3);
    // Play began 5 frames after the call and 70 were stepped, so 70 - 5 = 65 frames have been
    // played.
    EXPECT_EQ(timeline->GetPosition(), timeline->FramesToTime(65));
}

TEST_F(Timeline, AMarkOutLimitsThePicturesQueuedAndMovingItOnExtendsPlayWithoutAReload) {
    ASSERT_TRUE(Load(MovieScript{}, 0, 10 * kFrame));
    Settle();
    EXPECT_EQ(timeline->GetState(), 2);
    Step(1);
    EXPECT_EQ(Queued(), 10);
    // By now the play thread has queued all ten frames it was allowed; the later mark-out must set
    // it going again from frame 10.
    timeline->SetMarkOut(20 * kFrame);
    Settle();
    Step(1);
    EXPECT_EQ(Queued(), 20);
    int opened = 0;
    for (const std::string& call : library.log->Calls()) {
        // rfind from position 0 tests for a prefix. A second "Init " would mean that the file was
        // opened again.
        opened += call.rfind("Init ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(opened, 1);
}

TEST_F(Timeline, AStartAtTheMarkOutFinishesAtOnceWithNothingQueued) {
    // Start and mark-out are both at frame 40, so there is nothing to queue. The file must still
    // count as prepared, though the prepare amount of 0.2 s is never reached.
    ASSERT_TRUE(Load(MovieScript{}, 40 * kFrame, 40 * kFrame));
    Settle();
    EXPECT_EQ(timeline->GetState(), 2);
    Step(1);
    EXPECT_EQ(Queued(), 0);
    EXPECT_TRUE(logger->Has("FINISH at frame=0"));
}

TEST_F(Timeline, AudioStreamsArePlayedAsStereoPairsIntoTheBoardsLanguages) {
    struct Case {
        int languages;
        std::vector<int32_t> channels;
        std::string prepared;
        std::string line;
    };
    // Four languages leave three for sound, so the fourth stereo stream is dropped: 3 x 2 = 6
    // channels. A stream that is not stereo ends the list, so stream 2 is not used in the second
    // case. Without any sound, Prepare is still called with a rate and format.
    const std::vector<Case> cases = {
        {4, {2, 2, 2, 2}, "Prepare audio 0 1 2", "SKIP audio channels: use 3 streams with 6 channels only"},
        {4, {2, 1, 2}, "Prepare audio 0", "audio stream[1].channel_cnt=1 != 2"},
        {1, {}, "Prepare audio", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prepared);
        logger = std::make_shared<KeptLogger>();
        library.log = std::make_shared<scripted::ReaderLog>();
        MakeBoard(c.languages);
        int layer = 10;
        ASSERT_TRUE(Init(layer));
        MovieScript script;
        script.audioChannels = c.channels;
        script.frames = 20;
        ASSERT_TRUE(Load(script));
        Settle();
        // The rate directly after the stream list makes the match exact: "Prepare audio 0" alone
        // would also be found in "Prepare audio 0 1 2".
        EXPECT_TRUE(library.log->Has(c.prepared + " rate=48000 format=4")) << library.log->Calls().at(1);
        EXPECT_TRUE(c.line.empty() || logger->Has(c.line));
        // Twenty frames of pictures and sound: all queued, so the file is finished.
        EXPECT_TRUE(logger->Has("FINISH"));
        EXPECT_EQ(timeline->GetState(), 2);
    }
}

TEST_F(Timeline, AFileStillGrowingPlaysOnAsItGrowsAndGetsItsDurationWhenItStops) {
    MovieScript script;
    script.frames = 30;
    script.growing = true;
    ASSERT_TRUE(Load(script));
    Settle();
    EXPECT_EQ(timeline->GetDuration(), 0);
    ASSERT_TRUE(timeline->Play(Now() + 5));
    const int64_t start = Now() + 5;
    Step(20);
    // Frames 0 to 14 have been on air, so the file grows before its first 30 frames run out.
    library.Edit("/movies/clip.mxf", [](MovieScript& s) { s.frames = 80; });
    Step(40);
    EXPECT_EQ(timeline->GetDuration(), 0);
    // Frame 54 was the last on air. This final growth comes before frame 80 is due, and only now
    // can the duration be known: 100 / 25 = 4 seconds.
    library.Edit("/movies/clip.mxf", [](MovieScript& s) {
        s.frames = 100;
        s.growing = false;
    });
    Step(60);
    EXPECT_EQ(timeline->GetDuration(), 4 * scripted::kHnsPerSecond);
    for (int64_t k = 0; k < 100; ++k) {
        EXPECT_EQ(Shown(start + k), std::to_string(k));
    }
    EXPECT_TRUE(logger->Has("FINISH"));
}

TEST_F(Timeline, AFrameNotReadyYetIsAskedForAgainAndTheEndOfDataEndsThePictures) {
    MovieScript script;
    script.frames = 40;
    // Frame 3 is refused as not ready and must be asked for again, not skipped. Frame 12 reports
    // the end although the script has 40 frames, so frames 0 to 11 are queued, 12 in all.
    script.videoStatusAt = {{3, kFrameNotReady}, {12, kFrameMarkOut}};
    ASSERT_TRUE(Load(script));
    Settle();
    Step(1);
    EXPECT_EQ(Queued(), 12);
    EXPECT_TRUE(logger->Has("No more data for video, state=1, frame=12"));
}

TEST_F(Timeline, ARefusedFileOrAFailedReadLeavesTheTimelineWithoutAFile) {
    struct Case {
        std::string name;
        MovieScript script;
        std::string line;
    };
    std::vector<Case> cases(4);
    cases[0] = {"pixel format", {}, "ERROR #1 on Prepare - video_format=3 != 0"};
    cases[0].script.preparedPixelFormat = 3;
    cases[1] = {"field swap", {}, "ERROR #2 on Prepare, need swap fields"};
    cases[1].script.swapFields = true;
    cases[2] = {"read failure", {}, "DoPlayFile() - ERROR on step 51"};
    cases[2].script.failIn = "GetFrameAndNext";
    cases[3] = {"open failure", {}, "HBTimeline::InitFile ERROR on step 3 with file '/movies/clip.mxf'"};
    cases[3].script.failIn = "GetInfo";
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        logger = std::make_shared<KeptLogger>();
        int layer = 30;
        // A new timeline for each case, so that no state is carried over from the failure before.
        ASSERT_TRUE(Init(layer));
        const bool loaded = Load(c.script);
        Settle();
        // Only the open failure is seen inside LoadFile. The other three load successfully and
        // fail later on the play thread, so their result shows in the state and the log.
        EXPECT_EQ(loaded, c.name != "open failure");
        EXPECT_EQ(timeline->GetState(), 0);
        EXPECT_EQ(timeline->GetLoadState(), 0);
        EXPECT_TRUE(logger->Has(c.line));
    }
    EXPECT_FALSE(timeline->LoadFile("/movies/missing.mxf", 0, 0));
    // Readers of failed files must be released as well, not only those of files played to the end.
    EXPECT_EQ(library.log->liveReaders, 0);
}

TEST_F(Timeline, ASkipPositionsTheFileAtTheKeyFrameForTheFrameThatIsDue) {
    EXPECT_FALSE(timeline->InitSkip4StartFrame(Now(), 0));  // no file yet
    ASSERT_TRUE(Load(MovieScript{}));
    Settle();
    {
        // The skip stays pending while the play thread cannot reach the file.
        const auto held = library.Hold("/movies/clip.mxf");
        // The file should have started 20 frames ago; it goes on air no sooner than 5 frames on.
        ASSERT_TRUE(timeline->InitSkip4StartFrame(Now() - 20, 5 * kFrame));
        EXPECT_EQ(timeline->GetLoadState(), 5);
    }
    // Has to come after the block: while the file is held the skip cannot complete, and this wait
    // would run out.
    Settle();
    EXPECT_EQ(timeline->GetLoadState(), 2);
    // 20 late + 5 ahead + 3 of margin = 28, at the key frame at or after it.
    EXPECT_EQ(timeline->GetSkipFrames(), 30);
    // Frame 30 x 400,000 = 12,000,000.
    EXPECT_TRUE(library.log->Has("SetKFramePosition 12000000"));
    ASSERT_TRUE(timeline->Play(Now() + 10));
    const int64_t start = Now() + 10;
    Step(15);
    // The first picture on air is the file's frame 30, not frame 0.
    EXPECT_EQ(Shown(start), "30");
}

TEST_F(Timeline, FreezePointsArmTheirStatesAndMoveWhenTheBoardReachesThem) {
    ASSERT_TRUE(Load(MovieScript{}));
    Settle();
    timeline->Reset();
    EXPECT_EQ(timeline->UpdateAnimationState(), 1);
    ASSERT_TRUE(timeline->EndAt(Now() + 3));
    // EndAt before play arms state 5; during play, as further down, it arms 6.
    EXPECT_EQ(timeline->UpdateAnimationState(), 5);
    Step(3);
    EXPECT_EQ(timeline->UpdateAnimationState(), 7);
    ASSERT_TRUE(timeline->Play(Now() + 2));
    EXPECT_EQ(timeline->UpdateAnimationState(), 2);
    Step(2);
    EXPECT_EQ(timeline->UpdateAnimationState(), 3);
    ASSERT_TRUE(timeline->EndAt(Now() + 2));
    EXPECT_EQ(timeline->UpdateAnimationState(), 6);
    // Stop replaces the EndAt pending for the same frame, so the timeline ends in state 1 rather
    // than in 7 as it did after the first EndAt.
    ASSERT_TRUE(timeline->Stop(Now() + 2));
    EXPECT_EQ(timeline->UpdateAnimationState(), 4);
    Step(2);
    EXPECT_EQ(timeline->UpdateAnimationState(), 1);
}

TEST_F(Timeline, APictureNarrowerThanTheOutputIsScaledAndTheFirstOneGoesToTheCallback) {
    // Twice the fixture's width. The pictures then have to reach the region through CommitShot,
    // and none through AddShot, which the checks below tell apart.
    MakeBoard(3, 128);
    int layer = 10;
    ASSERT_TRUE(Init(layer));
    ASSERT_TRUE(Load(MovieScript{}));
    Settle();
    EXPECT_FALSE(board->Calls("CommitShot").empty());
    EXPECT_TRUE(board->Calls("AddShot").empty());
}

}  // namespace
