/*
 * Turns an EBU STL or SRT subtitle file into teletext packets and a list of timed events that
 * point into them. STL is parsed here block by block, SRT is read frame by frame from a COM
 * generator; both fill a local sParsed, which Finish shifts, rescales to the output rate, sorts,
 * indexes and swaps in under the mutex. Readers then look events up by frame through that index.
 * The page number must be set before loading, because it is written into the packets as they are
 * built. Loading clears the old subtitle first, so a rejected file leaves the converter empty.
 */
#include "teletext/StlConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "common/Logging.h"
#include "teletextgen/SubTitleGenerator.h"

namespace {

constexpr size_t kGsiSize = 1024;
constexpr size_t kTtiSize = 128;
constexpr int kLastRow = 23;
constexpr int kRowCells = 40;
// How long the events of one index entry span: 30 seconds of frames.
constexpr double kIndexSeconds = 30.0;
// At one repeat per 10 seconds (250 frames at 25 fps, 300 at 30 fps) this makes 3600 seconds.
constexpr int kMaxRepeats = 360;

// Rounds up, for a not negative: 5 packets at 2 per frame need (5 + 1) / 2 = 3 frames. A divisor
// of zero or less gives a back unchanged instead of dividing.
int64_t CeilDiv(int64_t a, int64_t b) {
    return b <= 0 ? a : (a + b - 1) / b;
}

// The colour map of CLUT 2 and 3 that the pages carry, red, green and blue nibbles.
constexpr uint16_t kColourMap[16] = {0xF05, 0xF70, 0x0F7, 0xFFB, 0x0CA, 0x500, 0x652, 0xC77,
                                     0x333, 0xF77, 0x7F7, 0xFF7, 0x77F, 0xF7F, 0x7FF, 0xDDD};

// Writes bit fields one after the other into the 18-bit triplets of a packet 26 to 28.
class TripletWriter {
public:
    // Takes the lowest bit first and lets a field run over from one triplet into the next. Zero
    // bits still move the position, so reserved fields must be put too. The caller keeps the total
    // within 13 * 18 = 234 bits, as there is no bounds check here.
    void Put(uint32_t value, int bits) {
        for (int b = 0; b < bits; ++b, ++m_position) {
            if ((value >> b) & 1) {
                m_triplets[m_position / 18] |= 1u << (m_position % 18);
            }
        }
    }
    uint32_t Triplet(int k) const { return m_triplets[k]; }

private:
    uint32_t m_triplets[13] = {};
    int m_position = 0;
};

}  // namespace

// Result of one load, built without the mutex and handed to Finish. Events refer to packets by
// position, so packets may be removed from the end only together with the events that use them.
// Frames count at fileFps until Finish converts them.
struct STLtoTeletextConverter::sParsed {
    double fileFps = 25.0;
    int64_t markInFrames = 0;
    int64_t frameCount = 0;
    std::vector<sTeletextPacketData> packets;
    std::vector<sEvent> events;
};

// One pass over an EBU STL file's TTI blocks, building packets and events.
class STLtoTeletextConverter::StlParser {
public:
    StlParser(const STLtoTeletextConverter& owner, sParsed& parsed, int32_t packetsPerFrame)
        : m_owner(owner), m_parsed(parsed), m_packetsPerFrame(std::max(1, packetsPerFrame)) {}

