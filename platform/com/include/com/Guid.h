#pragma once
// Identifiers of classes and interfaces: 16 bytes laid out as COM lays them out, so
// that an identifier passes unchanged between this layer and any other COM-shaped code.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace com {

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b);
}

struct GuidHash {
    size_t operator()(const GUID& guid) const {
        uint64_t halves[2];
        std::memcpy(halves, &guid, sizeof halves);
        return std::hash<uint64_t>()(halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ull));
    }
};

namespace detail {
constexpr uint32_t HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint32_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint32_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint32_t>(c - 'A' + 10);
    }
    throw "not a hexadecimal digit";  // only reached at compile time from MakeGuid
}
constexpr uint32_t Hex(const char* text, size_t digits) {
    uint32_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        value = value * 16 + HexDigit(text[i]);
    }
    return value;
}
}  // namespace detail

// An identifier from its registry form without braces: "C8ACEB0B-0662-4515-A489-074DFB14DC1E".
// consteval, so a mistyped identifier fails the build instead of a lookup at run time.
consteval GUID MakeGuid(const char (&text)[37]) {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        throw "identifier not in 8-4-4-4-12 form";
    }
    GUID guid{};
    guid.Data1 = detail::Hex(text, 8);
    guid.Data2 = static_cast<uint16_t>(detail::Hex(text + 9, 4));
    guid.Data3 = static_cast<uint16_t>(detail::Hex(text + 14, 4));
    guid.Data4[0] = static_cast<uint8_t>(detail::Hex(text + 19, 2));
    guid.Data4[1] = static_cast<uint8_t>(detail::Hex(text + 21, 2));
    for (size_t i = 0; i < 6; ++i) {
        guid.Data4[2 + i] = static_cast<uint8_t>(detail::Hex(text + 24 + 2 * i, 2));
    }
    return guid;
}

}  // namespace com
