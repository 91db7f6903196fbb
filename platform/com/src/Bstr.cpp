#include "com/Bstr.h"

#include "com/Utf8.h"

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
    size_t position = 0;
    while (position < text.size()) {
        char32_t code = DecodeUtf8(text, position);
        if (code >= 0x10000) {
            code -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(code));
        }
    }
    return result;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(result, code);
    }
    return result;
}

Bstr::Bstr(std::u16string_view text)
    : m_text(SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()))) {}

}  // namespace com
