/*
 * Converts a requested client time into a board time on a frame boundary and logs the outcome.
 * LogExtTime moves the request to the 1601 epoch, clamps it, rounds it to the grid, clamps again
 * and writes the result back through its first parameter. The additions on that path saturate, so
 * an extreme request ends at a limit instead of overflowing. The calendar and millisecond helpers
 * serve the log line alone.
 */
#include "protocol/ExtTime.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "common/Logging.h"
#include "common/TimeUnits.h"
#include "protocol/SystemClock.h"

namespace {

// A double, so that fractional frame rates keep their fractional frame length in the grid
// arithmetic.
constexpr auto kUnitsPerSecond = static_cast<double>(kHnsPerSecond);

// Signed overflow is undefined in C++, hence the builtin. A sum can only overflow when both
// operands have the same sign, so the sign of right alone tells which limit was passed.
int64_t SaturatingAdd(int64_t left, int64_t right) {
    int64_t sum = 0;
    if (__builtin_add_overflow(left, right, &sum)) {
        return right > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

// a - b kept within +-kMaxBoardTime, so that no later arithmetic on it can overflow.
int64_t ClampToBoardSpan(int64_t a, int64_t b) {
    // The smallest int64_t has no positive counterpart and negating it would overflow, so the
    // largest value stands in, one unit short.
    return std::clamp<int64_t>(
        SaturatingAdd(a, b == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -b),
        -kMaxBoardTime, kMaxBoardTime);
}

int64_t ClampToBoard(int64_t time) {
    return time < 0 ? 0 : (time > kMaxBoardTime ? kMaxBoardTime : time);
}

// The first frame boundary at or after t; a t less than a thousandth of a frame after a
// boundary counts as that boundary.
int64_t AlignToFrameGrid(int64_t t, int64_t gridStart, double fps) {
    // Adding 0.999 before truncating rounds up unless the excess is under a thousandth. At 25 fps
    // a frame is 400000 units: 1000000 past the start is 2.5 frames, 3.499 truncates to 3, giving
    // 1200000. The 0.499 rounds to the nearest unit. fps is a divisor and must be above zero.
    if (t >= gridStart) {
        const double n = std::trunc(static_cast<double>(t - gridStart) * fps / kUnitsPerSecond + 0.999);
        return SaturatingAdd(gridStart, TruncateToInt64(std::trunc(n * kUnitsPerSecond / fps + 0.499)));
    }
    // Before the start, frames are counted backwards, so dropping the fraction moves the time
    // later: 1000000 units early is 2.5 frames, giving the boundary 800000 early.
    const double n = std::trunc(static_cast<double>(gridStart - t) * fps / kUnitsPerSecond + 0.001);
    return SaturatingAdd(gridStart, -TruncateToInt64(std::trunc(n * kUnitsPerSecond / fps + 0.499)));
}

struct sCalendarTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Local calendar time of a board time; all zeros when the system cannot express it.
sCalendarTime ToLocalCalendar(int64_t boardTime) {
    sCalendarTime calendar;
    const int64_t sinceUnix = boardTime - kFileTimeEpochOffset;
    int64_t seconds = sinceUnix / kHnsPerSecond;
    int64_t rest = sinceUnix % kHnsPerSecond;
    // Division truncates towards zero, so a time before 1970 leaves a negative rest. One unit
    // before 1970 becomes second -1 with rest 9999999, which prints as .999.
    if (rest < 0) {
        rest += kHnsPerSecond;
        --seconds;
    }
    const time_t asTime = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&asTime, &local) == nullptr) {
        return calendar;
    }
    calendar.year = local.tm_year + 1900;
    calendar.month = local.tm_mon + 1;
    calendar.day = local.tm_mday;
    calendar.hour = local.tm_hour;
    calendar.minute = local.tm_min;
    calendar.second = local.tm_sec;
    calendar.millisecond = static_cast<int>(rest / 10000);
    return calendar;
}

// Milliseconds for the log line; the differences it prints are bounded by kMaxBoardTime.
int LoggedMs(int64_t hns) {
    const int64_t ms = HnsToMs(hns);
    return static_cast<int>(
        std::clamp<int64_t>(ms, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

void LogExtTime(int64_t& time, int64_t renderTime, int64_t showTime, int timeOffset, double fps,
                const std::string& label, const std::shared_ptr<ILogger>& logger, int64_t systemTime) {
    // Zero means 200 ms (2000000 units) from now, without timeOffset. Other values get the offset,
    // in 100-ns units, and then the epoch shift.
    const int64_t requested =
        time == 0 ? ClampToBoard(SaturatingAdd(systemTime, 2000000))
                  : ClampToBoard(SaturatingAdd(SaturatingAdd(time, timeOffset), kFileTimeEpochOffset));
    // Clamped again because rounding to the grid can step outside the range.
    const int64_t aligned = ClampToBoard(AlignToFrameGrid(requested, renderTime, fps));
    time = aligned;

    const sCalendarTime calendar = ToLocalCalendar(aligned);
    LogPrint(
        logger, eLogLevel_Trace,
        "%s for HBExtTime %d-%02d-%02d %02d:%02d:%02d.%03d  (offset=%dms fix=%dms, rest_render_time=%dms, "
        "rest_show_time=%dms)\n",
        label.c_str(), calendar.year, calendar.month, calendar.day, calendar.hour, calendar.minute,
        calendar.second, calendar.millisecond, LoggedMs(timeOffset), LoggedMs(aligned - requested),
        LoggedMs(ClampToBoardSpan(aligned, renderTime)), LoggedMs(ClampToBoardSpan(aligned, showTime)));
}