    // False with the message when the file is rejected.
    bool Parse(const std::vector<uint8_t>& bytes, double markInSeconds, bool ignoreJustification,
               std::string& message) {
        // Bytes 3 to 10 of the GSI block hold the frame rate code. A value other than STL30.01, in
        // either letter case, is read as 25 fps.
        const std::string dfc(reinterpret_cast<const char*>(&bytes[3]), 8);
        std::string upper = dfc;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        const bool thirty = upper == "STL30.01";
        m_parsed.fileFps = thirty ? 30.0 : 25.0;
        // Ten seconds of frames at either rate, the distance between two sendings of a
        // long-standing page.
        m_repeat = thirty ? 300 : 250;
        m_parsed.markInFrames = static_cast<int64_t>(m_parsed.fileFps * markInSeconds);
        const std::string language(reinterpret_cast<const char*>(&bytes[14]), 2);
        int nationalOption = 0;
        int group = 0;
        // The language selects both the C12 to C14 bits of the header and the character set group
        // in packet 28. The two must agree, so they are set together; another code rejects the
        // file before a block is read.
        if (language == "09") {
            nationalOption = 0;
        } else if (language == "56") {
            nationalOption = 4;
            group = 0x20;
        } else {
            message = "STL file use not Russian or English language code.";
            return false;
        }
        BuildTemplates(nationalOption, group);

        // Whole TTI blocks after the GSI block; a cut block at the end is ignored. A file of 1300
        // bytes gives 10 - 8 = 2 blocks. The subtraction relies on LoadStl having refused files
        // under 1024 bytes, otherwise it would wrap round.
        const size_t blocks = bytes.size() / kTtiSize - kGsiSize / kTtiSize;
        for (size_t b = 0; b < blocks; ++b) {
            Block(&bytes[kGsiSize + b * kTtiSize], ignoreJustification);
        }
        // A subtitle is normally cleared when the next one starts, so the last one needs its
        // clearing header here. StartEvent closes that subtitle and adds its repeats; the second
        // call then fills in the packet count of the clearing event, which gets no repeats because
        // it shows no text.
        if (m_hasPreviousOut) {
            StartEvent(static_cast<int64_t>(m_previousOut), m_headerErase);
            CloseEvent(INT64_MAX);
            m_parsed.frameCount = m_previousOut + 1;
        }
        return true;
    }

private:
    // Prepares the packets that are the same for each subtitle: a header that keeps the page, one
    // that erases it, and packet 28 with the character set and colours. The owner's page number is
    // read here, once per parse.
    void BuildTemplates(int nationalOption, int group) {
        // Option 4 sets C12 only: the option's bits go in the reverse order of C12 to C14.
        const int c12to14 = ((nationalOption & 4) >> 2) | (nationalOption & 2) | ((nationalOption & 1) << 2);
        sHeaderFields f;
        f.magazine = m_owner.m_magazine;
        f.tens = m_owner.m_tens;
        f.units = m_owner.m_units;
        f.subtitle = true;
        f.c7to10 = 7;
        // Bit 0 is C11 and stays 0. Option 4 gives c12to14 = 1 and so the value 2, which is C12
        // alone.
        f.c11to14 = static_cast<uint8_t>(c12to14 << 1);
        m_headerKeep = BuildHeader(f);
        f.erase = true;
        m_headerErase = BuildHeader(f);

        m_x28 = sTeletextPacketData{};
        m_x28.bytes[0] = kTeletextFraming;
        // The low bit of the row shares this nibble with the magazine, as its bit 3. Row 28 is
        // even, so the magazine stands alone here and the next byte carries 28 / 2 = 14.
        m_x28.bytes[1] = Hamming84Encode(static_cast<uint8_t>(m_owner.m_magazine & 7));
        m_x28.bytes[2] = Hamming84Encode(14);  // row 28
        m_x28.bytes[3] = Hamming84Encode(0);   // designation code 0
        TripletWriter bits;
        bits.Put(0, 4);  // page function
        bits.Put(0, 3);  // page coding
        // Russian gives 0x20 + 4 = 0x24 and English 0.
        bits.Put(static_cast<uint32_t>(group + nationalOption), 7);
        bits.Put(0, 7);              // second G0 set
        bits.Put(0, 1 + 1 + 1 + 4);  // no side panels
        for (uint16_t colour : kColourMap) {
            bits.Put((colour >> 8) & 0xF, 4);
            bits.Put((colour >> 4) & 0xF, 4);
            bits.Put(colour & 0xF, 4);
        }
        // Fills the packet exactly: 28 bits before the colours, 16 * 12 = 192 for them and 14 here
        // make 234, the 13 triplets of 18 bits.
        bits.Put(0, 5 + 5 + 1 + 3);
        for (int k = 0; k < 13; ++k) {
            const uint32_t value = bits.Triplet(k);
            // Hamming2418Encode works in place on three bytes, so the 18 data bits are laid out
            // low byte first. The 13 results fill bytes 4 to 42.
            uint8_t triplet[3] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16)};
            Hamming2418Encode(triplet);
            std::memcpy(&m_x28.bytes[4 + 3 * k], triplet, 3);
        }
    }

    // Hours, minutes, seconds and frames, one byte each. 00:00:10:05 at 25 fps is 10 * 25 + 5 =
    // 255.
    static int64_t TimeCode(const uint8_t* t, double fps) {
        return static_cast<int64_t>((t[0] * 3600 + t[1] * 60 + t[2]) * fps) + t[3];
    }

    // Handles one TTI block. Blocks with the same subtitle number continue one text, so the row,
    // its collected cells and the skip decision live in members between calls. A new number starts
    // a new event through StartSubtitle.
    void Block(const uint8_t* block, bool ignoreJustification) {
        const uint16_t sn = static_cast<uint16_t>(block[1] | block[2] << 8);
        const uint8_t ebn = block[3];
        const uint8_t cs = block[4];
        const uint8_t vp = block[13];
        // User data and comment blocks leave before the state is touched, so one that lies between
        // two text blocks does not break the subtitle apart.
        if (ebn == 0xFE || block[15] != 0) {
            return;
        }
        if (!m_hasSn || sn != m_sn) {
            m_hasSn = true;
            m_sn = sn;
            // The decision holds for the later blocks of this number as well; they would otherwise
            // add their rows to the event of an earlier subtitle.
            m_skipping = !StartSubtitle(block, cs);
            if (!m_skipping) {
                ResetRow(vp);
            }
        } else if (m_resetNext) {
            ResetRow(vp);
        }
        m_resetNext = false;
        if (m_skipping) {
            m_resetNext = true;
            return;
        }
        m_justification = ignoreJustification ? 0 : block[14];
        // The text field is bytes 16 to 127. Text that would go below row 23 is dropped.
        for (int i = 0; i < 112 && m_row <= kLastRow; ++i) {
            const uint8_t c = block[16 + i];
            // Unused space: the rest of the field carries no text. The unfinished row stays in
            // m_rowText, as the next block may continue it.
            if (c == 0x8F) {
                break;
            }
            // A line break sends the row even when it is empty, so two in a row leave a blank row
            // between texts.
            if (c == 0x8A) {
                EndRow();
                continue;
            }
            uint8_t code = 0;
            // Upper codes are Cyrillic letters of ISO 8859-5. A character without a teletext code
            // is dropped and takes no cell, and so are 0x80 to 0xA0 apart from the two codes
            // handled above.
            if (c >= 0xA1) {
                if (Iso88595ToTeletext(c, code)) {
                    Append(code);
                }
            } else if (c < 0x80) {
                if (c == 0x0D || c == 0x0F) {
                    m_doubleHeight = true;
                }
                Append(c);
            }
        }
        // Only the last block of a text ends the row without a line break; before it, the row may
        // go on in the next block.
        if (ebn == 0xFF) {
            if (!m_rowText.empty() && m_row <= kLastRow) {
                EndRow();
            }
            if (m_doubleHeight && m_row <= kLastRow) {
                AddRow(std::string(kRowCells, ' '));
                ++m_row;
            }
            m_resetNext = true;
        }
    }

    // False when the subtitle is skipped.
    bool StartSubtitle(const uint8_t* block, uint8_t cs) {
        const int64_t in = TimeCode(block + 5, m_parsed.fileFps);
        const int64_t out = TimeCode(block + 9, m_parsed.fileFps);
        // Equal in and out times mean nothing to show. Subtitles before the mark-in are left out
        // here, while Finish later subtracts the mark-in from those that remain.
        if (std::memcmp(block + 5, block + 9, 4) == 0 || in < m_parsed.markInFrames) {
            return false;
        }
        const sTeletextPacketData* header = nullptr;
        // A later part of a cumulative set adds rows to the page on screen, so it uses the header
        // without erase. It is skipped when the page would already be cleared or when it goes back
        // in time. m_previousOut is left alone, so the clearing time stays that of the subtitle
        // that opened the set.
        if (cs == 2 || cs == 3) {
            if ((m_hasPreviousOut && m_previousOut < in) || in < m_previousIn) {
                return false;
            }
            header = &m_headerKeep;
        } else {
            if (m_hasPreviousOut) {
                // Clears the page at the previous out time. If the new subtitle follows closely,
                // StartEvent removes this event again. It also replaces an equal clearing event
                // left by a skipped subtitle, so these do not pile up.
                StartEvent(m_previousOut, m_headerErase);
                if (in < m_previousOut) {
                    return false;
                }
            }
            m_previousOut = out;
            m_hasPreviousOut = true;
            if (out < in) {
                return false;
            }
            header = &m_headerErase;
        }
        m_previousIn = in;
        StartEvent(in, *header);
        m_parsed.packets.push_back(m_x28);
        return true;
    }

    void ResetRow(uint8_t vp) {
        m_row = vp;
        m_rowText.clear();
        m_doubleHeight = false;
    }

    // Cells beyond the 40th are dropped. Justify depends on this limit when it subtracts the text
    // length from 40.
    void Append(uint8_t code) {
        if (m_rowText.size() < kRowCells) {
            m_rowText += static_cast<char>(code);
        }
    }

    // Sends the collected cells and marks the open event as showing text, which protects it from
    // removal in StartEvent and allows its repeats. StartSubtitle must have opened an event
    // before.
    void EndRow() {
        AddRow(Justify(m_rowText));
        m_parsed.events.back().shown = true;
        m_rowText.clear();
        m_doubleHeight = false;
        ++m_row;
    }

    // Pads the row to 40 cells and moves it right for code 3 (right) or 2 (centre); other codes
    // leave it where it is. The cut to 40 cells takes off what the shift pushes out at the end.
    std::string Justify(const std::string& text) const {
        std::string row = text;
        row.resize(kRowCells, ' ');
        size_t shift = 0;
        if (m_justification == 3) {
            shift = kRowCells - text.size();
        } else if (m_justification == 2) {
            // Centring measures the boxed text, between the start box code 0x0B and the end box
            // code 0x0A; a row without both is not moved. For doubled codes the inner ones count.
            // With start boxes in cells 0 and 1, five letters and end boxes in 7 and 8, start is
            // 1, end is 7 and the shift is (32 - 1) / 2 = 15.
            size_t start = row.find('\x0B');
            if (start != std::string::npos && start + 1 < row.size() && row[start + 1] == '\x0B') {
                ++start;
            }
            size_t end = row.rfind('\x0A');
            if (end != std::string::npos && end > 0 && row[end - 1] == '\x0A') {
                --end;
            }
            if (start != std::string::npos && end != std::string::npos && end >= start &&
                start < static_cast<size_t>(kRowCells - 1) - end) {
                shift = ((kRowCells - 1 - end) - start) / 2;
            }
        }
        if (shift == 0) {
            return row;
        }
        return (std::string(shift, ' ') + row).substr(0, kRowCells);
    }

    void AddRow(const std::string& cells) {
        m_parsed.packets.push_back(BuildDisplayRow(
            (m_owner.m_magazine == 0 ? 8 : m_owner.m_magazine) * 100 + m_owner.m_tens * 10 + m_owner.m_units,
            m_row, cells));
    }

    // Closes the running event first, since its packet count and final frame are needed for the
    // test below. Then it opens the new one with its header as first packet; CloseEvent relies on
    // that position when it edits the header of a repeat.
    void StartEvent(int64_t frame, const sTeletextPacketData& header) {
        CloseEvent(frame);
        if (!m_parsed.events.empty()) {
            const sEvent& last = m_parsed.events.back();
            // An event without text is pointless if the next follows within 5 frames of its end. A
            // clearing header for frame 100 goes out at 99 and ends at 100: an event at 104
            // removes it, one at 105 leaves it. An event without text has no repeats, so its
            // packets are the tail of the list and resize cuts off nothing else.
            if (!last.shown &&
                frame < static_cast<int64_t>(last.frame) + CeilDiv(last.packetCount, m_packetsPerFrame) + 5) {
                m_parsed.packets.resize(last.firstPacket);
                m_parsed.events.pop_back();
            }
        }
        m_parsed.events.push_back(
            {static_cast<uint32_t>(std::max<int64_t>(0, frame)), m_parsed.packets.size(), 0, false});
        m_parsed.packets.push_back(header);
        m_open = true;
    }

    // Counts the packets of the open event, moves its start forward in time and adds repeats up to
    // nextFrame. Does nothing when no event is open, so a second call cannot shift the frame
    // twice.
    void CloseEvent(int64_t nextFrame) {
        if (!m_open || m_parsed.events.empty()) {
            return;
        }
        m_open = false;
        sEvent& event = m_parsed.events.back();
        event.packetCount = static_cast<uint32_t>(m_parsed.packets.size() - event.firstPacket);
        // Until now the frame was the time the page should appear. Sending starts earlier by the
        // frames it takes: 4 packets at 2 per frame for frame 500 start at 498. Near the beginning
        // it stops at 0.
        event.frame = static_cast<uint32_t>(std::max<int64_t>(
            0, static_cast<int64_t>(event.frame) - CeilDiv(event.packetCount, m_packetsPerFrame)));
        if (!event.shown || static_cast<int64_t>(event.frame) + m_repeat + 5 >= nextFrame) {
            return;
        }
        // A page on screen for long is sent again, so that a decoder tuned in late shows it too.
        const sEvent shown = event;
        // One changed copy of the packets serves the repeats together: their events share this
        // position. The original must stay as it is, because its header carries the erase and
        // update bits of the first sending.
        const uint64_t copy = m_parsed.packets.size();
        for (uint32_t i = 0; i < shown.packetCount; ++i) {
            m_parsed.packets.push_back(m_parsed.packets[shown.firstPacket + i]);
        }
        sTeletextPacketData& header = m_parsed.packets[copy];
        header.bytes[6] = Hamming84Encode(Hamming84Decode(header.bytes[6]) & 7);   // C4 erase
        header.bytes[9] = Hamming84Encode(Hamming84Decode(header.bytes[9]) & ~2);  // C8 update
        // An hour of repeats at most: a time code far away must not fill the memory.
        int repeats = 0;
        // Repeats stop more than 5 frames before the next event. A page sent at 498 with the next
        // event at 1100 is repeated at 748 and 998.
        for (int64_t frame = shown.frame + m_repeat; frame + 5 < nextFrame && repeats < kMaxRepeats;
             frame += m_repeat, ++repeats) {
            m_parsed.events.push_back({static_cast<uint32_t>(frame), copy, shown.packetCount, true});
        }
    }

    const STLtoTeletextConverter& m_owner;
    sParsed& m_parsed;
    const int32_t m_packetsPerFrame;
    int64_t m_repeat = 250;
    sTeletextPacketData m_headerKeep;
    sTeletextPacketData m_headerErase;
    sTeletextPacketData m_x28;
    bool m_hasSn = false;
    uint16_t m_sn = 0;
    // Set for as long as the current subtitle number is skipped.
    bool m_skipping = false;
    bool m_resetNext = false;
    bool m_open = false;
    bool m_hasPreviousOut = false;
    // Out time of the last subtitle that opened a page, valid only with m_hasPreviousOut. The
    // clearing header for it is sent when the next such subtitle or the end of the file is
    // reached.
    int64_t m_previousOut = 0;
    int64_t m_previousIn = 0;
    int m_row = 0;
    int m_justification = 0;
    bool m_doubleHeight = false;
    std::string m_rowText;
};

