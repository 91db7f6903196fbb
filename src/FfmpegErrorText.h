#pragma once
// FFmpeg's result codes as texts for the library's error messages.

#include <cstdint>
#include <string>

namespace Reelkit {

// FFmpeg's own text for `code`; empty when FFmpeg has none or is not loaded.
std::string ffmpeg_error_string(int32_t code);
// "err:<code>('<tag>')-'<text>'": the tag is the negated code read as up to four
// characters (FFmpeg's codes are negated four-character tags, "EOF " for the end).
std::string ffmpeg_error_text(int32_t code);

}  // namespace Reelkit
