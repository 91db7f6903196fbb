// Basic MXF value types: labels, identifiers, rationals.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mxfl {

// A 16-byte SMPTE universal label (also used for keys and 16-byte UUIDs).
struct UL {
    std::array<uint8_t, 16> b{};

    friend bool operator==(const UL&, const UL&) = default;
    friend auto operator<=>(const UL&, const UL&) = default;
    bool IsNull() const;
    // Compares with the registry version (byte 8) ignored, as SMPTE readers must.
    bool EqualsIgnoringVersion(const UL& other) const;
    // Compares the first `count` bytes, ignoring the version byte.
    bool PrefixMatches(const UL& other, int count) const;
    std::string ToString() const;
};

constexpr UL MakeUL(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6,
                    uint8_t b7, uint8_t b8, uint8_t b9, uint8_t b10, uint8_t b11, uint8_t b12, uint8_t b13,
                    uint8_t b14, uint8_t b15) {
    return UL{{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15}};
}

using UUID = UL;

// A 32-byte basic SMPTE UMID identifying a package.
struct UMID {
    std::array<uint8_t, 32> b{};
    friend bool operator==(const UMID&, const UMID&) = default;
    friend auto operator<=>(const UMID&, const UMID&) = default;
    bool IsNull() const;
};

struct Rational {
    int32_t numerator = 0;
    int32_t denominator = 0;
    friend bool operator==(const Rational&, const Rational&) = default;
    bool IsValid() const { return numerator > 0 && denominator > 0; }
};

struct Timestamp {
    int16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, min = 0, sec = 0, qmsec = 0;
};

struct ProductVersion {
    uint16_t major = 0, minor = 0, patch = 0, build = 0, release = 0;
};

// Time code as the reader answers it at a position.
struct Timecode {
    bool drop_frame = false;
    int hour = 0, min = 0, sec = 0, frame = 0;
    uint16_t rounded_base = 0;
};

// Time code arithmetic shared by the reader and the writer.
Timecode TimecodeFromFrames(int64_t frames, uint16_t rounded_base, bool drop_frame);
int64_t FramesFromTimecode(const Timecode& timecode);
// Frames in one day of time code (0 for base 0).
int64_t TimecodeFramesPerDay(uint16_t rounded_base, bool drop_frame);
// frames + offset, both possibly taken from a file: the plain sum when it fits, else the sum within one
// day of time code (where a time code wraps anyway).
int64_t AddTimecodeFrames(int64_t frames, int64_t offset, uint16_t rounded_base, bool drop_frame);
// The time code base of an edit rate: 25 for 25/1, 30 for 30000/1001; 0 for an invalid rate.
uint16_t RoundedTimecodeBase(Rational rate);

}  // namespace mxfl