// The value is stored as given; the places that divide by it raise it to at least 1.
STLtoTeletextConverter::STLtoTeletextConverter(int32_t packetsPerFrame)
    : m_packetsPerFrame(packetsPerFrame) {}

// Splits a page number of three digits; magazine 8 is coded as 0 in teletext, so 888 becomes 0, 8,
// 8 and 150 becomes 1, 5, 0. Packets loaded before keep their old page.
void STLtoTeletextConverter::SetPageNumber(int pageNumber) {
    const int magazine = pageNumber / 100;
    m_magazine = static_cast<uint8_t>(magazine == 8 ? 0 : magazine);
    m_tens = static_cast<uint8_t>((pageNumber % 100) / 10);
    m_units = static_cast<uint8_t>(pageNumber % 10);
}

void STLtoTeletextConverter::TakeOver(STLtoTeletextConverter& other) {
    // Locking the same mutex twice below would be undefined, so a converter is not taken over by
    // itself. For two different ones scoped_lock avoids a deadlock when both take over from each
    // other at once.
    if (&other == this) {
        return;
    }
    std::scoped_lock lock(m_mutex, other.m_mutex);
    m_packets = std::move(other.m_packets);
    m_events = std::move(other.m_events);
    m_index = std::move(other.m_index);
    m_step = other.m_step;
    m_frameRate = other.m_frameRate;
    m_frameCount = other.m_frameCount.exchange(0);
    // A moved-from vector may hold anything, so it is emptied explicitly. The page number and the
    // packets per frame stay with their own converter.
    other.m_packets.clear();
    other.m_events.clear();
    other.m_index.clear();
}

