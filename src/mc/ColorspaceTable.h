#pragma once
// The FourCC picture formats the decoders lay their pictures out in: one row per
// format, and the plane layout of a picture of a given size.

#include <cstdint>
#include <span>

namespace Reelkit {

struct ColorspaceRow {
    uint32_t fourcc;
    int32_t colorModel;       // 1 YUV, 2 RGB, 3 XYZ
    int32_t bitsPerComponent;
    int32_t chromaClass;      // 0 luma, 1 4:2:0, 2 4:2:2, 3 4:4:4, 4 2:1:1, 5/7 4:1:0, 6 4:1:1
    int32_t alpha;
    int32_t bitsPerPixel;
    int32_t widthAlignment;
    char name[12];
    char secondName[12];
};
static_assert(sizeof(ColorspaceRow) == 52);

// The 141 rows, searched from the first; the first row with a FourCC wins.
std::span<const ColorspaceRow> ColorspaceTable();

struct ColorspaceInfo {
    int32_t width;
    int32_t height;
    uint32_t fourcc;
    int32_t planes;
    int32_t strides[4];
    int32_t offsets[4];
    int32_t total;
    int32_t lines[4];
    int32_t samples[4];
};
static_assert(sizeof(ColorspaceInfo) == 21 * 4);

// 0 when the size is valid for the FourCC, 1 when not.
int32_t CheckFrameDimensions(uint32_t width, uint32_t height, uint32_t fourcc);
// 0 with the layout in `out`; 1 with `out` zeroed for an unknown FourCC, an invalid
// size or a picture whose size does not fit 31 bits. Requested strides of 0 take the
// defaults.
int32_t GetColorspaceInfo(ColorspaceInfo* out, uint32_t width, uint32_t height, uint32_t fourcc,
                          const int32_t* requestedStrides = nullptr);

}  // namespace Reelkit
