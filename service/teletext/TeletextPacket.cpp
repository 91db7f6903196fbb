/*
 * Turns page numbers, control flags, text and clock values into finished 43-byte teletext packets,
 * and reads back the parts needed to rewrite a page header. A packet starts zeroed, gets its
 * address, then coded control bytes and parity-coded cells. The fixed headers fill in an
 * sHeaderFields and share BuildHeader, while ExpandHeader edits a packet that already exists.
 * Addresses and header fields go through Hamming84Encode and shown text through OddParityEncode;
 * both already return the stored bit order, so their results must not be reversed again. Nothing
 * is kept between calls except the letter map, built on first use.
 */
#include "teletext/TeletextPacket.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>

#include "common/TextConversion.h"

namespace {

// Indexed by the data nibble. The words are already in stored bit order, with the data in bits 6,
// 4, 2 and 0, lowest first, which is where Hamming84Decode picks it up: entry 1 is 0x40 and
// decodes to 1.
constexpr uint8_t kHamming84[16] = {0xA8, 0x40, 0x92, 0x7A, 0x26, 0xCE, 0x1C, 0xF4,
                                    0x0B, 0xE3, 0x31, 0xD9, 0x85, 0x6D, 0xBF, 0x57};
constexpr int kHeaderCells = 32;
constexpr int kRowCells = 40;

// The Cyrillic G0 set (option 2, Russian/Bulgarian) by Unicode code point.
const std::map<char32_t, uint8_t>& UnicodeToTeletextMap() {
    // Built once, on the first call; initialisation of a local static is thread-safe, and the map
    // is const afterwards.
    static const std::map<char32_t, uint8_t> map = [] {
        std::map<char32_t, uint8_t> m;
        // The position of a letter is its code: Ю is 0x40, А is 0x41 and Ы, the last, is 0x5F.
        // Reordering the string changes the codes.
        const char32_t upper[] = U"ЮАБЦДЕФГХИЙКЛМНОПЯРСТУЖВЬЪЗШЭЩЧЫ";
        const char32_t lower[] = U"юабцдефгхийклмнопярстужвьъзшэщч";
        for (int i = 0; i < 32; ++i) {
            m[upper[i]] = static_cast<uint8_t>(0x40 + i);
        }
        // One letter fewer than the capitals: the row ends with ч at 0x7E, and ы gets a code
        // outside it below.
        for (int i = 0; i < 31; ++i) {
            m[lower[i]] = static_cast<uint8_t>(0x60 + i);
        }
        m[U'ы'] = 0x26;
        // Ё and ё have no cell of their own here and share the codes of Е and е.
        m[U'Ё'] = 0x45;
        m[U'ё'] = 0x65;
        return m;
    }();
    return map;
}

// The address has three bits for the magazine, so page 888 gives 0 and page 123 gives 1.
uint8_t MagazineField(int pageNumber) {
    const int magazine = pageNumber / 100;
    return static_cast<uint8_t>(magazine >= 8 ? 0 : magazine);
}

// The row's lowest bit travels with the magazine and the other four fill the second byte. Magazine
// 1, row 23 gives nibbles 9 and 11, which DecodeAddress turns back into 11 * 2 + 1 = 23.
void WriteAddress(sTeletextPacketData& packet, int magazine, int row) {
    packet.bytes[0] = kTeletextFraming;
    packet.bytes[1] = Hamming84Encode(static_cast<uint8_t>((magazine & 7) | ((row & 1) << 3)));
    packet.bytes[2] = Hamming84Encode(static_cast<uint8_t>((row >> 1) & 0xF));
}

// Pads with spaces up to count and ignores cells beyond it. The caller must keep first + count
// within the 43 bytes; the calls here end exactly there, for example 11 + 32.
void WriteCells(sTeletextPacketData& packet, size_t first, size_t count, std::string_view cells) {
    for (size_t i = 0; i < count; ++i) {
        packet.bytes[first + i] = OddParityEncode(i < cells.size() ? static_cast<uint8_t>(cells[i]) : ' ');
    }
}

}  // namespace

