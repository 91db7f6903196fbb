#pragma once
// Conversions between UTF-8 and wide text (UTF-32 on this platform). A broken or cut
// sequence becomes U+FFFD, so outside text never makes a line disappear.

#include <cstddef>
#include <string>
#include <string_view>

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a
// UTF-8 sequence.
size_t Utf8PrefixLength(std::string_view text, size_t maxBytes);

// A board name as the board's own tools compare it: the low byte of each UTF-16 unit, at most
// `limit` of them.
std::string NarrowLowBytes(std::u16string_view text, size_t limit);
