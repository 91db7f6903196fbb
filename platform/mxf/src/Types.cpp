/*
 * Compares and prints 16-byte labels, and converts between frame counts and time codes. The time
 * code functions work on a whole-number base that RoundedTimecodeBase derives from a rate.
 * Drop-frame numbering takes effect only at bases 30 and 60; at other bases the flag is carried
 * along but counting is plain.
 */
#include "mxfl/Types.h"

#include <algorithm>
#include <cstdio>

namespace mxfl {

bool UL::IsNull() const {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

bool UL::EqualsIgnoringVersion(const UL& other) const {
    return PrefixMatches(other, 16);
}

// Index 7, the version byte, is skipped even when it lies inside the prefix. A count above 16 is
// capped, and zero or less matches anything.
bool UL::PrefixMatches(const UL& other, int count) const {
    for (int i = 0; i < count && i < 16; ++i) {
        if (i != 7 && b[i] != other.b[i])
            return false;
    }
    return true;
}

std::string UL::ToString() const {
    std::string text;
    // Room for a dot, two hex digits and the terminator.
    char hex[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(hex, sizeof(hex), i == 0 ? "%02x" : ".%02x", b[i]);
        text += hex;
    }
    return text;
}

bool UMID::IsNull() const {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

uint16_t RoundedTimecodeBase(Rational rate) {
    if (!rate.IsValid())
        return 0;
    // Adding half the denominator rounds to nearest: 30000/1001 gives 30500/1001, so 30.
    const int64_t base = (int64_t{rate.numerator} + rate.denominator / 2) / rate.denominator;
    // The lower clamp keeps 0 reserved for an invalid rate.
    return static_cast<uint16_t>(std::clamp<int64_t>(base, 1, 0xffff));
}

int64_t TimecodeFramesPerDay(uint16_t rounded_base, bool drop_frame) {
    const int64_t base = rounded_base;
    if (drop_frame && (base == 30 || base == 60))
        return (base * 600 - (base / 15) * 9) * 6 * 24;
    return base * 86400;
}

int64_t AddTimecodeFrames(int64_t frames, int64_t offset, uint16_t rounded_base, bool drop_frame) {
    const int64_t day = TimecodeFramesPerDay(rounded_base, drop_frame);
    if (day <= 0)
        return 0;
    int64_t sum = 0;
    // A sum that fits is returned as is, so it may be negative or exceed a day.
    if (!__builtin_add_overflow(frames, offset, &sum))
        return sum;
    // Values read from a file may be anything: a time code is a time of day, so add them within one day.
    const int64_t a = ((frames % day) + day) % day;
    const int64_t b = ((offset % day) + day) % day;
    return (a + b) % day;
}

// Drop-frame counting skips 2 frame numbers (4 at base 60) at every minute not divisible by 10.
Timecode TimecodeFromFrames(int64_t frames, uint16_t rounded_base, bool drop_frame) {
    Timecode timecode;
    timecode.rounded_base = rounded_base;
    timecode.drop_frame = drop_frame;
    if (rounded_base == 0)
        return timecode;
    if (frames < 0)
        frames = 0;
    // The count wraps at midnight; reducing it first keeps the arithmetic below within range.
    frames %= TimecodeFramesPerDay(rounded_base, drop_frame);
    const bool can_drop = drop_frame && (rounded_base == 30 || rounded_base == 60);
    if (can_drop) {
        const int64_t dropped = rounded_base / 15;
        const int64_t per_10_min = int64_t{rounded_base} * 600 - dropped * 9;
        const int64_t per_min = int64_t{rounded_base} * 60 - dropped;
        const int64_t tens = frames / per_10_min;
        int64_t rest = frames % per_10_min;
        frames += dropped * 9 * tens;
        // The first minute of each ten keeps all its numbers, hence the subtraction. At base 30,
        // frame 1799 stays 00:00:59:29, while 1800 becomes 1802, shown as 00:01:00:02.
        if (rest >= dropped)
            frames += dropped * ((rest - dropped) / per_min);
    }
    const int64_t base = rounded_base;
    timecode.frame = static_cast<int>(frames % base);
    timecode.sec = static_cast<int>((frames / base) % 60);
    timecode.min = static_cast<int>((frames / (base * 60)) % 60);
    timecode.hour = static_cast<int>((frames / (base * 3600)) % 24);
    return timecode;
}

int64_t FramesFromTimecode(const Timecode& timecode) {
    const int64_t base = timecode.rounded_base;
    int64_t frames =
        ((int64_t{timecode.hour} * 60 + timecode.min) * 60 + timecode.sec) * base + timecode.frame;
    if (timecode.drop_frame && (base == 30 || base == 60)) {
        const int64_t dropped = base / 15;
        const int64_t minutes = int64_t{timecode.hour} * 60 + timecode.min;
        // Every tenth minute skips nothing: 00:10:00:00 at base 30 gives 18000 - 2 * 9 = 17982.
        frames -= dropped * (minutes - minutes / 10);
    }
    return frames;
}

}  // namespace mxfl
