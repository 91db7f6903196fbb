#pragma once
// The library's pixel-format codes tied to FFmpeg's pixel formats and to FourCCs.
// Codes 0-31 are plain layouts, 0x20 marks the BT.709 variant and 0x60 the full-range one.

#include <cstdint>

struct AVFrame;

namespace Reelkit {

// Four characters stored little-endian, the first in the low byte.
constexpr uint32_t MakeFourcc(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

inline constexpr int32_t kPixelFormatUyvy = 0;
inline constexpr int32_t kPixelFormatBt709Flag = 0x20;
inline constexpr int32_t kPixelFormatFullRangeFlag = 0x60;

int32_t PixelFormatToFourcc(int32_t code);
int32_t PixelFormatToAVPixelFormat(int32_t code);
// `bits` matters only for FourCC 0 (uncompressed RGB).
int32_t FourccToPixelFormat(uint32_t fourcc, int32_t bits);
int32_t FourccToAVPixelFormat(uint32_t fourcc, int32_t bits);
int32_t AVPixelFormatToPixelFormat(int32_t avPixelFormat, int32_t colorRange, int32_t colorMatrix);
// 0 for no frame, 10 top field first, 12 bottom field first, 1 progressive.
int32_t FieldOrderFromFlags(const AVFrame* frame);

}  // namespace Reelkit