// Swaps halves, then pairs, then neighbouring bits: 0x01 becomes 0x10, 0x40 and finally 0x80.
uint8_t ReverseBits(uint8_t byte) {
    byte = static_cast<uint8_t>((byte & 0xF0) >> 4 | (byte & 0x0F) << 4);
    byte = static_cast<uint8_t>((byte & 0xCC) >> 2 | (byte & 0x33) << 2);
    return static_cast<uint8_t>((byte & 0xAA) >> 1 | (byte & 0x55) << 1);
}

uint8_t Hamming84Encode(uint8_t nibble) {
    return kHamming84[nibble & 0xF];
}

uint8_t Hamming84Decode(uint8_t byte) {
    return static_cast<uint8_t>(((byte >> 6) & 1) | (((byte >> 4) & 1) << 1) | (((byte >> 2) & 1) << 2) |
                                ((byte & 1) << 3));
}

// Parity goes into bit 7 before the reversal, so it ends up in bit 0. 'A' (0x41) has two bits set,
// becomes 0xC1 and is stored as 0x83. A bit 7 in the input is dropped.
uint8_t OddParityEncode(uint8_t character) {
    uint8_t byte = character & 0x7F;
    if (__builtin_popcount(byte) % 2 == 0) {
        byte |= 0x80;
    }
    return ReverseBits(byte);
}

// Undoes OddParityEncode without checking the parity: 0x83 gives 0x41 again.
uint8_t StripParity(uint8_t byte) {
    return ReverseBits(byte) & 0x7F;
}

// 47 becomes 0x47. Values outside 0 to 99 are clamped so that each digit fits its nibble.
uint8_t ToBcd(int value) {
    value = std::clamp(value, 0, 99);
    return static_cast<uint8_t>((value / 10) << 4 | (value % 10));
}

// Works in place, so a triplet must be encoded only once. Bits 18 to 23 of the input are ignored.
// All-zero data sets the check bits at positions 1, 2, 4, 8 and 16 and gives the bytes 0xD1, 0x01,
// 0x00.
void Hamming2418Encode(uint8_t (&triplet)[3]) {
    const uint32_t data = triplet[0] | (triplet[1] << 8) | (triplet[2] << 16);
    bool bit[25] = {};
    // Code word positions count from 1; the gaps at 1, 2, 4, 8 and 16 are for the check bits and
    // 24 is for the overall parity.
    static constexpr int kDataPositions[18] = {3,  5,  6,  7,  9,  10, 11, 12, 13,
                                               14, 15, 17, 18, 19, 20, 21, 22, 23};
    for (int d = 0; d < 18; ++d) {
        bit[kDataPositions[d]] = (data >> d) & 1;
    }
    // Each check bit makes its group odd; the last one the whole word.
    for (int k = 0; k < 5; ++k) {
        const int check = 1 << k;
        int ones = 0;
        // A check bit covers the positions whose number contains its power of two. No other check
        // position falls in that group, so the order in which the five are computed does not
        // matter.
        for (int p = 1; p <= 23; ++p) {
            ones += (p & check) && p != check && bit[p] ? 1 : 0;
        }
        bit[check] = ones % 2 == 0;
    }
    // Must follow the loop above, because this count includes the five check bits.
    int ones = 0;
    for (int p = 1; p <= 23; ++p) {
        ones += bit[p] ? 1 : 0;
    }
    bit[24] = ones % 2 == 0;
    for (int byte = 0; byte < 3; ++byte) {
        uint8_t value = 0;
        for (int b = 0; b < 8; ++b) {
            // Position 1 lands in bit 7 of the first byte, which is the stored bit order, so no
            // ReverseBits follows.
            value = static_cast<uint8_t>(value << 1 | (bit[byte * 8 + b + 1] ? 1 : 0));
        }
        triplet[byte] = value;
    }
}

sPacketAddress DecodeAddress(const uint8_t* addressBytes) {
    const uint8_t first = Hamming84Decode(addressBytes[0]);
    const uint8_t second = Hamming84Decode(addressBytes[1]);
    return {first & 7, second * 2 + ((first >> 3) & 1)};
}

