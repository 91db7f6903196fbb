#pragma once
// The recording profiles: what the recorder asks of the movie writer for each, by name.
// The channel configuration picks one by name, the recorder by its index.

#include <array>
#include <cstdint>
#include <string_view>

struct sRecorderProfile {
    std::string_view name;
    std::string_view codec;         // codec name of the video stream
    std::string_view options;       // option text of the file
    std::string_view codecOptions;  // codec option text of the video stream
};

inline constexpr std::array<sRecorderProfile, 4> kRecorderProfiles = {{
    {"AVC_INTRA_100", "libx264", "profile=AVC_INTRA_CLASS_100", "preset=INTRA_CLASS_100"},
    {"AVC_INTRA_50", "libx264", "profile=AVC_INTRA_CLASS_50", "preset=INTRA_CLASS_50"},
    {"XDCAM_HD_422_1920", "mpeg2video", "profile=XDCAM_HD_422_1920", "preset=XDCAM_HD_422_1920"},
    {"XDCAM_HD_422_1280", "mpeg2video", "profile=XDCAM_HD_422_1280", "preset=XDCAM_HD_422_1280"},
}};

// The index of the profile named exactly so (case counts); 0 for any other name.
int GetRecProfileIndex(std::string_view name);

// The row of an index; an index beyond the table takes its last row.
const sRecorderProfile& RecorderProfileAt(uint16_t index);
