#include "common/TextConversion.h"

#include "com/Utf8.h"

namespace {

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t position = 0;
    while (position < text.size()) {
        out += static_cast<wchar_t>(com::DecodeUtf8(text, position));
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        com::AppendUtf8(out, static_cast<char32_t>(c));
    }
    return out;
}

size_t Utf8PrefixLength(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text.size();
    }
    size_t end = maxBytes;
    if (!IsContinuation(static_cast<unsigned char>(text[end]))) {
        return end;  // the next byte starts a character of its own: a clean cut
    }
    // The cut splits a sequence: leave out its lead byte and the continuation bytes before the cut.
    while (end > 0 && maxBytes - end < 3 && IsContinuation(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return end > 0 ? end - 1 : 0;
}

std::string NarrowLowBytes(std::u16string_view text, size_t limit) {
    std::string narrow;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        narrow.push_back(static_cast<char>(text[i] & 0xFF));
    }
    return narrow;
}
