#pragma once
// Conversions between UTF-8 (the library's own text), Windows-1252 (the "ANSI code
// page" of texts that come from older tools) and wide text.

#include <string>

#include "reelkit/SimpleView.h"

namespace kr {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool IsValidUtf8(SimpleView<char> text);

// The text unchanged when it is valid UTF-8, else read as Windows-1252.
std::string ToUtf8(SimpleView<char> text);
std::wstring AnsiToWide(SimpleView<char> text);
// The text decoded as UTF-8 when it is valid UTF-8, else read as Windows-1252.
std::wstring Utf8ToWide(SimpleView<char> text);
std::string WideToUtf8(SimpleView<wchar_t> text);
// UTF-8 with every '\' turned into '/'.
std::string PathToUtf8(const std::wstring& path);
// The part after the last '\' or '/', or the whole text when it has neither.
std::string FileBaseName(SimpleView<char> path);

}  // namespace kr