void STLtoTeletextConverter::Clear() {
    std::lock_guard lock(m_mutex);
    m_frameCount = 0;
    m_packets.clear();
    m_events.clear();
    m_index.clear();
}

int32_t STLtoTeletextConverter::Load(const std::string& path, int kind, double outputFps,
                                     double markInSeconds, bool detectStartTimecode, bool ignoreJustification,
                                     std::string& message) {
    // The negated comparison also refuses a NaN rate. This test stands before Clear, so wrong
    // parameters leave the loaded subtitle in place.
    if (!(outputFps > 0) || markInSeconds < 0) {
        message = "Wrong MarkIn or FPS parameter.";
        return eSubLoad_WrongParameter;
    }
    Clear();
    if (kind != eSubtitle_Stl) {
        // Start detection works only without a mark-in, since both set the zero point of the file.
        return LoadSrt(path, outputFps, markInSeconds, detectStartTimecode && markInSeconds <= 0, message);
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        message = "Can't open STL file";
        return eSubLoad_CannotOpen;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        message = "Can't read data from STL file";
        return eSubLoad_CannotRead;
    }
    return LoadStl(bytes, outputFps, markInSeconds, detectStartTimecode, ignoreJustification, message);
}

int32_t STLtoTeletextConverter::LoadStl(const std::vector<uint8_t>& bytes, double outputFps,
                                        double markInSeconds, bool detectStartTimecode,
                                        bool ignoreJustification, std::string& message) {
    if (!(outputFps > 0) || markInSeconds < 0) {
        message = "Wrong MarkIn or FPS parameter.";
        return eSubLoad_WrongParameter;
    }
    Clear();
    if (bytes.empty()) {
        message = "STL file is empty";
        return eSubLoad_NoSubtitles;
    }
    // Without its whole GSI block a file has no frame rate or language to read.
    if (bytes.size() < kGsiSize) {
        message =
            "STL file is cut: " + std::to_string(bytes.size()) + " bytes, less than its 1024-byte GSI block";
        return eSubLoad_Rejected;
    }
    sParsed parsed;
    StlParser parser(*this, parsed, m_packetsPerFrame);
    if (!parser.Parse(bytes, markInSeconds, ignoreJustification, message)) {
        return eSubLoad_Rejected;
    }
    if (parsed.events.empty()) {
        message = "STL file have not valid teletext pages";
        return eSubLoad_NoSubtitles;
    }
    return Finish(parsed, outputFps, detectStartTimecode && markInSeconds <= 0, message);
}

