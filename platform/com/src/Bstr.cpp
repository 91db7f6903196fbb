#include "com/Bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace com {

namespace {
// The length prefix lives in the 4 bytes before the text; the block is allocated with
// 8 bytes in front so that the text stays aligned for any character access.
constexpr size_t kPrefixBytes = 8;

uint32_t* LengthSlot(BSTR text) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - 4);
}
}  // namespace

BSTR SysAllocStringLen(const char16_t* text, uint32_t length) {
    if (length > (std::numeric_limits<uint32_t>::max() - kPrefixBytes - 2) / 2) {
        return nullptr;
    }
    const size_t bytes = static_cast<size_t>(length) * 2;
    char* block = static_cast<char*>(std::malloc(kPrefixBytes + bytes + 2));
    if (!block) {
        return nullptr;
    }
    BSTR result = reinterpret_cast<BSTR>(block + kPrefixBytes);
    *LengthSlot(result) = static_cast<uint32_t>(bytes);
    if (text) {
        std::memcpy(result, text, bytes);
    } else {
        std::memset(result, 0, bytes);
    }
    result[length] = u'\0';
    return result;
}

BSTR SysAllocString(const char16_t* text) {
    if (!text) {
        return nullptr;
    }
    return SysAllocStringLen(text, static_cast<uint32_t>(std::char_traits<char16_t>::length(text)));
}

void SysFreeString(BSTR text) {
    if (text) {
        std::free(reinterpret_cast<char*>(text) - kPrefixBytes);
    }
}

uint32_t SysStringByteLen(BSTR text) {
    return text ? *LengthSlot(text) : 0;
}
uint32_t SysStringLen(BSTR text) {
    return SysStringByteLen(text) / 2;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        uint32_t code = 0xFFFD;
        size_t extra = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            extra = 3;
        }
        size_t used = 1;
        if (extra > 0) {
            bool valid = true;
            for (size_t k = 1; valid && k <= extra; ++k) {
                if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                    valid = false;
                } else {
                    code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
                }
            }
            static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
            if (valid && code >= kSmallest[extra] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
                used = extra + 1;
            } else {
                code = 0xFFFD;
            }
        } else if (lead >= 0x80) {
            code = 0xFFFD;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(code));
        }
        i += used;
    }
    return result;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            result.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (code >> 6)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (code >> 12)));
            result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (code >> 18)));
            result.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return result;
}

Bstr::Bstr(std::u16string_view text)
    : m_text(SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()))) {}

}  // namespace com
