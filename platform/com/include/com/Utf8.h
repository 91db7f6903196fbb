#pragma once
// UTF-8 one code point at a time, checked: the one codec of the service side (BSTR texts and the
// service's own conversions).

#include <cstddef>
#include <string>
#include <string_view>

namespace com {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The code point that starts at `position`, which moves past it. A broken, cut, overlong or
// surrogate sequence gives U+FFFD once for its longest valid start (at least one byte), as
// Unicode recommends, so that what follows it is read again from its own first byte.
char32_t DecodeUtf8(std::string_view text, size_t& position);

// Appends `code` in UTF-8; a surrogate or a value above U+10FFFF becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t code);

}  // namespace com