int32_t STLtoTeletextConverter::LoadSrt(const std::string& path, double outputFps, double markInSeconds,
                                        bool detect, std::string& message) {
    using teletextgen::ISubTitleGenerator;
    using teletextgen::ISubTitleGenerator2;
    using teletextgen::ISubTitleGenerator3;
    com::ComPtr<ISubTitleGenerator> generator;
    {
        void* object = nullptr;
        if (com::Failed(com::CoCreateInstance(teletextgen::CLSID_TeletextSubTitleGenerator, nullptr,
                                              com::CLSCTX_ALL, ISubTitleGenerator::iid, &object))) {
            message = "Can't create TeletextSubTitleGenerator";
            return eSubLoad_NoGenerator;
        }
        generator = com::ComPtr<ISubTitleGenerator>::Adopt(static_cast<ISubTitleGenerator*>(object));
    }
    if (com::Failed(generator->Init())) {
        message = "Can't init TeletextSubTitleGenerator";
        return eSubLoad_NoGenerator;
    }
    com::ComPtr<ISubTitleGenerator2> frames;
    com::ComPtr<ISubTitleGenerator3> seek;
    void* object = nullptr;
    if (com::Failed(generator->QueryInterface(ISubTitleGenerator2::iid, &object))) {
        message = "No interface ISubTitleGenerator2 for TeletextSubTitleGenerator";
        return eSubLoad_NoGenerator;
    }
    frames = com::ComPtr<ISubTitleGenerator2>::Adopt(static_cast<ISubTitleGenerator2*>(object));
    if (com::Succeeded(generator->QueryInterface(ISubTitleGenerator3::iid, &object))) {
        seek = com::ComPtr<ISubTitleGenerator3>::Adopt(static_cast<ISubTitleGenerator3*>(object));
    }

    constexpr double kFileFps = 25.0;
    constexpr double kDurationSeconds = 10800.0;
    // 10800 seconds at 25 fps. The interface with a limit gets its address, and the loop below
    // uses the value it finds afterwards.
    int32_t frameLimit = 270000;
    com::Bstr file{std::string_view(path)};
    const com::HRESULT opened =
        seek ? seek->OpenWithLimit(file.Get(), markInSeconds, kDurationSeconds, kFileFps, 0, &frameLimit)
             : frames->Open(file.Get(), markInSeconds, kDurationSeconds, kFileFps, 0);
    com::Bstr report;
    // Fetched before the result is tested, so that the message of a failed open can include it.
    frames->GetOpenReport(report.ReleaseAndGetAddressOf());
    if (com::Failed(opened)) {
        char code[64];
        std::snprintf(code, sizeof(code), "TeletextSubTitleGenerator->Open() ERROR=0x%X",
                      static_cast<unsigned>(opened));
        message = code;
        if (report.Length() > 0) {
            message += " (" + report.Utf8() + ")";
        }
        return eSubLoad_Rejected;
    }
    if (report.Length() > 0) {
        DebugPrint("STLtoTeletextConverter: SRT file '%s' %s\n", path.c_str(), report.Utf8().c_str());
    }

    // markInFrames stays 0 here, because the mark-in already went to the generator; setting it
    // would make Finish subtract it twice.
    sParsed parsed;
    parsed.fileFps = kFileFps;
    std::vector<uint8_t> buffer(32768);
    constexpr size_t kUnit = 46;
    for (int32_t frame = 0; frame < frameLimit; ++frame) {
        if (seek) {
            int32_t next = -1;
            // Jumps over frames without data. A result before the current frame ends the loop, as
            // going back could repeat it forever. Without this interface each frame is asked for
            // its size instead.
            if (seek->GetNextDataFrame(frame, &next) != com::S_OK || next < frame) {
                break;
            }
            frame = next;
            if (frame >= frameLimit) {
                break;
            }
        }
        int32_t size = 0;
        if (com::Failed(frames->GetFrameDataSize(frame, &size))) {
            break;
        }
        if (size <= 0) {
            continue;
        }
        if (static_cast<size_t>(size) > buffer.size()) {
            buffer.resize(static_cast<size_t>(size));
        }
        int32_t written = 0;
        if (com::Failed(
                frames->GetFrameData(frame, buffer.data(), static_cast<int32_t>(buffer.size()), &written))) {
            break;
        }
        const size_t length = std::min<size_t>(static_cast<size_t>(std::max(written, 0)), buffer.size());
        // One data identifier byte, then whole units; trailing stuffing units are no packets.
        size_t units = length > 0 ? (length - 1) / kUnit : 0;
        while (units > 0 &&
               std::all_of(&buffer[1 + (units - 1) * kUnit], &buffer[1 + (units - 1) * kUnit + 5],
                           [](uint8_t b) { return b == 0xFF; })) {
            --units;
        }
        if (units == 0) {
            continue;
        }
        parsed.frameCount = std::max<int64_t>(parsed.frameCount, frame + 1);
        AddGeneratedEvent(parsed, frame, &buffer[1], units);
    }
    if (parsed.events.empty()) {
        message = "SRT file has no subtitles";
        if (report.Length() > 0) {
            message += " (" + report.Utf8() + ")";
        }
        return eSubLoad_NoSubtitles;
    }
    return Finish(parsed, outputFps, detect, message);
}

