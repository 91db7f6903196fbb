/*
 * Tells time in 100 ns units as the wall time read once at construction plus the monotonic time
 * elapsed since, so later changes to the system clock don't move it.
 */
#include <chrono>

#include "hbsdk/BoardClock.h"

namespace hbsdk {
namespace {

int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t WallFileTime() {
    const auto sinceUnix = std::chrono::system_clock::now().time_since_epoch();
    return kFileTimeOfUnixEpoch +
           std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnix).count() / 100;
}

}  // namespace

RealTimeClock::RealTimeClock() : RealTimeClock(SteadyNanoseconds, WallFileTime()) {}

// m_startNs is read through m_monotonicNs, which must therefore be declared before it.
RealTimeClock::RealTimeClock(MonotonicSource monotonicNs, int64_t startFileTime)
    : m_monotonicNs(std::move(monotonicNs)), m_startNs(m_monotonicNs()), m_startFileTime(startFileTime) {}

int64_t RealTimeClock::Now() const {
    // Division drops the remainder: 2,550 ns elapsed adds 25 units.
    return m_startFileTime + (m_monotonicNs() - m_startNs) / 100;
}

}  // namespace hbsdk
