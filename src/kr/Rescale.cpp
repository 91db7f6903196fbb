/*
 * Computes a * b / c in integers with a chosen rounding, and a greatest common divisor. RescaleRnd
 * handles a negative `a` by calling itself with the positive value. It then adds a bias that makes
 * the truncating division round as asked, and turns to 128-bit arithmetic when `b` or `c` is
 * beyond the int32_t range.
 */
#include "kr/Rescale.h"

#include <limits>

namespace kr {
namespace {
__extension__ typedef unsigned __int128 Uint128;
}  // namespace

int64_t RescaleRnd(int64_t a, int64_t b, int64_t c, int32_t rounding) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

    if (rounding & kRoundPassMinMax) {
        if (a == kMin || a == kMax) {
            return a;
        }
        rounding &= ~kRoundPassMinMax;
    }
    // A broken file can give a rate of 0; dividing by it must not bring the process down.
    const bool knownMode = rounding == kRoundZero || rounding == kRoundAwayFromZero ||
                           rounding == kRoundDown || rounding == kRoundUp || rounding == kRoundNearest;
    // kMin is refused as `a` because -kMin does not fit in int64_t.
    if (c <= 0 || b < 0 || !knownMode || a == kMin) {
        return kMin;
    }
    if (a < 0) {
        // Negation swaps down (2) and up (3) and leaves the other modes alone: -7 * 1 / 2 rounded
        // down becomes -(7 / 2 rounded up) = -4.
        return -RescaleRnd(-a, b, c, rounding ^ ((rounding >> 1) & 1));
    }

    int64_t r = 0;
    if (rounding == kRoundNearest) {
        r = c / 2;
    } else if (rounding == kRoundAwayFromZero || rounding == kRoundUp) {
        r = c - 1;
    }

    constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
    if (b <= kInt32Max && c <= kInt32Max) {
        // Both factors are below 2^31, so the product plus r fits in 64 bits.
        if (a <= kInt32Max) {
            return (a * b + r) / c;
        }
        return (a / c) * b + ((a % c) * b + r) / c;
    }
    // One frame at 30000/1001 in 100-ns units, to nearest: (1 * 10010000000 + 15000) / 30000 =
    // 333667.
    const Uint128 quotient = (static_cast<Uint128>(a) * static_cast<Uint128>(b) + static_cast<Uint128>(r)) /
                             static_cast<Uint128>(c);
    if (quotient > static_cast<Uint128>(kMax)) {
        return kMin;
    }
    return static_cast<int64_t>(quotient);
}

}  // namespace kr

namespace Reelkit {

int64_t Gcd(int64_t a, int64_t b) {
    // Gcd(12, 18) goes through (18, 12), (12, 6) and (6, 0) and returns 6.
    while (b != 0) {
        const int64_t rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

}  // namespace Reelkit
