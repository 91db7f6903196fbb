#pragma once
// The channel's teletext settings as the teletext generator reads them.

#include <cstdint>
#include <string>

struct sTeletextConfig {
    double frameRate = 25.0;  // replaced by the channel from its output
    uint8_t linesPerFrame = 2;
    std::string subtitle_folder;
    uint16_t subtitle_page_number = 888;
    std::string teletext_folder;
    uint16_t teletext_default_page = 100;
    uint8_t teletext_network_id = 1;
    int8_t teletext_utc_offset = 6;  // half-hours
    std::string teletext_caption;
    std::string teletext_header_format = "%pp   %YYYY-%MM-%DD %cY%hh:%mm";
    int32_t teletext_header_alignment = 1;
};
