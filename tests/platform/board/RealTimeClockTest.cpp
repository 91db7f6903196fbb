#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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
    const auto begin = std::chrono::steady_clock::now();
    const int64_t firstFrame = board.ShowFrame("PGM");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const int64_t lastFrame = board.ShowFrame("PGM");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LE(std::abs(static_cast<double>(lastFrame - firstFrame) - elapsed * 25.0), 1.0)
        << lastFrame - firstFrame << " frames in " << elapsed << " s";
    // The ticking thread rendered every frame on its own.
    const auto frames = board.Monitor("PGM");
    ASSERT_FALSE(frames.empty());
    EXPECT_GE(frames.back().frame, lastFrame);
}

}  // namespace
}  // namespace hbsdk
