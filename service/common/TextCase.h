#pragma once
#include <string_view>

// ASCII-only case folding: protocol names are ASCII, and the comparison must not depend on the locale.
bool EqualsNoCase(std::string_view left, std::string_view right);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
