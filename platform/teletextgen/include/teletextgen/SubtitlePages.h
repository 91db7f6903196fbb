#pragma once
// Subtitles as teletext: each subtitle becomes a page of the subtitle magazine (its header, a
// packet X/28/0 naming the character set, and double-height boxed rows at the bottom), sent at
// its start frame and again every ten seconds while it stays; its end sends an erasing header.
// Packets are 43 bytes (framing code, address, 40 data bytes), every byte bit-reversed as an
// EN 300 472 data unit carries it.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "teletextgen/SrtParser.h"

namespace teletextgen {

using TeletextPacket = std::array<uint8_t, 43>;

// The page number the generator writes into its headers: the caller puts its own page in.
inline constexpr int kPlaceholderPage = 888;
inline constexpr int kMaxRows = 4;
inline constexpr int kRepeatSeconds = 10;

// The teletext characters of one subtitle: a G0 set with its national option and the codes.
struct sTeletextText {
    uint8_t designation = 0;        // group (bits 3-6) and national option (bits 0-2) of X/28/0
    std::vector<std::string> rows;  // at most kMaxRows rows of 7-bit codes, without layout
};

// Picks the character set that shows most of the text and maps it; lines longer than a row
// wrap at spaces. Characters the set does not hold become spaces.
sTeletextText ToTeletextText(const std::vector<std::u32string>& lines);

// The packets of one subtitle page; `erase` clears what was on screen first.
std::vector<TeletextPacket> BuildSubtitlePage(const sTeletextText& text, bool erase);
// A header alone that clears the subtitle page.
std::vector<TeletextPacket> BuildClearPage();

// Frame (counted from the mark-in) to the packets sent then. Frames at or after the duration
// are left out.
std::map<int32_t, std::vector<TeletextPacket>> BuildSubtitleFrames(const std::vector<sSrtCue>& cues,
                                                                   double markInSeconds,
                                                                   double durationSeconds, double frameRate);

// An EN 300 472 data field (data identifier, one 46-byte unit per packet, stuffing units up to a
// whole number of transport packets).
std::vector<uint8_t> BuildDataField(const std::vector<TeletextPacket>& packets);

}  // namespace teletextgen
