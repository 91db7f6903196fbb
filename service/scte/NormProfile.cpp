#include "scte/NormProfile.h"

#include <array>

namespace {

// Windows-1252 0x80..0x9F; 0 marks the five bytes that stand for no character.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

bool ParseNormProfile(std::string_view bytes, std::u16string& line, std::string& error) {
    line.clear();
    if (bytes.empty()) {
        error = "the profile file is empty";
        return false;
    }
    size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
        error = bytes.size() > kMaxNormProfileLine ? "the first line is longer than 2047 characters"
                                                   : "the first line has no line end: the file is cut short";
        return false;
    }
    ++end;  // the line end belongs to the profile
    if (end > kMaxNormProfileLine) {
        error = "the first line is longer than 2047 characters";
        return false;
    }
    line.reserve(end);
    for (size_t i = 0; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        char16_t unit = byte;
        if (byte == 0) {
            error = "the first line holds a NUL byte at " + std::to_string(i);
            line.clear();
            return false;
        }
        if (byte >= 0x80 && byte <= 0x9F) {
            unit = kHighControls[byte - 0x80];
            if (unit == 0) {
                error = "the first line holds byte " + std::to_string(byte) + " at " + std::to_string(i) +
                        ", which stands for no character";
                line.clear();
                return false;
            }
        }
        line.push_back(unit);
    }
    error.clear();
    return true;
}