// Appends the packets of one generator frame as an event, with the page number replaced by the
// converter's own. Calls must come in rising frame order, since timing is checked against the last
// event.
void STLtoTeletextConverter::AddGeneratedEvent(sParsed& parsed, int64_t frame, const uint8_t* units,
                                               size_t count) const {
    constexpr size_t kUnit = 46;
    const int64_t perFrame = std::max(1, m_packetsPerFrame);
    const bool shown = count > 2;
    // A page with text must be out by its frame; it is sent that many frames before.
    if (shown) {
        frame = std::max<int64_t>(0, frame - CeilDiv(static_cast<int64_t>(count), perFrame));
    }
    // A page that would start while the previous one is still going out waits for it; a
    // clearing header that the new page (which erases anyway) would follow at once is dropped.
    while (!parsed.events.empty()) {
        const sEvent& previous = parsed.events.back();
        const int64_t previousEnd = previous.frame + CeilDiv(previous.packetCount, perFrame);
        if (!previous.shown && frame < previousEnd + 5) {
            parsed.packets.resize(previous.firstPacket);
            parsed.events.pop_back();
            continue;
        }
        frame = std::max(frame, previousEnd);
        break;
    }
    parsed.events.push_back({static_cast<uint32_t>(std::min<int64_t>(frame, UINT32_MAX)),
                             parsed.packets.size(), static_cast<uint32_t>(count), shown});
    parsed.frameCount = std::max<int64_t>(parsed.frameCount, frame + 1);
    const int pageMagazine = m_magazine == 0 ? 8 : m_magazine;
    for (size_t i = 0; i < count; ++i) {
        sTeletextPacketData packet;
        // The packet lies behind three leading bytes of the unit.
        std::copy_n(units + i * kUnit + 3, packet.bytes.size(), packet.bytes.begin());
        const sPacketAddress address = DecodeAddress(&packet.bytes[1]);
        if (address.magazine == 0) {
            // The generator writes magazine 8; the page may be in another one.
            packet.bytes[1] =
                Hamming84Encode(static_cast<uint8_t>((pageMagazine & 7) | (address.row & 1) << 3));
            if (address.row == 0) {
                packet.bytes[3] = Hamming84Encode(m_units);
                packet.bytes[4] = Hamming84Encode(m_tens);
            }
        }
        parsed.packets.push_back(packet);
    }
}

