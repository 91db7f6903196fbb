#include "teletextgen/SubtitlePages.h"

#include <algorithm>
#include <cmath>

namespace teletextgen {

namespace {

constexpr int kRowCells = 40;
// Double height, two start-box codes before the text and two end-box codes after it.
constexpr uint8_t kDoubleHeight = 0x0D;
constexpr uint8_t kStartBox = 0x0B;
constexpr uint8_t kEndBox = 0x0A;
constexpr int kTextCells = kRowCells - 5;
constexpr int kBottomRow = 22;

// ---- Codings of ETS 300 706, in the stored (bit-reversed) byte order ----

uint8_t Reverse(uint8_t byte) {
    byte = static_cast<uint8_t>((byte & 0xF0) >> 4 | (byte & 0x0F) << 4);
    byte = static_cast<uint8_t>((byte & 0xCC) >> 2 | (byte & 0x33) << 2);
    return static_cast<uint8_t>((byte & 0xAA) >> 1 | (byte & 0x55) << 1);
}

uint8_t Hamming84(uint8_t nibble) {
    static constexpr uint8_t kCodes[16] = {0xA8, 0x40, 0x92, 0x7A, 0x26, 0xCE, 0x1C, 0xF4,
                                           0x0B, 0xE3, 0x31, 0xD9, 0x85, 0x6D, 0xBF, 0x57};
    return kCodes[nibble & 0xF];
}

uint8_t OddParity(uint8_t code) {
    code &= 0x7F;
    const bool evenOnes = __builtin_popcount(code) % 2 == 0;
    return Reverse(static_cast<uint8_t>(code | (evenOnes ? 0x80 : 0)));
}

// The 18 data bits as a 24-bit Hamming word: data bit k (from 0) at positions 3, 5-7, 9-15,
// 17-23 (from 1), P1-P5 each making its group odd, P6 making the whole word odd.
void Hamming2418(uint32_t data, uint8_t* out) {
    static constexpr int kDataPositions[18] = {3,  5,  6,  7,  9,  10, 11, 12, 13,
                                               14, 15, 17, 18, 19, 20, 21, 22, 23};
    uint32_t word = 0;
    for (int k = 0; k < 18; ++k) {
        if ((data >> k) & 1) {
            word |= 1u << (kDataPositions[k] - 1);
        }
    }
    for (int p = 0; p < 5; ++p) {
        const int position = 1 << p;
        int ones = 0;
        for (int bit = 1; bit <= 23; ++bit) {
            if ((bit & position) && bit != position) {
                ones += (word >> (bit - 1)) & 1;
            }
        }
        if (ones % 2 == 0) {
            word |= 1u << (position - 1);
        }
    }
    if (__builtin_popcount(word) % 2 == 0) {
        word |= 1u << 23;
    }
    for (int i = 0; i < 3; ++i) {
        out[i] = Reverse(static_cast<uint8_t>(word >> (8 * i)));
    }
}

TeletextPacket Packet(int magazine, int row) {
    TeletextPacket packet{};
    packet[0] = 0xE4;  // the framing code 0x27
    packet[1] = Hamming84(static_cast<uint8_t>((magazine & 7) | (row & 1) << 3));
    packet[2] = Hamming84(static_cast<uint8_t>(row >> 1));
    return packet;
}

// The subtitle page's header: magazine 8, subtitle, header row hidden, update, interrupted
// sequence; the national option in C12 to C14 (option bit 2 in C12).
TeletextPacket Header(uint8_t nationalOption, bool erase, bool update) {
    TeletextPacket packet = Packet(kPlaceholderPage / 100, 0);
    const int c12to14 = (nationalOption >> 2 & 1) | (nationalOption & 2) | (nationalOption & 1) << 2;
    const uint8_t nibbles[8] = {kPlaceholderPage % 10,
                                kPlaceholderPage / 10 % 10,
                                0,
                                static_cast<uint8_t>(erase ? 8 : 0),
                                0,
                                8,  // C6 subtitle
                                static_cast<uint8_t>(1 | (update ? 2 : 0) | 4),
                                static_cast<uint8_t>(c12to14 << 1)};
    for (int i = 0; i < 8; ++i) {
        packet[3 + i] = Hamming84(nibbles[i]);
    }
    for (int i = 11; i < 43; ++i) {
        packet[i] = OddParity(' ');
    }
    return packet;
}

// X/28/0 format 1: the page's default G0 set and national option; the colour tables of CLUT 2
// and 3 keep their default values.
TeletextPacket CharacterSetPacket(uint8_t designation) {
    static constexpr uint16_t kClut23[16] = {0xF05, 0xF70, 0x0F7, 0xFFB, 0x0CA, 0x500, 0x652, 0xC77,
                                             0x333, 0xF77, 0x7F7, 0xFF7, 0x77F, 0xF7F, 0x7FF, 0xDDD};
    uint32_t triplets[13] = {};
    int position = 0;
    auto put = [&](uint32_t value, int bits) {
        for (int b = 0; b < bits; ++b, ++position) {
            triplets[position / 18] |= ((value >> b) & 1) << (position % 18);
        }
    };
    put(0, 4 + 3);                  // page function and coding: basic level 1 page, 7-bit odd parity
    put(designation, 7);            // default G0 and G2 set and national option
    put(0, 7 + 7 + 1 + 1 + 1 + 4);  // second G0 set, side panels
    for (uint16_t colour : kClut23) {
        put(colour >> 8 & 0xF, 4);
        put(colour >> 4 & 0xF, 4);
        put(colour & 0xF, 4);
    }
    TeletextPacket packet = Packet(kPlaceholderPage / 100, 28);
    packet[3] = Hamming84(0);  // designation code 0
    for (int k = 0; k < 13; ++k) {
        Hamming2418(triplets[k], &packet[4 + 3 * k]);
    }
    return packet;
}

TeletextPacket DisplayRow(int row, const std::string& cells) {
    TeletextPacket packet = Packet(kPlaceholderPage / 100, row);
    for (int i = 0; i < kRowCells; ++i) {
        packet[3 + i] = OddParity(i < static_cast<int>(cells.size()) ? static_cast<uint8_t>(cells[i]) : ' ');
    }
    return packet;
}

// ---- Character sets ----

struct sCharacterSet {
    uint8_t designation;
    // The national option positions 23 24 40 5B 5C 5D 5E 5F 60 7B 7C 7D 7E of a Latin set.
    char32_t national[13];
    bool cyrillic;
};

constexpr uint8_t kNationalPositions[13] = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D, 0x5E,
                                            0x5F, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};

// The Latin G0 sets of the West European group and the Russian/Bulgarian Cyrillic set; English
// first, so that plain text stays in it.
const sCharacterSet kSets[] = {
    {0x00, {U'£', U'$', U'@', U'←', U'½', U'→', U'↑', U'#', U'—', U'¼', U'‖', U'¾', U'÷'}, false},
    {0x01, {U'#', U'$', U'§', U'Ä', U'Ö', U'Ü', U'^', U'_', U'°', U'ä', U'ö', U'ü', U'ß'}, false},
    {0x02, {U'#', U'¤', U'É', U'Ä', U'Ö', U'Å', U'Ü', U'_', U'é', U'ä', U'ö', U'å', U'ü'}, false},
    {0x03, {U'£', U'$', U'é', U'°', U'ç', U'→', U'↑', U'#', U'ù', U'à', U'ò', U'è', U'ì'}, false},
    {0x04, {U'é', U'ï', U'à', U'ë', U'ê', U'ù', U'î', U'#', U'è', U'â', U'ô', U'û', U'ç'}, false},
    {0x05, {U'ç', U'$', U'¡', U'á', U'é', U'í', U'ó', U'ú', U'¿', U'ü', U'ñ', U'è', U'à'}, false},
    {0x06, {U'#', U'ů', U'č', U'ť', U'ž', U'ý', U'í', U'ř', U'é', U'á', U'ě', U'ú', U'š'}, false},
    {0x24, {}, true},
};

// The Cyrillic letters of the Russian/Bulgarian set from 0x40 on; 0x26 holds ы.
constexpr char32_t kCyrillic[] = U"ЮАБЦДЕФГХИЙКЛМНОПЯРСТУЖВЬЪЗШЭЩЧЫюабцдефгхийклмнопярстужвьъзшэщч";

// The code of `c` in the set; 0 when the set does not hold it.
uint8_t CodeIn(const sCharacterSet& set, char32_t c) {
    if (set.cyrillic) {
        if (c == U'ы') {
            return 0x26;
        }
        if (c == U'Ё' || c == U'ё') {
            return c == U'Ё' ? 0x45 : 0x65;  // as Е and е
        }
        for (int i = 0; kCyrillic[i]; ++i) {
            if (kCyrillic[i] == c) {
                return static_cast<uint8_t>(0x40 + i);
            }
        }
        return c >= 0x20 && c < 0x40 && c != 0x26 ? static_cast<uint8_t>(c) : 0;
    }
    for (int i = 0; i < 13; ++i) {
        if (set.national[i] == c) {
            return kNationalPositions[i];
        }
    }
    if (c < 0x20 || c >= 0x7F) {
        return 0;
    }
    const bool replaced = std::find(std::begin(kNationalPositions), std::end(kNationalPositions), c) !=
                          std::end(kNationalPositions);
    return replaced ? 0 : static_cast<uint8_t>(c);
}

// Typographic punctuation that teletext sets lack, written with the plain characters.
std::u32string Plain(const std::u32string& line) {
    std::u32string out;
    for (char32_t c : line) {
        switch (c) {
            case U'\t':
            case 0xA0:
                out += U' ';
                break;
            case U'“':
            case U'”':
            case U'„':
            case U'«':
            case U'»':
                out += U'"';
                break;
            case U'‘':
            case U'’':
            case U'‚':
                out += U'\'';
                break;
            case U'–':
                out += U'-';
                break;
            case U'…':
                out += U"...";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Words onto rows of at most kTextCells cells; a longer word is cut into pieces.
std::vector<std::u32string> Wrap(const std::u32string& line) {
    std::vector<std::u32string> rows;
    std::u32string row;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == U' ') {
            ++at;
        }
        size_t end = line.find(U' ', at);
        if (end == std::u32string::npos) {
            end = line.size();
        }
        std::u32string word = line.substr(at, end - at);
        at = end;
        while (!word.empty()) {
            const size_t room = row.empty() ? kTextCells : kTextCells - row.size() - 1;
            if (word.size() <= room) {
                row += (row.empty() ? U"" : U" ") + word;
                word.clear();
            } else if (row.empty()) {
                rows.push_back(word.substr(0, kTextCells));
                word.erase(0, kTextCells);
            } else {
                rows.push_back(std::move(row));
                row.clear();
            }
        }
    }
    if (!row.empty()) {
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

sTeletextText ToTeletextText(const std::vector<std::u32string>& lines) {
    std::vector<std::u32string> rows;
    for (const auto& line : lines) {
        for (auto& row : Wrap(Plain(line))) {
            if (rows.size() < kMaxRows) {
                rows.push_back(std::move(row));
            }
        }
    }
    const sCharacterSet* best = &kSets[0];
    size_t bestShown = 0;
    for (const auto& set : kSets) {
        size_t shown = 0;
        for (const auto& row : rows) {
            shown += static_cast<size_t>(
                std::count_if(row.begin(), row.end(), [&](char32_t c) { return CodeIn(set, c) != 0; }));
        }
        if (shown > bestShown) {
            best = &set;
            bestShown = shown;
        }
    }
    sTeletextText text;
    text.designation = best->designation;
    for (const auto& row : rows) {
        std::string codes;
        for (char32_t c : row) {
            const uint8_t code = CodeIn(*best, c);
            codes.push_back(static_cast<char>(code ? code : ' '));
        }
        text.rows.push_back(std::move(codes));
    }
    return text;
}

std::vector<TeletextPacket> BuildSubtitlePage(const sTeletextText& text, bool erase) {
    std::vector<TeletextPacket> packets;
    packets.push_back(Header(text.designation & 7, erase, erase));
    packets.push_back(CharacterSetPacket(text.designation));
    const int count = static_cast<int>(std::min<size_t>(text.rows.size(), kMaxRows));
    for (int i = 0; i < count; ++i) {
        const std::string& codes = text.rows[static_cast<size_t>(i)];
        std::string boxed{static_cast<char>(kDoubleHeight), static_cast<char>(kStartBox),
                          static_cast<char>(kStartBox)};
        boxed += codes.substr(0, kTextCells);
        boxed += {static_cast<char>(kEndBox), static_cast<char>(kEndBox)};
        std::string cells((kRowCells - boxed.size()) / 2, ' ');
        cells += boxed;
        packets.push_back(DisplayRow(kBottomRow - 2 * (count - 1 - i), cells));
    }
    return packets;
}

std::vector<TeletextPacket> BuildClearPage() {
    return {Header(0, true, true)};
}

std::map<int32_t, std::vector<TeletextPacket>> BuildSubtitleFrames(const std::vector<sSrtCue>& cues,
                                                                   double markInSeconds,
                                                                   double durationSeconds, double frameRate) {
    std::map<int32_t, std::vector<TeletextPacket>> frames;
    if (!(frameRate > 0) || !(durationSeconds > 0) || !(markInSeconds >= 0)) {
        return frames;
    }
    const auto limit = static_cast<int64_t>(std::llround(durationSeconds * frameRate));
    const auto markIn = static_cast<int64_t>(std::llround(markInSeconds * frameRate));
    const auto frameOf = [&](int64_t ms) {
        return static_cast<int64_t>(std::llround(static_cast<double>(ms) * frameRate / 1000.0)) - markIn;
    };
    const auto repeat = static_cast<int64_t>(kRepeatSeconds * frameRate);
    // Cues starting on one frame share a page; a cue still on screen when the next starts
    // ends there, as the next page erases it.
    struct sPage {
        int64_t start;
        int64_t end;
        std::vector<std::u32string> lines;
    };
    std::vector<sPage> pages;
    for (const auto& cue : cues) {
        const int64_t start = frameOf(cue.startMs);
        const int64_t end = frameOf(cue.endMs);
        if (end <= start) {
            continue;
        }
        if (!pages.empty() && pages.back().start == start) {
            pages.back().end = std::max(pages.back().end, end);
            auto& lines = pages.back().lines;
            for (size_t i = 0; i < cue.lines.size() && lines.size() < kMaxCueLines; ++i) {
                lines.push_back(cue.lines[i]);
            }
            continue;
        }
        pages.push_back({start, end, cue.lines});
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        const int64_t start = std::max<int64_t>(0, pages[i].start);
        const bool nextErases = i + 1 < pages.size() && pages[i + 1].start <= pages[i].end;
        const int64_t end = nextErases ? pages[i + 1].start : pages[i].end;
        if (end <= 0 || start >= limit) {
            continue;
        }
        const sTeletextText text = ToTeletextText(pages[i].lines);
        frames[static_cast<int32_t>(start)] = BuildSubtitlePage(text, true);
        // Sent again while it stays, without erasing, for a receiver that tunes in late.
        for (int64_t again = start + repeat; repeat > 0 && again + 5 < end && again < limit;
             again += repeat) {
            frames[static_cast<int32_t>(again)] = BuildSubtitlePage(text, false);
        }
        if (!nextErases && end < limit) {
            frames[static_cast<int32_t>(end)] = BuildClearPage();
        }
    }
    return frames;
}

std::vector<uint8_t> BuildDataField(const std::vector<TeletextPacket>& packets) {
    constexpr size_t kUnit = 46;
    const size_t size = ((kUnit * packets.size() + 229) / 184) * 184 - 45;
    std::vector<uint8_t> field(size, 0xFF);
    field[0] = 0x10;  // EBU data
    for (size_t i = 0; i < packets.size(); ++i) {
        uint8_t* unit = &field[1 + kUnit * i];
        unit[0] = 0x03;  // EBU teletext subtitle data
        unit[1] = 0x2C;
        unit[2] = static_cast<uint8_t>(0xE0 + 7 + i % 16);  // first field, lines 7 on
        std::copy(packets[i].begin(), packets[i].end(), unit + 3);
    }
    return field;
}

}  // namespace teletextgen
