#pragma once
// The clocks the virtual board runs on: real time for the service, a stepped clock
// for tests. Times are 100-ns units on the FILETIME scale (since 1601, UTC).

#include <atomic>
#include <cstdint>
#include <functional>

namespace hbsdk {

// 100-ns units in a second.
inline constexpr int64_t kUnitsPerSecond = 10'000'000;
// 100-ns units between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kFileTimeOfUnixEpoch = 116444736000000000LL;
// 2024-01-01 00:00:00 UTC, where stepped clocks start unless told otherwise.
inline constexpr int64_t kSteppedClockStart = 133485408000000000LL;

class IBoardClock {
public:
    virtual ~IBoardClock() = default;
    virtual int64_t Now() const = 0;
    // True when time moves only when a test steps it.
    virtual bool IsStepped() const = 0;
};

// Board time for the service: the wall clock's time read once at start, then moved on by the
// monotonic clock. A step of the wall clock (an operator, NTP) neither makes the board render
// the frames it skipped nor freezes the output.
class RealTimeClock final : public IBoardClock {
public:
    // Nanoseconds of a monotonic clock.
    using MonotonicSource = std::function<int64_t()>;

    RealTimeClock();
    RealTimeClock(MonotonicSource monotonicNs, int64_t startFileTime);
    int64_t Now() const override;
    bool IsStepped() const override { return false; }

private:
    MonotonicSource m_monotonicNs;
    int64_t m_startNs;
    int64_t m_startFileTime;
};

class SteppedClock final : public IBoardClock {
public:
    explicit SteppedClock(int64_t start = kSteppedClockStart) : m_now(start) {}
    int64_t Now() const override { return m_now.load(); }
    bool IsStepped() const override { return true; }
    void Set(int64_t time) { m_now.store(time); }
    void Advance(int64_t duration) { m_now.fetch_add(duration); }

private:
    std::atomic<int64_t> m_now;
};

}  // namespace hbsdk