// Moves the events to the mark-in, then to the output rate, then sorts and indexes them. The order
// matters: the mark-in counts in file frames, and the index needs final, rising frames.
int32_t STLtoTeletextConverter::Finish(sParsed& parsed, double outputFps, bool detect, std::string& message) {
    const int64_t perFrame = std::max(1, m_packetsPerFrame);
    if (detect && !parsed.events.empty()) {
        // Many files start at a full hour such as 10:00:00:00. The start is taken as the last half
        // hour before the first event: 900000 frames at 25 fps divided by 45000 is 20. The 25
        // frames added keep this result when the first event was moved a little earlier to send
        // its packets in time.
        const auto halfHour = static_cast<int64_t>(parsed.fileFps * 1800);
        const int64_t c = (parsed.events.front().frame + 25) / halfHour;
        parsed.markInFrames += c * halfHour;
        if (c > 0) {
            DebugPrint("STL parser detect start timecode %d * 30 minutes.\n", static_cast<int>(c));
        }
    }
    if (parsed.markInFrames != 0) {
        for (sEvent& event : parsed.events) {
            event.frame = static_cast<uint32_t>(std::max<int64_t>(0, event.frame - parsed.markInFrames));
        }
        parsed.frameCount = std::max<int64_t>(0, parsed.frameCount - parsed.markInFrames);
    }
    const double ratio = outputFps / parsed.fileFps;
    // Sending takes the same number of frames at the new rate, while the gaps shrink at a lower
    // one. From 25 to 24 fps, events at 100 and 104 become 96 and 99; if the first has 4 packets
    // at one per frame it ends at 100, so the second moves to 100.
    if (ratio < 0.99999 || ratio > 1.00001) {
        int64_t previousEnd = 0;
        for (size_t i = 0; i < parsed.events.size(); ++i) {
            sEvent& event = parsed.events[i];
            int64_t frame = static_cast<int64_t>(event.frame * ratio);
            if (i > 0) {
                frame = std::max(frame, previousEnd);
            }
            event.frame = static_cast<uint32_t>(frame);
            previousEnd = frame + CeilDiv(event.packetCount, perFrame);
        }
        parsed.frameCount = previousEnd;
    }
    // A page with a long lead can start before the last repeat of the previous page, which was
    // added earlier. Events on the same frame keep their order.
    std::stable_sort(parsed.events.begin(), parsed.events.end(),
                     [](const sEvent& a, const sEvent& b) { return a.frame < b.frame; });
    const auto step = std::max<int64_t>(1, static_cast<int64_t>(outputFps * kIndexSeconds));
    std::vector<size_t> index;
    size_t next = 0;
    // Entry k is the first event at or after frame k * step; at 25 fps the step is 750. Long gaps
    // give neighbouring entries the same event, and the index ends with the last entry that has
    // one.
    for (int64_t k = 0; next < parsed.events.size(); ++k) {
        while (next < parsed.events.size() && parsed.events[next].frame < k * step) {
            ++next;
        }
        if (next < parsed.events.size()) {
            index.push_back(next);
        }
    }
    {
        // Only the swap needs the lock, so readers do not wait for the parsing.
        std::lock_guard lock(m_mutex);
        m_packets.swap(parsed.packets);
        m_events.swap(parsed.events);
        m_index.swap(index);
        m_step = step;
        m_frameRate = outputFps;
        m_frameCount = static_cast<int32_t>(std::min<int64_t>(parsed.frameCount, INT32_MAX));
    }
    message = "STL-file with frames = " + std::to_string(m_frameCount.load());
    return eSubLoad_Loaded;
}

