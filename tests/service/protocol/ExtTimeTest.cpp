/*
 * Checks how a requested start time is turned into a board time on the frame grid of the render
 * time. Requests count from 1970 and results from 1601, both in units of 100 ns, so expectations
 * add frames to kRender while inputs add them to kRender1970. A time between two boundaries moves
 * to the later one, and each call writes one log line.
 */
#include "protocol/ExtTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "CaptureLogger.h"
#include "protocol/SystemClock.h"

namespace {

constexpr int64_t kFrame = 400000;                 // 25 fps
constexpr int64_t kRender = 133485408000000000LL;  // 2024-01-01 00:00:00 UTC, a frame boundary
constexpr int64_t kShow = kRender - 3 * kFrame;    // shown three frames after rendering
constexpr int64_t kRender1970 = kRender - kFileTimeEpochOffset;

class ExtTimeTest : public testing::Test {
protected:
    void SetUp() override {
        // The log line shows local calendar time; pin the zone so the text is known.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // LogExtTime changes its first argument in place, so the request is copied and the copy
    // returned.
    int64_t Align(int64_t requested, int offset = 0, int64_t systemTime = 0) {
        int64_t time = requested;
        LogExtTime(time, kRender, kShow, offset, 25.0, "Label", m_logger, systemTime);
        return time;
    }

    CLogCapture m_log;
    std::shared_ptr<ILogger> m_logger = m_log.Logger();
};

}  // namespace

TEST_F(ExtTimeTest, BoundaryStaysWhereItIs) {
    EXPECT_EQ(Align(kRender1970 + 10 * kFrame), kRender + 10 * kFrame);
    EXPECT_EQ(Align(kRender1970), kRender);
}

TEST_F(ExtTimeTest, MovesToTheNextBoundary) {
    EXPECT_EQ(Align(kRender1970 + 10 * kFrame + 10000), kRender + 11 * kFrame);  // 1 ms late: 39 ms on
    EXPECT_EQ(Align(kRender1970 + kFrame - 1), kRender + kFrame);
}

TEST_F(ExtTimeTest, LessThanAThousandthOfAFrameCountsAsTheBoundary) {
    // A thousandth of a frame is 400 units, so 300 past the boundary does not push the time to
    // frame 11.
    EXPECT_EQ(Align(kRender1970 + 10 * kFrame + 300), kRender + 10 * kFrame);
}

TEST_F(ExtTimeTest, TimesBeforeTheRenderTime) {
    // Rounding goes towards later times on this side too: 2.5 frames before becomes 2 before, not
    // 3.
    EXPECT_EQ(Align(kRender1970 - 2 * kFrame - kFrame / 2), kRender - 2 * kFrame);
    EXPECT_EQ(Align(kRender1970 - 5 * kFrame), kRender - 5 * kFrame);
}

TEST_F(ExtTimeTest, ZeroMeansTwoTenthsOfASecondAfterNowWithoutOffset) {
    const int64_t now = kRender + 123456;
    // 123456 + 2000000 = 2123456 units, or 5.3 frames, which rounds up to 6.
    EXPECT_EQ(Align(0, 50000, now), kRender + 6 * kFrame);  // now + 0.2 s lies in the sixth frame
}

TEST_F(ExtTimeTest, OffsetIsAdded) {
    EXPECT_EQ(Align(kRender1970 + 10 * kFrame, 2 * kFrame), kRender + 12 * kFrame);
}

TEST_F(ExtTimeTest, LogLine) {
    // 390000 + 15001 = 405001 units, just past frame 1, so the result is frame 2 at 80 ms. The fix
    // of 394999 units prints as 39 ms and the offset of 15001 as 2 ms; showing starts three frames
    // earlier, hence 200 ms.
    Align(kRender1970 + kFrame - 10000, 15001);
    ASSERT_EQ(m_log.Lines().size(), 1u);
    EXPECT_EQ(m_log.Lines()[0].level, 1u);
    EXPECT_EQ(m_log.Lines()[0].text,
              "Label for HBExtTime 2024-01-01 00:00:00.080  (offset=2ms fix=39ms, rest_render_time=80ms, "
              "rest_show_time=200ms)\n");
}

TEST_F(ExtTimeTest, AbsurdTimesAreClampedNotOverflowed) {
    const int64_t latest = Align(std::numeric_limits<int64_t>::max(), std::numeric_limits<int>::max());
    EXPECT_GE(latest, kRender);
    EXPECT_LE(latest, kMaxBoardTime);
    const int64_t earliest = Align(std::numeric_limits<int64_t>::min(), std::numeric_limits<int>::min());
    EXPECT_GE(earliest, 0);
    EXPECT_LT(earliest, kFrame);
    // kRender is a multiple of kFrame, so together with the range above this allows only 0.
    EXPECT_EQ((kRender - earliest) % kFrame, 0);
    EXPECT_EQ(m_log.Lines().size(), 2u);
}
