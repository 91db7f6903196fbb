#pragma once
// Time arithmetic of the channel: board times and durations are 100-ns counts.

#include <cstdint>

constexpr int64_t kHnsPerSecond = 10000000;
constexpr int64_t kHnsPerMs = 10000;
constexpr int64_t kHns24Hours = 864000000000LL;
// 100-ns units from 1601-01-01 (the FILETIME scale of board times) to the Unix epoch.
constexpr int64_t kFileTimeEpochOffset = 116444736000000000LL;

// A count computed in floating point, truncated toward zero; beyond the 64-bit range it
// saturates and NaN gives 0, so that no input turns the conversion undefined.
int64_t TruncateToInt64(double value);

// Milliseconds, to the nearest with halves toward zero.
int64_t HnsToMs(int64_t value);

// t brought to whole frames of fps (unsigned arithmetic); unchanged without a frame rate.
uint64_t RoundToFrames(uint64_t time, double fps);

// One frame at fps, rounded to 100 ns; 0 without a frame rate.
int64_t FrameDuration(double fps);

// The part of an NTP offset (ms) that whole frames do not cover, negated, in 100 ns: what the
// command reader adds to requested times to put them on the output's frame grid.
int32_t NtpFraction(int32_t ntpOffsetMs, double fps);