double STLtoTeletextConverter::GetFrameRate() {
    std::lock_guard lock(m_mutex);
    return m_frameRate;
}

int32_t STLtoTeletextConverter::GetFrameCount() {
    return m_frameCount;
}

// Starts at the index entry of the frame and walks forward, so it passes the events of at most one
// step before the frame. A frame beyond the index has no event at or after it. Of several events
// on one frame the first is found. The caller holds the mutex.
int64_t STLtoTeletextConverter::EventAtLocked(int32_t frame, bool atOrAfter) const {
    if (frame < 0 || frame >= m_frameCount) {
        return -1;
    }
    const auto entry = static_cast<size_t>(frame / m_step);
    if (entry >= m_index.size()) {
        return -1;
    }
    for (size_t e = m_index[entry]; e < m_events.size(); ++e) {
        const auto eventFrame = static_cast<int64_t>(m_events[e].frame);
        if (eventFrame == frame || (atOrAfter && eventFrame > frame)) {
            return static_cast<int64_t>(e);
        }
        if (eventFrame > frame) {
            break;
        }
    }
    return -1;
}

int32_t STLtoTeletextConverter::FindNextFrame(int32_t frame) {
    std::lock_guard lock(m_mutex);
    const int64_t e = EventAtLocked(frame, true);
    return e < 0 ? -1 : static_cast<int32_t>(m_events[e].frame);
}

int32_t STLtoTeletextConverter::GetPacketCount(int32_t frame) {
    std::lock_guard lock(m_mutex);
    const int64_t e = EventAtLocked(frame, false);
    return e < 0 ? 0 : static_cast<int32_t>(m_events[e].packetCount);
}

// The pointers are filled from the front, and there may be more of them than packets. The size is
// checked under this lock, since a load may have changed the count after GetPacketCount. On -1
// neither the packets nor shown are written.
int32_t STLtoTeletextConverter::GetPackets(int32_t frame, const std::vector<sTeletextPacketData*>& packets,
                                           bool& shown) {
    std::lock_guard lock(m_mutex);
    const int64_t e = EventAtLocked(frame, false);
    if (e < 0 || packets.size() < m_events[e].packetCount) {
        return -1;
    }
    const sEvent& event = m_events[e];
    for (uint32_t i = 0; i < event.packetCount; ++i) {
        *packets[i] = m_packets[event.firstPacket + i];
    }
    shown = event.shown;
    return static_cast<int32_t>(event.packetCount);
}
