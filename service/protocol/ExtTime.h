#pragma once
#include <cstdint>
#include <memory>
#include <string>

class ILogger;

// The largest board time a request can turn into: far beyond any real date, and low enough
// that a handler may still add days to it without overflow.
constexpr int64_t kMaxBoardTime = int64_t{1} << 62;

// Turns a requested time (100-ns units since 1970, 0 for as soon as possible) into a board time
// (100-ns units since 1601 on the board clock) on the frame grid that starts at renderTime, and
// logs the result under label. systemTime is the current UTC time in 100-ns units since 1601.
// Absurd requests are clamped to [0, kMaxBoardTime] instead of overflowing.
void LogExtTime(int64_t& time, int64_t renderTime, int64_t showTime, int timeOffset, double fps,
                const std::string& label, const std::shared_ptr<ILogger>& logger, int64_t systemTime);
