#pragma once
// The SDK's frame-rate codes, one table for the muxer, the demuxer and their callers. A code
// the table does not know stands for 25 frames a second, the rate of most material we carry.

#include <cstdint>

namespace codecsdk {

struct sFrameRate {
    int32_t num;
    int32_t den;
};

struct sFrameRateCode {
    int32_t code;
    sFrameRate rate;
};

inline constexpr int32_t kFrameRateCode25 = 3;

inline constexpr sFrameRateCode kFrameRateCodes[] = {
    {1, {24000, 1001}}, {2, {24, 1}},       {3, {25, 1}}, {4, {30000, 1001}}, {5, {30, 1}},
    {6, {50, 1}},       {7, {60000, 1001}}, {8, {60, 1}}, {9, {48, 1}},
};

constexpr sFrameRate RateOfFrameRateCode(int32_t code) {
    for (const sFrameRateCode& row : kFrameRateCodes) {
        if (row.code == code)
            return row.rate;
    }
    return {25, 1};
}

// The code of a rate given as any fraction equal to one in the table (50/2 is 25).
constexpr int32_t FrameRateCodeOfRate(int64_t num, int64_t den) {
    for (const sFrameRateCode& row : kFrameRateCodes) {
        if (num * row.rate.den == int64_t{row.rate.num} * den)
            return row.code;
    }
    return kFrameRateCode25;
}

}  // namespace codecsdk
