#include "common/TimeUnits.h"

#include <cmath>
#include <limits>

int64_t TruncateToInt64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9223372036854775807.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

int64_t HnsToMs(int64_t value) {
    if (value >= 0) {
        return (value + 4999) / kHnsPerMs;
    }
    return -((4999 - value) / kHnsPerMs);
}

uint64_t RoundToFrames(uint64_t time, double fps) {
    if (!(fps > 0.0)) {
        return time;  // no frame grid to round to
    }
    const auto frames = static_cast<uint64_t>(static_cast<double>(time) * fps / kHnsPerSecond + 0.499);
    return static_cast<uint64_t>(static_cast<double>(frames) * kHnsPerSecond / fps + 0.499);
}

int64_t FrameDuration(double fps) {
    if (!(fps > 0.0)) {
        return 0;
    }
    return static_cast<int64_t>(kHnsPerSecond / fps + 0.499);
}

namespace {

// x brought to whole frames (the casts truncate).
int64_t WholeFrames(int64_t x, double fps) {
    const auto frames = static_cast<int64_t>(static_cast<double>(x) * fps / kHnsPerSecond + 0.499);
    return static_cast<int64_t>(static_cast<double>(frames) * kHnsPerSecond / fps + 0.499);
}

}  // namespace

int32_t NtpFraction(int32_t ntpOffsetMs, double fps) {
    const int64_t frame = FrameDuration(fps);
    if (frame <= 0) {
        return 0;
    }
    const int64_t offset = static_cast<int64_t>(ntpOffsetMs) * kHnsPerMs;
    int64_t rest = offset >= 0 ? offset - WholeFrames(offset, fps) : offset + WholeFrames(-offset, fps);
    while (rest < -(frame / 2) - 10) {
        rest += frame;
    }
    while (rest > frame / 2 + 10) {
        rest -= frame;
    }
    return static_cast<int32_t>(-rest);
}
