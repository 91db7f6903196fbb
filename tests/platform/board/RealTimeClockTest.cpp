#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "hbsdk/VirtualBoard.h"

namespace hbsdk {
namespace {

// The only test here that runs on real time: it measures, over ten seconds, that the
// output's frames follow the clock, so it asks nothing of the machine's speed.
TEST(RealTimeBoard, OutputAdvancesAtItsFrameRate) {
    VirtualBoard board(
        BoardConfig::Parse(R"({"titleTargets": [{"name": "PGM", "width": 64, "height": 36}]})"),
        std::make_shared<RealTimeClock>());
    board.StartTicking();
    // Each frame reading is bracketed by two clock readings, so a pause of this thread
    // between a reading and its time stamp widens the allowed range instead of failing.
    using Clock = std::chrono::steady_clock;
    const auto beforeFirst = Clock::now();
    const int64_t firstFrame = board.ShowFrame("PGM");
    const auto afterFirst = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto beforeLast = Clock::now();
    const int64_t lastFrame = board.ShowFrame("PGM");
    const auto afterLast = Clock::now();
    const double shortest = std::chrono::duration<double>(beforeLast - afterFirst).count();
    const double longest = std::chrono::duration<double>(afterLast - beforeFirst).count();
    const auto advanced = static_cast<double>(lastFrame - firstFrame);
    EXPECT_GE(advanced, shortest * 25.0 - 1.0) << advanced << " frames in at least " << shortest << " s";
    EXPECT_LE(advanced, longest * 25.0 + 1.0) << advanced << " frames in at most " << longest << " s";
    // The ticking thread rendered every frame on its own.
    const auto frames = board.Monitor("PGM");
    ASSERT_FALSE(frames.empty());
    EXPECT_GE(frames.back().frame, lastFrame);
}

// A monotonic clock the test moves by hand.
struct ManualMonotonic {
    std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(5'000'000'000);
    RealTimeClock::MonotonicSource Source() const {
        return [ns = ns] { return ns->load(); };
    }
    void Advance(std::chrono::nanoseconds by) { *ns += by.count(); }
};

TEST(RealTimeBoard, BoardTimeStartsAtTheWallClockAndMovesWithTheMonotonicClock) {
    ManualMonotonic monotonic;
    RealTimeClock clock(monotonic.Source(), kSteppedClockStart);
    EXPECT_EQ(clock.Now(), kSteppedClockStart);
    monotonic.Advance(std::chrono::milliseconds(40));
    EXPECT_EQ(clock.Now(), kSteppedClockStart + 400'000);
}

TEST(RealTimeBoard, AfterAStallTheOutputCatchesUpAtMostASecondAndCountsTheRest) {
    ManualMonotonic monotonic;
    VirtualBoard board(
        BoardConfig::Parse(R"({"titleTargets": [{"name": "PGM", "width": 64, "height": 36}]})"),
        std::make_shared<RealTimeClock>(monotonic.Source(), kSteppedClockStart));
    monotonic.Advance(std::chrono::milliseconds(400));  // 10 frames: rendered one by one
    const int64_t lastBefore = board.Monitor("PGM").back().frame;
    EXPECT_EQ(board.SkippedFrames("PGM"), 0);
    monotonic.Advance(std::chrono::seconds(60));  // 1,500 frames
    const auto frames = board.Monitor("PGM");
    // The output is back on its clock, having rendered only the last second.
    EXPECT_EQ(frames.back().frame, lastBefore + 1500);
    EXPECT_EQ(board.SkippedFrames("PGM"), 1500 - 25);
}

}  // namespace
}  // namespace hbsdk
