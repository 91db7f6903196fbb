#pragma once
// One teletext packet as the whole teletext side holds it, the byte codings of ETS 300 706
// (Hamming 8/4, odd parity, Hamming 24/18, packet addresses), the fixed header packets the
// generator sends, packet 8/30, and the rewriting of a page header with a clock.
//
// Every byte is stored bit-reversed (bit 7 is the first bit on air), the order of an EN 300 472
// data unit: the framing code 0x27 is stored as 0xE4.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct sTeletextPacketData {
    std::array<uint8_t, 43> bytes{};  // framing code, two address bytes, 40 data bytes
};

// 0 for a packet address of magazine 8.
constexpr uint8_t kTeletextFraming = 0xE4;

uint8_t ReverseBits(uint8_t byte);
uint8_t Hamming84Encode(uint8_t nibble);
// The data bits; nothing is corrected.
uint8_t Hamming84Decode(uint8_t byte);
uint8_t OddParityEncode(uint8_t character);
uint8_t StripParity(uint8_t byte);
uint8_t ToBcd(int value);
// The 18 data bits as a little-endian number in the three bytes become the stored code word.
void Hamming2418Encode(uint8_t (&triplet)[3]);

struct sPacketAddress {
    int magazine;  // 1 to 7, 0 for magazine 8
    int row;
};
sPacketAddress DecodeAddress(const uint8_t* addressBytes);
// Clears C11 in a C11-C14 byte and gives C12 to C14.
int RecodeNationalOption(uint8_t& controlByte);

// Header control bits, as the header's nibbles carry them.
struct sHeaderFields {
    int pageNumber = 0;  // 100 to 899, or 0x?FF for a filler (tens and units 0xF)
    int tens = 0;
    int units = 0;
    int magazine = 0;  // 0 for magazine 8
    uint8_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    bool erase = false;      // C4
    bool newsflash = false;  // C5
    bool subtitle = false;   // C6
    uint8_t c7to10 = 0;
    uint8_t c11to14 = 0;
};

sTeletextPacketData BuildHeader(const sHeaderFields& fields, std::string_view display = {});
sTeletextPacketData BuildFillerHeader();
sTeletextPacketData BuildSubtitleEndHeader();
sTeletextPacketData BuildSubtitleHeader(int pageNumber);
// A display row (1 to 24) of the page's magazine; text beyond 40 cells is cut, the rest are spaces.
sTeletextPacketData BuildDisplayRow(int pageNumber, int row, std::string_view cells);
sTeletextPacketData BuildPacket830(int initialPage, int networkId, int utcOffsetHalfHours,
                                   int modifiedJulianDate, int utcSecondOfDay, std::string_view caption);

// Rewrites the 32 display cells of a main page's header (not magazine 8) from the format;
// `utcSeconds` is the time since 1970. False when the packet is no such header.
bool ExpandHeader(sTeletextPacketData& packet, std::string_view format, int alignment, int utcOffsetHalfHours,
                  int64_t utcSeconds, int& pageNumber);

// The Cyrillic G0 code of an ISO 8859-5 letter; false for a byte that is no such letter.
bool Iso88595ToTeletext(uint8_t byte, uint8_t& code);

// Teletext codes of UTF-8 text: ASCII as it is, Cyrillic letters to the Cyrillic G0 set, anything
// else a space.
std::string Utf8ToTeletext(std::string_view text);
