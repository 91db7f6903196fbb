#pragma once
// Length-prefixed UTF-16 strings as COM passes them: the pointer is to the first
// character, the 32-bit byte length sits just before it and a NUL follows the text.
// A null BSTR is an empty string.

#include <cstdint>
#include <string>
#include <string_view>

namespace com {

using BSTR = char16_t*;

BSTR SysAllocString(const char16_t* text);
BSTR SysAllocStringLen(const char16_t* text, uint32_t length);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);
uint32_t SysStringByteLen(BSTR text);

// UTF-8 <-> UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Owns one BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::u16string_view text);
    explicit Bstr(std::string_view utf8) : Bstr(std::u16string_view(Utf8ToUtf16(utf8))) {}
    Bstr(const Bstr& other) : Bstr(other.View()) {}
    Bstr(Bstr&& other) noexcept : m_text(other.Detach()) {}
    Bstr& operator=(Bstr other) noexcept {
        std::swap(m_text, other.m_text);
        return *this;
    }
    ~Bstr() { SysFreeString(m_text); }

    static Bstr Adopt(BSTR text) {
        Bstr result;
        result.m_text = text;
        return result;
    }
    BSTR Detach() {
        BSTR text = m_text;
        m_text = nullptr;
        return text;
    }
    // The slot for an out parameter; what was held is freed first.
    BSTR* ReleaseAndGetAddressOf() {
        SysFreeString(m_text);
        m_text = nullptr;
        return &m_text;
    }

    BSTR Get() const { return m_text; }
    uint32_t Length() const { return SysStringLen(m_text); }
    std::u16string_view View() const {
        return m_text ? std::u16string_view(m_text, Length()) : std::u16string_view();
    }
    std::string Utf8() const { return Utf16ToUtf8(View()); }

private:
    BSTR m_text = nullptr;
};

}  // namespace com
