/*
 * Checks the channel's small helpers and plain state records without building a channel. Most
 * checks are tables of input and expected result, run through a loop of EXPECT calls, so a failed
 * row does not stop the rows after it. The record tests fill a struct with values unlike its
 * defaults, call Reset and look at what is left. Times are in units of 100 ns unless a name says
 * ms.
 */
#include <gtest/gtest.h>

#include "common/TimeUnits.h"
#include "channel/CommandErrors.h"
#include "channel/DskLayerState.h"
#include "channel/PlayerTask.h"
#include "channel/RecorderState.h"

namespace {

// The texts are compared as spelled here, letter case included: codes -1 and 14, at the two ends,
// give "Internal error", while code 11 gives "Internal Error".
TEST(CommandErrorText, EveryCodeAndTheCodesAroundThem) {
    const std::pair<int, const char*> cases[] = {
        {-1, "Internal error"},
        {0, ""},
        {1, "Unknown Error"},
        {2, "Speified time already finished"},
        {3, "Specified time in the future"},
        {4, "Invalid media ID"},
        {5, "Wrong mark_in value"},
        {6, "Wrong mark out value"},
        {7, "Invalid input ID"},
        {8, "Movie file already exist"},
        {9, "Invalid param"},
        {10, "Unexpected command"},
        {11, "Internal Error"},
        {12, "Glyphon was not connected"},
        {13, "Wrong speed"},
        {14, "Internal error"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(GetCommandErrorText(code), text) << code;
    }
}

// One millisecond is 10000 units. An exact half drops toward zero on both sides, so 15000 gives 1
// and -15000 gives -1, while one unit more gives 2 and -2. The last row is a whole day.
TEST(HnsToMs, RoundsHalvesTowardZero) {
    const std::pair<int64_t, int64_t> cases[] = {
        {0, 0},
        {4999, 0},
        {5000, 0},
        {5001, 1},
        {15000, 1},
        {15001, 2},
        {-15000, -1},
        {-15001, -2},
        {-5000, 0},
        {-5001, -1},
        {10000, 1},
        {-10000, -1},
        {864000000000LL, 86400000},
    };
    for (const auto& [hns, ms] : cases) {
        EXPECT_EQ(HnsToMs(hns), ms) << hns;
    }
}

TEST(RoundToFrames, BringsTimesToTheFrameGrid) {
    struct Case {
        uint64_t time;
        double fps;
        uint64_t expected;
    };
    // A frame at 25 fps lasts 400000 units. At 29.97 fps, 10000000 units are 29.97 frames, which
    // round to 30, and 30 * 333667 = 10010010.
    const Case cases[] = {
        {0, 25.0, 0},
        {400000, 25.0, 400000},
        {199999, 25.0, 0},
        {200000, 25.0, 0},        // 0.5 frame + 0.499 stays below 1
        {204000, 25.0, 400000},   // 0.51 frame
        {1000000, 25.0, 800000},  // 2.5 frames: a half frame goes down
        {10000000, 29.97, 10010010},
        {123456, 0.0, 123456},  // no frame rate: nothing to round to
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RoundToFrames(c.time, c.fps), c.expected) << c.time << " @ " << c.fps;
    }
}

TEST(FrameDuration, RoundsToHundredNanoseconds) {
    EXPECT_EQ(FrameDuration(25.0), 400000);
    EXPECT_EQ(FrameDuration(50.0), 200000);
    EXPECT_EQ(FrameDuration(29.97), 333667);
    // A rate of zero must give 0 rather than divide by it.
    EXPECT_EQ(FrameDuration(0.0), 0);
}

TEST(PlayerStatusIndex, ReportsEveryState) {
    const int expected[] = {0, 0, 0, 1, 1, 1, 1, 3, 3, 3, 4, 3, 2, 0};
    for (int state = 0; state < 14; ++state) {
        EXPECT_EQ(PlayerStatusIndex(state), expected[state]) << state;
    }
    // A state below the table gives the same index as state 0.
    EXPECT_EQ(PlayerStatusIndex(-1), 0);
}

TEST(PlayerTask, RecordsPlayersAndPartners) {
    // Tasks 0 and 1 sit on players 0 and 1 and are each other's partner. Tasks 2 and 3 share
    // player 2 and differ by head, so their partner is on the same player.
    const int players[] = {0, 1, 2, 2};
    const int partners[] = {1, 0, 3, 2};
    const int partnerPlayers[] = {1, 0, 2, 2};
    const int heads[] = {0, 0, 0, 1};
    // The arrays above need at least kPlayerTaskCount entries, so a larger count means longer
    // tables.
    for (int r = 0; r < kPlayerTaskCount; ++r) {
        EXPECT_EQ(PlayerOfTask(r), players[r]);
        EXPECT_EQ(PartnerTask(r), partners[r]);
        EXPECT_EQ(PartnerPlayer(r), partnerPlayers[r]);
        EXPECT_EQ(HeadOfTask(r), heads[r]);
    }
}

TEST(PlayerTask, ResetKeepsOnlyTheLastStart) {
    sPlayerTask task;
    task.nOwnerSerial = 7;
    task.strPlayId = "p";
    task.nTaskKind = 3;
    task.nTaskState = eChBox_Playing;
    task.pathMedia = "/media/a.mxf";
    task.nStartTime = 11;
    task.nStartedAt = 42;
    task.dRequestedSpeed = 0.0;
    task.dSpeedFactor = 0.0;
    task.Reset();
    EXPECT_EQ(task.nOwnerSerial, -1);
    EXPECT_TRUE(task.strPlayId.empty());
    EXPECT_EQ(task.nTaskKind, 35);
    EXPECT_EQ(task.nTaskState, eChBox_Idle);
    EXPECT_TRUE(task.pathMedia.empty());
    EXPECT_EQ(task.nStartTime, 0);
    // The start time survives Reset, unlike nStartTime, which goes back to 0.
    EXPECT_EQ(task.nStartedAt, 42);
    EXPECT_EQ(task.dRequestedSpeed, 1.0);
    EXPECT_EQ(task.dSpeedFactor, 1.0);
}

TEST(DskLayerState, ResetKeepsOnlyThePlayStart) {
    sDskLayerState state;
    state.nAwaitedCommand = 3;
    state.nAwaitedType = 18;
    state.nState = eDsk_Playing;
    state.dskData = {{"a", "b"}};
    state.bAudio = true;
    state.nPlayStart = 99;
    state.Reset();
    EXPECT_EQ(state.nAwaitedCommand, -1);
    EXPECT_EQ(state.nAwaitedType, 35);
    EXPECT_EQ(state.nState, eDsk_Idle);
    EXPECT_TRUE(state.dskData.empty());
    EXPECT_FALSE(state.bAudio);
    // The play start is the one field set above that Reset must leave alone.
    EXPECT_EQ(state.nPlayStart, 99);
}

TEST(RecorderState, StartsEmpty) {
    sRecorderState state;
    EXPECT_EQ(state.nAwaitedCommand, -1);
    EXPECT_EQ(state.nAwaitedType, 35);
    EXPECT_EQ(state.nState, eRec_None);
    EXPECT_FALSE(state.bVitcMode);
}

}  // namespace

namespace {

TEST(NtpFraction, ThePartOfTheOffsetThatWholeFramesDoNotCover) {
    struct Case {
        int32_t ms;
        double fps;
        int32_t expected;
    };
    // The result is the nearest whole-frame time minus the offset. At 25 fps, 30 ms is 300000
    // units, nearest to one frame of 400000, which leaves 100000; 10 ms is nearest to zero frames
    // and leaves -100000. A half frame, 20 ms, goes down to zero frames and leaves -200000.
    const Case cases[] = {
        {0, 25.0, 0},  {30, 25.0, 100000},    {10, 25.0, -100000}, {-10, 25.0, 100000}, {-30, 25.0, -100000},
        {40, 25.0, 0}, {1010, 25.0, -100000}, {20, 25.0, -200000}, {30, 0.0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NtpFraction(c.ms, c.fps), c.expected) << c.ms << " ms @ " << c.fps;
    }
}

}  // namespace
