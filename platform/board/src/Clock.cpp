#include <chrono>

#include "hbsdk/BoardClock.h"

namespace hbsdk {

int64_t RealTimeClock::Now() const {
    const auto sinceUnix = std::chrono::system_clock::now().time_since_epoch();
    return kFileTimeOfUnixEpoch +
           std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnix).count() / 100;
}

}  // namespace hbsdk