// C11 is the lowest bit. A nibble of 5 is written back as 4 and returns 2, with C12 as the lowest
// bit of the result.
int RecodeNationalOption(uint8_t& controlByte) {
    const uint8_t nibble = Hamming84Decode(controlByte);
    controlByte = Hamming84Encode(nibble & 0xE);
    return nibble >> 1;
}

sTeletextPacketData BuildHeader(const sHeaderFields& f, std::string_view display) {
    sTeletextPacketData packet;
    WriteAddress(packet, f.magazine, 0);
    // Goes to bytes 3 to 10 in this order. C4 shares a nibble with s2, and C5 and C6 share one
    // with s4, hence the masks that keep the subcode out of the flag bits.
    const uint8_t nibbles[8] = {
        static_cast<uint8_t>(f.units),
        static_cast<uint8_t>(f.tens),
        f.s1,
        static_cast<uint8_t>((f.s2 & 7) | (f.erase ? 8 : 0)),
        f.s3,
        static_cast<uint8_t>((f.s4 & 3) | (f.newsflash ? 4 : 0) | (f.subtitle ? 8 : 0)),
        f.c7to10,
        f.c11to14,
    };
    for (int i = 0; i < 8; ++i) {
        packet.bytes[3 + i] = Hamming84Encode(nibbles[i]);
    }
    WriteCells(packet, 11, kHeaderCells, display);
    return packet;
}

sTeletextPacketData BuildFillerHeader() {
    sHeaderFields f;
    f.units = 0xF;
    f.tens = 0xF;
    f.s1 = 0xE;
    f.s2 = 7;
    f.s3 = 0xF;
    f.s4 = 3;
    f.subtitle = true;
    f.c7to10 = 2;
    return BuildHeader(f);
}

// Uses the same page digits as the filler but a zero subcode and C7 set; the magazine stays 0,
// meaning 8.
sTeletextPacketData BuildSubtitleEndHeader() {
    sHeaderFields f;
    f.units = 0xF;
    f.tens = 0xF;
    f.subtitle = true;
    f.c7to10 = 5;
    return BuildHeader(f);
}

// Page 888 gives magazine 0, tens 8 and units 8. C4 asks the receiver to erase the page's old
// rows, and the 32 header cells are left as spaces.
sTeletextPacketData BuildSubtitleHeader(int pageNumber) {
    sHeaderFields f;
    f.magazine = MagazineField(pageNumber);
    f.tens = (pageNumber % 100) / 10;
    f.units = pageNumber % 10;
    f.erase = true;
    f.subtitle = true;
    f.c7to10 = 7;
    return BuildHeader(f);
}

sTeletextPacketData BuildDisplayRow(int pageNumber, int row, std::string_view cells) {
    sTeletextPacketData packet;
    WriteAddress(packet, MagazineField(pageNumber), row);
    WriteCells(packet, 3, kRowCells, cells);
    return packet;
}

