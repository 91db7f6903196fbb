#pragma once
// libzvbi's teletext decoder as a test reads our packets back: what a receiver would show.

#include <libzvbi.h>

#include <string>
#include <vector>

#include "teletext/TeletextPacket.h"

// libzvbi's page cache fed with our packets, one frame of lines at a time.
class ZvbiReader {
public:
    // region: libzvbi's default character set region (32: Cyrillic).
    explicit ZvbiReader(int region = 0) : m_decoder(vbi_decoder_new()) {
        vbi_teletext_set_default_region(m_decoder, region);
        // The decoder keeps pages in its cache only while someone listens for them.
        vbi_event_handler_register(
            m_decoder, VBI_EVENT_TTX_PAGE, [](vbi_event*, void*) {}, nullptr);
    }
    ~ZvbiReader() { vbi_decoder_delete(m_decoder); }

    void SendFrame(const std::vector<sTeletextPacketData>& packets) {
        std::vector<vbi_sliced> lines(packets.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            lines[i].id = VBI_SLICED_TELETEXT_B;
            lines[i].line = static_cast<uint32_t>(7 + i);
            // A sliced line holds the bytes in the order they are read off the line, least
            // significant bit first: our stored order reversed, without the framing code.
            for (size_t b = 1; b < 43; ++b) {
                lines[i].data[b - 1] = ReverseBits(packets[i].bytes[b]);
            }
        }
        m_time += 0.04;
        vbi_decode(m_decoder, lines.data(), static_cast<int>(lines.size()), m_time);
    }

    // The text of a row of a page, one character per cell.
    std::u32string Row(int page, int row) {
        vbi_page shown{};
        if (!vbi_fetch_vt_page(m_decoder, &shown, vbi_dec2bcd(page), VBI_ANY_SUBNO, VBI_WST_LEVEL_1p5, 25,
                               FALSE)) {
            return U"<no page>";
        }
        std::u32string text;
        for (int column = 0; column < shown.columns; ++column) {
            text += static_cast<char32_t>(shown.text[row * shown.columns + column].unicode);
        }
        vbi_unref_page(&shown);
        return text;
    }

private:
    vbi_decoder* m_decoder;
    double m_time = 0;
};
