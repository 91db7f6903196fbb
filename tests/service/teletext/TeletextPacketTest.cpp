// Teletext packets: the codings against the values of ETS 300 706, and whole pages read back by
// libzvbi's teletext decoder from the lines we would send.

#include <gtest/gtest.h>
#include <libzvbi.h>

#include <string>
#include <vector>

#include "ZvbiReader.h"
#include "teletext/TeletextPacket.h"

namespace {

// Checks teletext packets at three depths: single codings against fixed values and libzvbi's own
// decoders, built headers byte by byte, and whole pages sent through ZvbiReader. Stored bytes are
// bit-reversed against libzvbi's order, so a byte goes through ReverseBits before libzvbi sees it.
// In a stored packet byte 0 is the framing code, bytes 1 and 2 the address, and a header's 32 text
// cells are bytes 11 to 42. The page tests send a header and its rows first, then another header
// of the same magazine, and only then read the page back.
TEST(TeletextCodings, MatchTheValuesOfTheStandard) {
    EXPECT_EQ(Hamming84Encode(0), 0xA8);
    EXPECT_EQ(Hamming84Encode(0xF), 0x57);
    for (uint8_t nibble = 0; nibble < 16; ++nibble) {
        EXPECT_EQ(Hamming84Decode(Hamming84Encode(nibble)), nibble);
        // libzvbi's table is in transmission order.
        EXPECT_EQ(vbi_unham8(ReverseBits(Hamming84Encode(nibble))), nibble);
    }
    // Parity is odd and the result is bit-reversed: a space, 0x20, already has one bit set and
    // turns into 0x04, while 'A', 0x41, has two, gains the top bit as 0xC1 and turns into 0x83.
    EXPECT_EQ(OddParityEncode(' '), 0x04);
    EXPECT_EQ(OddParityEncode('A'), 0x83);
    EXPECT_EQ(StripParity(OddParityEncode('z')), 'z');
    EXPECT_EQ(ToBcd(47), 0x47);
    // Hamming2418Encode works in place: three bytes go in holding 18 data bits, low byte first,
    // and come out as the coded triplet. All-zero data still gets protection bits set.
    uint8_t zero[3] = {0, 0, 0};
    Hamming2418Encode(zero);
    EXPECT_EQ(std::vector<uint8_t>(zero, zero + 3), (std::vector<uint8_t>{0xD1, 0x01, 0x00}));
    uint8_t one[3] = {1, 0, 0};
    Hamming2418Encode(one);
    EXPECT_EQ(std::vector<uint8_t>(one, one + 3), (std::vector<uint8_t>{0x31, 0x01, 0x01}));
    // Low byte first, 0x34, 0x12, 0x03 make 0x31234; the last byte can carry only two data bits.
    uint8_t any[3] = {0x34, 0x12, 0x03};
    Hamming2418Encode(any);
    const uint8_t onAir[3] = {ReverseBits(any[0]), ReverseBits(any[1]), ReverseBits(any[2])};
    EXPECT_EQ(vbi_unham24p(onAir), 0x31234);
}

TEST(TeletextHeaders, FixedHeadersCarryTheirPageAndControlBits) {
    const sTeletextPacketData filler = BuildFillerHeader();
    EXPECT_EQ(filler.bytes[0], kTeletextFraming);
    // 0xA8 is the coded nibble 0, so both address bytes hold magazine 0 and packet 0.
    EXPECT_EQ(filler.bytes[1], 0xA8);
    EXPECT_EQ(filler.bytes[2], 0xA8);
    const sTeletextPacketData subtitle = BuildSubtitleHeader(888);
    // Magazine 8 travels as 0, since the address has three bits for it. The units digit comes
    // first, in byte 3, then the tens.
    EXPECT_EQ(DecodeAddress(&subtitle.bytes[1]).magazine, 0);
    EXPECT_EQ(Hamming84Decode(subtitle.bytes[3]), 8);
    EXPECT_EQ(Hamming84Decode(subtitle.bytes[4]), 8);
    const sTeletextPacketData page150 = BuildSubtitleHeader(150);
    EXPECT_EQ(DecodeAddress(&page150.bytes[1]).magazine, 1);
    EXPECT_EQ(Hamming84Decode(page150.bytes[3]), 0);
    EXPECT_EQ(Hamming84Decode(page150.bytes[4]), 5);
    EXPECT_EQ(Hamming84Decode(page150.bytes[6]) & 8, 8);  // C4 erase page
    EXPECT_EQ(Hamming84Decode(page150.bytes[8]) & 8, 8);  // C6 subtitle
    EXPECT_EQ(Hamming84Decode(page150.bytes[9]), 7);      // C7, C8, C9
    for (int i = 11; i < 43; ++i) {
        EXPECT_EQ(page150.bytes[i], 0x04);
    }
}

TEST(TeletextHeaders, Packet830CarriesPageDateAndTime) {
    const sTeletextPacketData p = BuildPacket830(100, 1, 6, 61024, 12 * 3600 + 34 * 60 + 56, "PLAYOUT");
    std::vector<int> nibbles;
    for (int i = 4; i <= 9; ++i) {
        nibbles.push_back(Hamming84Decode(p.bytes[i]));
    }
    // Page 100 has units and tens 0. Its magazine 1 appears as the top bit of the fourth nibble,
    // hence the 8.
    EXPECT_EQ(nibbles, (std::vector<int>{0, 0, 0, 8, 0, 0}));
    EXPECT_EQ(p.bytes[10], 0x01);
    EXPECT_EQ(ReverseBits(p.bytes[12]), 0x0C);
    EXPECT_EQ(ReverseBits(p.bytes[13]), 0x35);
    EXPECT_EQ(ReverseBits(p.bytes[14]), 0x21);
    EXPECT_EQ(ReverseBits(p.bytes[16]), 0x13);
    EXPECT_EQ(ReverseBits(p.bytes[17]), 0x35);
    EXPECT_EQ(ReverseBits(p.bytes[18]), 0x57);
    EXPECT_EQ(StripParity(p.bytes[23]), 'P');
}

TEST(TeletextHeaders, TheClockFormatFillsTheHeader) {
    sHeaderFields fields;
    fields.magazine = 1;
    fields.tens = 5;
    fields.units = 0;
    fields.c7to10 = 1;  // header suppressed until rewritten
    sTeletextPacketData header = BuildHeader(fields);
    int page = 0;
    // 2024-03-05 09:07:03 UTC, shown at UTC+1.
    ASSERT_TRUE(ExpandHeader(header, "%pp   %YYYY-%MM-%DD %cY%hh:%mm", 0, 2, 1709629623, page));
    EXPECT_EQ(page, 150);
    std::string cells;
    for (int i = 11; i < 43; ++i) {
        cells += static_cast<char>(StripParity(header.bytes[i]));
    }
    // The literal is split after \x03 because a hex escape would swallow the digits of "10:07".
    // The text takes 23 cells and nine spaces fill it up to 32.
    EXPECT_EQ(cells,
              "150   2024-03-05 \x03"
              "10:07" +
                  std::string(9, ' '));
    // Filling the header clears the suppress bit that c7to10 had set.
    EXPECT_EQ(Hamming84Decode(header.bytes[9]) & 1, 0);
    // Centred, cut, and the colour escape that names no colour.
    ASSERT_TRUE(ExpandHeader(header, "%cX", 1, 0, 0, page));
    // Three characters centred in 32 cells start at cell (32 - 3) / 2 = 14.
    EXPECT_EQ(StripParity(header.bytes[11 + 14]), '%');
    EXPECT_EQ(StripParity(header.bytes[11 + 15]), 'c');
    ASSERT_TRUE(ExpandHeader(header, std::string(40, 'x'), 0, 0, 0, page));
    EXPECT_EQ(StripParity(header.bytes[42]), 'x');
    sTeletextPacketData magazine8 = BuildSubtitleHeader(888);
    EXPECT_FALSE(ExpandHeader(magazine8, "%pp", 0, 0, 0, page));
}

TEST(TeletextPages, LibzvbiReadsOurHeaderAndRows) {
    sHeaderFields fields;
    fields.magazine = 1;
    fields.tens = 5;
    fields.units = 0;
    sTeletextPacketData header = BuildHeader(fields);
    int page = 0;
    ASSERT_TRUE(ExpandHeader(header, "%pp %hh:%mm:%ss", 0, 0, 1709629623, page));
    ZvbiReader zvbi;
    zvbi.SendFrame(
        {header, BuildDisplayRow(150, 1, "Playout news"), BuildDisplayRow(150, 22, "Row 22 text")});
    // The next header of the magazine ends the page.
    sHeaderFields next = fields;
    next.units = 1;
    zvbi.SendFrame({BuildHeader(next)});
    // The text is searched for, not compared from column 0, because the 32 header cells do not
    // fill the whole 40-column row.
    const std::u32string row0 = zvbi.Row(150, 0);
    EXPECT_NE(row0.find(U"150 09:07:03"), std::u32string::npos);
    EXPECT_EQ(zvbi.Row(150, 1).substr(0, 12), U"Playout news");
    EXPECT_EQ(zvbi.Row(150, 22).substr(0, 11), U"Row 22 text");
}

TEST(TeletextPages, CyrillicTextReadsBackInTheRussianNationalOption) {
    sHeaderFields fields;
    fields.magazine = 1;
    fields.tens = 5;
    fields.c11to14 = 1 << 1;  // C12: the Russian/Bulgarian option of the Cyrillic region
    // The option bits in the header pick a set only within a region, so the decoder needs region
    // 32 for C12 to mean Russian.
    ZvbiReader zvbi(32);
    zvbi.SendFrame({BuildHeader(fields), BuildDisplayRow(150, 1, Utf8ToTeletext("Привет, мир ы"))});
    fields.units = 1;
    zvbi.SendFrame({BuildHeader(fields)});
    EXPECT_EQ(zvbi.Row(150, 1).substr(0, 13), U"Привет, мир ы");
}

}  // namespace
