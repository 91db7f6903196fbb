/*
 * Converts text between UTF-8, Windows-1252 and wide strings. NextCodePoint is the strict UTF-8
 * decoder, and IsValidUtf8 runs it over the whole text. ToUtf8 and Utf8ToWide use that verdict to
 * pick one encoding for the entire text, so a single malformed byte switches all of it to
 * Windows-1252. Windows-1252 bytes that happen to form valid UTF-8 are read as UTF-8: C3 A9 gives
 * U+00E9.
 */
#include "kr/TextConversion.h"

#include <array>
#include <cstdint>

#include "com/Utf8.h"
#include "reelkit/Error.h"

namespace kr {
namespace {

// Windows-1252 code points of bytes 0x80-0x9F; the five bytes the code page leaves
// undefined keep their own value, as the system's conversion does.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t Cp1252ToCodePoint(unsigned char byte) {
    if (byte >= 0x80 && byte <= 0x9F) {
        return kCp1252High[byte - 0x80];
    }
    return byte;
}

// Reads the code point at `i` and moves past it; false at a malformed sequence.
bool NextCodePoint(const unsigned char* bytes, uint64_t size, uint64_t& i, char32_t& code) {
    // The caller guarantees i < size. On false `i` has not moved, while `code` may hold a partial
    // value.
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
        code = lead;
        ++i;
        return true;
    }
    int length = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte (80-BF) or F8-FF cannot start a sequence.
        return false;
    }
    if (size - i < static_cast<uint64_t>(length)) {
        return false;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char next = bytes[i + k];
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return false;
    }
    i += length;
    return true;
}

}  // namespace

bool IsValidUtf8(SimpleView<char> text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data);
    uint64_t i = 0;
    char32_t code = 0;
    while (i < text.size) {
        if (!NextCodePoint(bytes, text.size, i, code)) {
            return false;
        }
    }
    return true;
}

std::wstring Utf8ToWide(SimpleView<char> text) {
    if (!IsValidUtf8(text)) {
        return AnsiToWide(text);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data);
    std::wstring out;
    out.reserve(text.size);
    uint64_t i = 0;
    char32_t code = 0;
    // The text has been validated, so the loop stops only at its end; the 32-bit wchar_t of Linux
    // holds any code point without surrogate pairs.
    while (i < text.size && NextCodePoint(bytes, text.size, i, code)) {
        out += static_cast<wchar_t>(code);
    }
    return out;
}

std::string ToUtf8(SimpleView<char> text) {
    if (text.size == 0) {
        return {};
    }
    if (IsValidUtf8(text)) {
        return ToString(text);
    }
    std::string out;
    // Only a first guess, which the string may outgrow: byte 0x80 becomes U+20AC, three bytes in
    // UTF-8.
    out.reserve(text.size * 2);
    for (char byte : ToStringView(text)) {
        com::AppendUtf8(out, Cp1252ToCodePoint(static_cast<unsigned char>(byte)));
    }
    return out;
}

std::wstring AnsiToWide(SimpleView<char> text) {
    std::wstring out;
    out.reserve(text.size);
    for (char byte : ToStringView(text)) {
        out += static_cast<wchar_t>(Cp1252ToCodePoint(static_cast<unsigned char>(byte)));
    }
    return out;
}

std::string WideToUtf8(SimpleView<wchar_t> text) {
    std::string out;
    out.reserve(text.size);
    for (uint64_t i = 0; i < text.size; ++i) {
        com::AppendUtf8(out, static_cast<char32_t>(text.data[i]));
    }
    return out;
}

std::string PathToUtf8(const std::wstring& path) {
    std::string out = WideToUtf8({path.data(), path.size()});
    // The bytes of multi-byte UTF-8 sequences are 0x80 or above, so a byte equal to '\' is a real
    // backslash and not part of another character.
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

std::string FileBaseName(SimpleView<char> path) {
    // The copy lets the result outlive the viewed text.
    return std::string(BaseNameOf(ToStringView(path)));
}

}  // namespace kr
