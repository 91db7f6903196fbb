#pragma once
// SRT subtitle files: numbered blocks of a time line ("00:01:02,500 --> 00:01:04,000") and text
// lines, separated by blank lines, in UTF-8.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace teletextgen {

struct sSrtCue {
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::vector<std::u32string> lines;  // formatting tags removed
    int fileLine = 0;                   // of the time line, for messages
};

struct sSrtFile {
    std::vector<sSrtCue> cues;  // in start order
    // Blocks that were left out, one line each ("line 12: ...").
    std::vector<std::string> skipped;
};

// A subtitle's lines beyond these are not kept: no page shows as many.
inline constexpr size_t kMaxCueLines = 16;

// Larger files are refused rather than read: a subtitle file is a few hundred kilobytes.
inline constexpr size_t kMaxSrtBytes = 16u << 20;

// False with the reason for a file that is no SRT text at all (binary data, not UTF-8, too
// large). Blocks that are damaged (a broken time line, an end before the start, no text) are
// skipped and listed; a file without one good block parses to no cues.
bool ParseSrt(std::string_view bytes, sSrtFile& file, std::string& error);

}  // namespace teletextgen
