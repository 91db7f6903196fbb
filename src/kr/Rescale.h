#pragma once
// a·b/c in 128-bit precision with FFmpeg's rounding modes: the conversion between
// frame counts and 100-ns times everywhere in the library.

#include <cstdint>

#include "reelkit/Records.h"

namespace kr {

enum Rounding : int32_t {
    kRoundZero = 0,
    kRoundAwayFromZero = 1,
    kRoundDown = 2,
    kRoundUp = 3,
    kRoundNearest = 5,
    kRoundPassMinMax = 0x2000,
};

// INT64_MIN for c <= 0, b < 0 or an unknown mode, and when the result does not fit.
int64_t RescaleRnd(int64_t a, int64_t b, int64_t c, int32_t rounding);

inline constexpr int64_t kHnsPerSecond = 10'000'000;

inline int64_t FramesToHns(int64_t frames, Rational rate) {
    return RescaleRnd(frames, rate.den * kHnsPerSecond, rate.num, kRoundNearest);
}
inline int64_t HnsToFrames(int64_t hns, Rational rate) {
    return RescaleRnd(hns, rate.num, rate.den * kHnsPerSecond, kRoundNearest);
}

}  // namespace kr

namespace Reelkit {

// Euclid's greatest common divisor; Gcd(0, 0) is 0.
int64_t Gcd(int64_t a, int64_t b);

}  // namespace Reelkit
