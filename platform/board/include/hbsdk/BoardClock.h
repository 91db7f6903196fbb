#pragma once
// The clocks the virtual board runs on: real time for the service, a stepped clock
// for tests. Times are 100-ns units on the FILETIME scale (since 1601, UTC).

#include <atomic>
#include <cstdint>

namespace hbsdk {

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

class RealTimeClock final : public IBoardClock {
public:
    int64_t Now() const override;
    bool IsStepped() const override { return false; }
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