sTeletextPacketData BuildPacket830(int initialPage, int networkId, int utcOffsetHalfHours,
                                   int modifiedJulianDate, int utcSecondOfDay, std::string_view caption) {
    sTeletextPacketData packet;
    // Magazine 0 stands for 8, which makes this packet 8/30.
    WriteAddress(packet, 0, 30);
    packet.bytes[3] = Hamming84Encode(0);
    const int magazine = initialPage / 100 >= 8 ? 0 : initialPage / 100;
    const uint8_t pageNibbles[6] = {static_cast<uint8_t>(initialPage % 10),
                                    static_cast<uint8_t>((initialPage % 100) / 10),
                                    0,
                                    static_cast<uint8_t>((magazine & 1) * 8),
                                    0,
                                    static_cast<uint8_t>(((magazine & 6) * 4) & 15)};
    for (int i = 0; i < 6; ++i) {
        packet.bytes[4 + i] = Hamming84Encode(pageNibbles[i]);
    }
    packet.bytes[10] = static_cast<uint8_t>(networkId & 0xF);
    packet.bytes[11] = 0;
    // Half hours go into bits 1 to 5 and the sign into bit 6 before the reversal: +3 hours is 6
    // and gives 0x0C, -5 hours is 10 + 32 and gives 0x54.
    const int offset = std::abs(utcOffsetHalfHours) & 31;
    packet.bytes[12] = ReverseBits(static_cast<uint8_t>((offset + (utcOffsetHalfHours < 0 ? 32 : 0)) * 2));
    const int m = ((modifiedJulianDate % 10000) + 10000) % 10000;
    packet.bytes[13] = ReverseBits(static_cast<uint8_t>(((m % 100) / 10 + 1) * 16 + (m % 10 + 1)));
    packet.bytes[14] = ReverseBits(static_cast<uint8_t>((m / 1000 + 1) * 16 + ((m % 1000) / 100 + 1)));
    packet.bytes[15] = 0;
    // Wraps into one day even for negative input: -1800 becomes 84600.
    const int second = ((utcSecondOfDay % 86400) + 86400) % 86400;
    packet.bytes[16] = ReverseBits(ToBcd(second / 3600 + 1));
    packet.bytes[17] = ReverseBits(ToBcd(second / 60 % 60 + 1));
    packet.bytes[18] = ReverseBits(ToBcd(second % 60 + 1));
    WriteCells(packet, 23, 20, caption.substr(0, std::min<size_t>(caption.size(), 20)));
    return packet;
}

// Leaves code untouched when it returns false. Bytes 0xB0 to 0xEF run parallel to U+0410 to
// U+044F, so 0xB0 is А and gives 0x41; Ё and ё lie outside that run and are handled first.
bool Iso88595ToTeletext(uint8_t byte, uint8_t& code) {
    char32_t letter = 0;
    if (byte == 0xA1) {
        letter = 0x0401;
    } else if (byte == 0xF1) {
        letter = 0x0451;
    } else if (byte >= 0xB0 && byte <= 0xEF) {
        letter = 0x0410 + (byte - 0xB0);
    } else {
        return false;
    }
    const auto& map = UnicodeToTeletextMap();
    const auto found = map.find(letter);
    if (found == map.end()) {
        return false;
    }
    code = found->second;
    return true;
}

// Gives one byte per wide character, so the length of the result is the number of cells used.
// ASCII control codes pass through unchanged.
std::string Utf8ToTeletext(std::string_view text) {
    std::string codes;
    for (wchar_t c : Utf8ToWide(text)) {
        if (c < 0x80) {
            codes += static_cast<char>(c);
            continue;
        }
        const auto& map = UnicodeToTeletextMap();
        const auto found = map.find(static_cast<char32_t>(c));
        codes += found != map.end() ? static_cast<char>(found->second) : ' ';
    }
    return codes;
}

