// The teletext output player behind the board: a region that keeps refusing shot buffers, a
// player that cannot read the board's frames, a board clock that stalls and makes the output
// skip what it missed, a board that renders frames while the player takes its buffers. Once the
// cause is gone the player is back on every frame within two frames, each frame carrying the
// data meant for it and none another frame's, and the skip it logged stays behind it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "KeptLogger.h"
#include "PlayerLead.h"
#include "WaitUntil.h"
#include "hbsdk/VirtualBoard.h"
#include "teletext/ITeletextPlayer.h"
#include "teletext/TeletextMuxer.h"
#include "teletext/TeletextPacket.h"

namespace {

using namespace std::chrono_literals;

constexpr int kFrameRate = 25;
constexpr auto kFrame = 40ms;
constexpr int kLeadFrames = 6;
constexpr int kFramesToRecover = 2;  // frames a cause may still cost once it is gone
constexpr char kSkipLine[] = "CTTPlayer::Work() #5 Skip ";

const char* kBoardJson = R"({
  "renderLead": 2,
  "monitorFrames": 400,
  "boards": [{"name": "HB-Test", "number": 0, "teletextLines": 128}],
  "titleTargets": [{"name": "PGM", "width": 64, "height": 36, "frameRate": 25, "location": [0, 0]}]
})";

// Writes into every packet the time code the player asked for, so that each output frame tells
// which frame the player meant its teletext for.
class TimeCodeStamper final : public ITTGenerator {
public:
    void SetSubtitle(std::unique_ptr<sSubtitleFile>& record) override { record.reset(); }
    void GetFramePackets(int hours, int minutes, int seconds, int frames, int /*mode*/,
                         sTeletextPacketData& packet) override {
        const int32_t count = ((hours * 60 + minutes) * 60 + seconds) * kFrameRate + frames;
        packet = {};
        packet.bytes[0] = kTeletextFraming;
        std::memcpy(&packet.bytes[4], &count, sizeof count);
    }
    std::vector<std::pair<std::string, std::string>> GetStatus() override { return {}; }
    void SetHeaderMode(uint8_t) override {}
};

// The time code stamped into the first unit of a data field (after the field's data identifier,
// the unit's id, length and line byte).
int32_t StampedCount(const std::vector<uint8_t>& field) {
    int32_t count = 0;
    std::memcpy(&count, &field[1 + 3 + 4], sizeof count);
    return count;
}

