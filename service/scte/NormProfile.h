#pragma once
// Audio norm profiles (".KR128" files): the first line of the file is the profile as the
// audio processor takes it, line end included, in the Windows-1252 code page.

#include <cstddef>
#include <string>
#include <string_view>

// The longest first line a profile may have, line end included.
inline constexpr size_t kMaxNormProfileLine = 2047;

// Reads the profile line from a file's bytes into UTF-16. False with the reason in `error`
// for an empty file, a first line cut off before its line end or longer than the longest
// line, or one holding a NUL byte or a byte that stands for no character.
bool ParseNormProfile(std::string_view bytes, std::u16string& line, std::string& error);