// Works out all the text first and writes the cells at the end. When it returns false, neither the
// packet nor pageNumber has been changed.
bool ExpandHeader(sTeletextPacketData& packet, std::string_view format, int alignment, int utcOffsetHalfHours,
                  int64_t utcSeconds, int& pageNumber) {
    const sPacketAddress address = DecodeAddress(&packet.bytes[1]);
    if (address.row != 0 || address.magazine == 0) {
        return false;
    }
    // The offset is added by hand and gmtime_r splits the sum, so the machine's own time zone has
    // no effect. An offset of 6 at time 0 gives 03:00:00 on 1 January 1970.
    const time_t local = static_cast<time_t>(utcSeconds + static_cast<int64_t>(utcOffsetHalfHours) * 1800);
    tm t{};
    gmtime_r(&local, &t);
    const int units = Hamming84Decode(packet.bytes[3]);
    const int tens = Hamming84Decode(packet.bytes[4]);
    pageNumber = address.magazine * 100 + tens * 10 + units;

    // The abbreviations as text; they become teletext codes of the Cyrillic set like any other text.
    static constexpr const char* kWeekdays[] = {"Вос", "Пон", "Вто", "Сре", "Чет", "Пят", "Суб"};
    static constexpr const char* kMonths[] = {"Янв", "Фев", "Мар", "Апр", "Май", "Июн",
                                              "Июл", "Авг", "Сен", "Окт", "Ноя", "Дек"};
    const auto twoDigits = [](int v) {
        v = std::clamp(v, 0, 99);
        return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    };
    static constexpr std::pair<char, char> kColours[] = {{'R', 1}, {'G', 2}, {'Y', 3}, {'B', 4},
                                                         {'M', 5}, {'C', 6}, {'W', 7}};
    std::string cells;
    size_t i = 0;
    const auto startsWith = [&](std::string_view key) { return format.substr(i, key.size()) == key; };
    // Every pass consumes at least one byte of the format, which guarantees the loop ends.
    while (i < format.size() && cells.size() < kHeaderCells) {
        std::string field;
        size_t used = 0;
        if (format[i] == '%') {
            if (startsWith("%pp")) {
                field = std::to_string(address.magazine == 0 ? 8 : address.magazine) +
                        static_cast<char>('0' + (tens % 10)) + static_cast<char>('0' + (units % 10));
                // Placeholders are case-sensitive and tried in order; %YYYY must come before %YY,
                // or the year would be followed by a literal "YY".
                used = 3;
            } else if (startsWith("%YYYY")) {
                const int year = std::clamp(t.tm_year + 1900, 0, 9999);
                field = twoDigits(year / 100) + twoDigits(year % 100);
                used = 5;
            } else if (startsWith("%YY")) {
                field = twoDigits((t.tm_year + 1900) % 100), used = 3;
            } else if (startsWith("%MM")) {
                field = twoDigits(t.tm_mon + 1), used = 3;
            } else if (startsWith("%DD")) {
                field = twoDigits(t.tm_mday), used = 3;
            } else if (startsWith("%hh")) {
                field = twoDigits(t.tm_hour), used = 3;
            } else if (startsWith("%mm")) {
                field = twoDigits(t.tm_min), used = 3;
            } else if (startsWith("%ss")) {
                field = twoDigits(t.tm_sec), used = 3;
            } else if (startsWith("%WD")) {
                field = Utf8ToTeletext(kWeekdays[t.tm_wday]), used = 3;
            } else if (startsWith("%Mon")) {
                field = Utf8ToTeletext(kMonths[t.tm_mon]), used = 4;
            } else if (startsWith("%c") && i + 2 < format.size()) {
                // A colour becomes a single control code that takes up one cell. An unknown letter
                // leaves used at 0, so the text is shown literally from the percent sign on.
                for (const auto& [letter, code] : kColours) {
                    if (format[i + 2] == letter) {
                        field = std::string(1, code), used = 3;
                    }
                }
            }
            if (used == 0) {
                field = "%", used = 1;
            }
        } else {
            // One character, ASCII or a UTF-8 sequence.
            size_t length = 1;
            const auto lead = static_cast<unsigned char>(format[i]);
            if (lead >= 0xC0 && lead < 0xE0) {
                length = 2;
            } else if (lead >= 0xE0 && lead < 0xF0) {
                length = 3;
            } else if (lead >= 0xF0) {
                length = 4;
            }
            // A sequence cut off by the end of the format must not move i past it.
            length = std::min(length, format.size() - i);
            field = Utf8ToTeletext(format.substr(i, length));
            used = length;
        }
        // Cuts a field that would cross cell 32, which also keeps the subtraction for free below
        // from wrapping.
        cells += field.substr(0, kHeaderCells - cells.size());
        i += used;
    }
    size_t before = 0;
    const size_t free = kHeaderCells - cells.size();
    // With 20 cells used, 1 puts 6 spaces in front and 2 puts 12; other values align left.
    // WriteCells fills the right side.
    if (alignment == 1) {
        before = free / 2;
    } else if (alignment == 2) {
        before = free;
    }
    cells = std::string(before, ' ') + cells;
    WriteCells(packet, 11, kHeaderCells, cells);
    // The header row is shown: C7 (suppress header) goes.
    packet.bytes[9] = Hamming84Encode(Hamming84Decode(packet.bytes[9]) & 0xE);
    return true;
}