// A board on the real-time clock, its monotonic source moved by the test: frames are rendered
// when the test moves time, and a move of more than a second makes the output skip frames as
// after a stall of the machine.
class LateTeletext {
public:
    LateTeletext()
        : m_ns(std::make_shared<std::atomic<int64_t>>(5'000'000'000)),
          m_board(hbsdk::BoardConfig::Parse(kBoardJson),
                  std::make_shared<hbsdk::RealTimeClock>([ns = m_ns] { return ns->load(); },
                                                         hbsdk::kSteppedClockStart)),
          m_registrations(m_board.Register()),
          m_log(std::make_shared<KeptLogger>()) {
        Render(5);  // a subtitle clock at frame 0 counts as none
        m_player = CTTPlayer::Create("PGM", "", -32000, m_log);
    }
    ~LateTeletext() {
        if (m_player) {
            m_player->Stop();
        }
    }

    // Starts the player; its subtitle clock runs from the show frame of now, so that a frame's
    // time code counts the frames from there. Its first frame is three frames ahead.
    void Start() {
        ASSERT_TRUE(m_player);
        m_clockFrame = m_board.ShowFrame("PGM");
        m_player->SchedulePause(0.0, 0, false);
        m_player->Start(std::make_shared<TimeCodeStamper>(), kLeadFrames * 400'000, 0);
        m_settling = 3;
        // Once the player asks for the board's frames it has read where its region stands.
        ASSERT_TRUE(testwait::Until([&] { return !m_board.Calls("GetCurrentFrames").empty(); },
                                    "the player to ask for the board's frames"));
    }

    // The next time the player takes a shot buffer, the board's clock moves on `frames` frames
    // first, so that the call renders them: as when the player's thread is held up between
    // reading the board's frames and taking its buffers.
    void RenderAtTheNextBufferCall(int64_t frames) {
        m_renderedAtBufferCall = false;
        m_board.BeforeCalls("GetShotBuffer", [this, frames] {
            if (!m_renderedAtBufferCall.exchange(true)) {
                *m_ns += frames * std::chrono::nanoseconds(kFrame).count();
            }
        });
    }
    void WaitForTheBufferCall() {
        ASSERT_TRUE(testwait::Until([&] { return m_renderedAtBufferCall.load(); },
                                    "the player to take a shot buffer"));
        m_board.BeforeCalls("GetShotBuffer", {});
        m_settling = kFramesToRecover;
    }

    // Moves the board's clock on by `frames` frames at once without waiting for the player; more
    // than a second's worth makes the output skip all but the last second.
    void Move(int64_t frames) {
        Render(frames);
        m_settling = kFramesToRecover;
    }
    void MoveFrameByFrame(int frames) {
        for (int i = 0; i < frames; ++i) {
            Move(1);
        }
    }
    // Moves the clock frame by frame, each time giving the player the time to write what it may
    // write by then, as on a board whose clock keeps pace with the machine. Once settled, each
    // frame rendered is one that has to carry its teletext; before, one that may carry none.
    void PlayAlong(int frames) {
        for (int i = 0; i < frames; ++i) {
            Render(1);
            const uint64_t moved = teletexttest::LastCall(m_board);
            const int64_t rendered = m_board.RenderFrame("PGM") - 1;
            if (m_settling > 0) {
                --m_settling;
                m_settlingFrames.push_back(rendered);
            } else {
                m_due.push_back(rendered);
            }
            ASSERT_TRUE(teletexttest::WaitForTheLead(m_board, moved));
        }
    }

    hbsdk::VirtualBoard& Board() { return m_board; }
    KeptLogger& Log() { return *m_log; }
    int64_t ClockFrame() const { return m_clockFrame; }
    const std::vector<int64_t>& DueFrames() const { return m_due; }
    const std::vector<int64_t>& SettlingFrames() const { return m_settlingFrames; }

private:
    void Render(int64_t frames) {
        *m_ns += frames * std::chrono::nanoseconds(kFrame).count();
        m_board.Update();
    }
    std::shared_ptr<std::atomic<int64_t>> m_ns;
    hbsdk::VirtualBoard m_board;
    std::vector<com::ClassRegistration> m_registrations;
    std::shared_ptr<KeptLogger> m_log;
    std::shared_ptr<ITeletextPlayer> m_player;
    int64_t m_clockFrame = 0;
    int m_settling = 0;
    std::vector<int64_t> m_due;
    std::vector<int64_t> m_settlingFrames;
    std::atomic<bool> m_renderedAtBufferCall = false;
};

// The player held back: the board does not tell it its frames.
const hbsdk::FaultRule kPlayerHeldBack{"PGM", "GetCurrentFrames", 0, -1, com::E_FAIL};
// The region's FIFO full: the board refuses the player's shot buffers.
const hbsdk::FaultRule kFifoFull{"PGM/region", "GetShotBuffer", 0, -1, com::S_FALSE};

struct sLateness {
    const char* name;
    bool fromStartUp;                       // before the player's first frame, or ten frames on
    std::optional<hbsdk::FaultRule> fault;  // how the board answers the player for 60 frames
    int clockStalls;                        // stalls of the machine, ten frames apart
    int64_t renderedAtBufferCall = 0;       // frames the board renders in the player's buffer call
};

void PrintTo(const sLateness& lateness, std::ostream* out) {
    *out << lateness.name;
}

// The machine stalls for three seconds: the output renders the last one and skips the rest.
void StallTheClock(LateTeletext& board) {
    const int64_t skippedBefore = board.Board().SkippedFrames("PGM");
    board.Move(75);
    ASSERT_EQ(board.Board().SkippedFrames("PGM") - skippedBefore, 50);
}

class TeletextPlayerBehindTheBoard : public ::testing::TestWithParam<sLateness> {};

TEST_P(TeletextPlayerBehindTheBoard, WritesEveryFrameAgainWithinTwoFramesOnceTheCauseIsGone) {
    const sLateness& lateness = GetParam();
    LateTeletext board;
    if (lateness.renderedAtBufferCall > 0) {
        // Frames rendered while the player is after its buffers, with nothing else in the way.
        if (lateness.fromStartUp) {
            board.RenderAtTheNextBufferCall(lateness.renderedAtBufferCall);
            ASSERT_NO_FATAL_FAILURE(board.Start());
        } else {
            ASSERT_NO_FATAL_FAILURE(board.Start());
            ASSERT_NO_FATAL_FAILURE(board.PlayAlong(10));
            board.RenderAtTheNextBufferCall(lateness.renderedAtBufferCall);
            board.Move(1);
        }
        ASSERT_NO_FATAL_FAILURE(board.WaitForTheBufferCall());
    } else if (lateness.fromStartUp) {
        // A stall too finds the player held back, so that it has written nothing before.
        board.Board().AddFault(lateness.fault.value_or(kPlayerHeldBack));
        ASSERT_NO_FATAL_FAILURE(board.Start());
    } else {
        ASSERT_NO_FATAL_FAILURE(board.Start());
        ASSERT_NO_FATAL_FAILURE(board.PlayAlong(10));
        if (lateness.fault) {
            board.Board().AddFault(*lateness.fault);
        }
    }
    if (lateness.fault) {
        board.MoveFrameByFrame(60);
    }
    for (int stall = 0; stall < lateness.clockStalls; ++stall) {
        if (stall > 0) {
            ASSERT_NO_FATAL_FAILURE(board.PlayAlong(10));
        }
        ASSERT_NO_FATAL_FAILURE(StallTheClock(board));
    }
    board.Board().ClearFaults();
    ASSERT_NO_FATAL_FAILURE(board.PlayAlong(kFramesToRecover));
    const std::string logOnceRecovered = board.Log().Text();
    ASSERT_NO_FATAL_FAILURE(board.PlayAlong(20));

    std::map<int64_t, const hbsdk::RegionView*> regions;
    const auto frames = board.Board().Monitor("PGM");
    for (const auto& frame : frames) {
        regions[frame.frame] = frame.Region("Teletext");
    }
    ASSERT_GE(board.DueFrames().size(), 20u);
    for (const int64_t frame : board.DueFrames()) {
        const auto* region = regions[frame];
        ASSERT_TRUE(region) << "frame " << frame;
        ASSERT_EQ(region->customData.size(), 1u) << "frame " << frame;
        EXPECT_EQ(StampedCount(region->customData.front().data), frame - board.ClockFrame())
            << "frame " << frame << " carries the teletext of another frame";
    }
    // The frames the player may still miss once the cause is gone carry their own data or none:
    // a frame already rendered is skipped, never written late onto the frame after it.
    for (const int64_t frame : board.SettlingFrames()) {
        const auto* region = regions[frame];
        ASSERT_TRUE(region) << "frame " << frame;
        for (const auto& data : region->customData) {
            EXPECT_EQ(StampedCount(data.data), frame - board.ClockFrame())
                << "frame " << frame << " carries the teletext of another frame";
        }
    }
    EXPECT_NE(logOnceRecovered.find(kSkipLine), std::string::npos) << logOnceRecovered;
    // Back on time, the player logs no skip.
    EXPECT_EQ(board.Log().Text(), logOnceRecovered);
}

INSTANTIATE_TEST_SUITE_P(Causes, TeletextPlayerBehindTheBoard,
                         ::testing::Values(sLateness{"FifoFullFromStartUp", true, kFifoFull, 0},
                                           sLateness{"FifoFullLater", false, kFifoFull, 0},
                                           sLateness{"PlayerHeldBackFromStartUp", true, kPlayerHeldBack, 0},
                                           sLateness{"PlayerHeldBackLater", false, kPlayerHeldBack, 0},
                                           sLateness{"ClockStallFromStartUp", true, std::nullopt, 1},
                                           sLateness{"ClockStallLater", false, std::nullopt, 1},
                                           sLateness{"TwoClockStallsLater", false, std::nullopt, 2},
                                           sLateness{"FramesRenderedAtTheBufferCallFromStartUp", true,
                                                     std::nullopt, 0, kLeadFrames + 2},
                                           sLateness{"FramesRenderedAtTheBufferCallLater", false,
                                                     std::nullopt, 0, kLeadFrames + 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
