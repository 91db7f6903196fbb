#include "PictureCompositor.h"

#include <algorithm>
#include <cstring>

#include "hbsdk/HBSdk.h"

namespace hbsdk {

namespace {

// round(value / 255) for value up to 255 × 255, exact, in 16 bits so that lines vectorise.
inline uint16_t Div255(uint16_t value) {
    const uint16_t biased = static_cast<uint16_t>(value + 128);
    return static_cast<uint16_t>((biased + (biased >> 8)) >> 8);
}

inline uint8_t Mix(uint8_t over, uint8_t under, uint16_t weight) {
    return static_cast<uint8_t>(Div255(static_cast<uint16_t>(over * weight + under * (255 - weight))));
}

void BlendUyvyLine(uint8_t* __restrict target, const uint8_t* __restrict source, size_t bytes,
                   uint16_t level) {
    if (level >= 255) {
        std::memcpy(target, source, bytes);
        return;
    }
    const uint16_t rest = static_cast<uint16_t>(255 - level);
    for (size_t i = 0; i < bytes; ++i) {
        const uint16_t sum = static_cast<uint16_t>(source[i] * level + target[i] * rest);
        const uint16_t biased = static_cast<uint16_t>(sum + 128);
        target[i] = static_cast<uint8_t>((biased + (biased >> 8)) >> 8);
    }
}

// Studio-range BT.601, the inverse of the board's UYVY to BGRA reading.
inline int32_t LumaOf(int32_t r, int32_t g, int32_t b) {
    return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}
// From the sums of two pixels' components.
inline int32_t CbOf(int32_t r2, int32_t g2, int32_t b2) {
    return ((-38 * r2 - 74 * g2 + 112 * b2 + 256) >> 9) + 128;
}
inline int32_t CrOf(int32_t r2, int32_t g2, int32_t b2) {
    return ((112 * r2 - 94 * g2 - 18 * b2 + 256) >> 9) + 128;
}

// Lays `pixels` pixels of B, G, R (and A when `Bytes` is 4) over a UYVY line. Pixels pair up
// as UYVY pairs them: each keeps its luma and alpha, the pair shares chroma at their mean alpha.
template <int Bytes>
void BlendRgbLine(uint8_t* __restrict target, const uint8_t* __restrict source, int32_t pixels,
                  uint16_t level) {
    const int32_t pairs = pixels / 2;
    for (int32_t pair = 0; pair < pairs; ++pair) {
        const uint8_t* p = source + pair * 2 * Bytes;
        uint8_t* t = target + pair * 4;
        const int32_t b0 = p[0], g0 = p[1], r0 = p[2];
        const int32_t b1 = p[Bytes], g1 = p[Bytes + 1], r1 = p[Bytes + 2];
        uint16_t alpha0 = level;
        uint16_t alpha1 = level;
        if constexpr (Bytes == 4) {
            alpha0 = Div255(static_cast<uint16_t>(p[3] * level));
            alpha1 = Div255(static_cast<uint16_t>(p[7] * level));
        }
        const uint16_t alphaPair = static_cast<uint16_t>((alpha0 + alpha1 + 1) >> 1);
        t[0] = Mix(static_cast<uint8_t>(CbOf(r0 + r1, g0 + g1, b0 + b1)), t[0], alphaPair);
        t[1] = Mix(static_cast<uint8_t>(LumaOf(r0, g0, b0)), t[1], alpha0);
        t[2] = Mix(static_cast<uint8_t>(CrOf(r0 + r1, g0 + g1, b0 + b1)), t[2], alphaPair);
        t[3] = Mix(static_cast<uint8_t>(LumaOf(r1, g1, b1)), t[3], alpha1);
    }
    if (pixels % 2 != 0) {
        // A last pixel without its pair: its luma, and the pair's chroma at half its weight.
        const uint8_t* p = source + pairs * 2 * Bytes;
        uint8_t* t = target + pairs * 4;
        const int32_t b = p[0], g = p[1], r = p[2];
        uint16_t alpha = level;
        if constexpr (Bytes == 4) {
            alpha = Div255(static_cast<uint16_t>(p[3] * level));
        }
        t[0] = Mix(static_cast<uint8_t>(CbOf(2 * r, 2 * g, 2 * b)), t[0], static_cast<uint16_t>(alpha / 2));
        t[1] = Mix(static_cast<uint8_t>(LumaOf(r, g, b)), t[1], alpha);
        t[2] = Mix(static_cast<uint8_t>(CrOf(2 * r, 2 * g, 2 * b)), t[2], static_cast<uint16_t>(alpha / 2));
    }
}

// Whether a BGRA line lets everything through: graphics are mostly clear, and a clear line
// costs a scan instead of a blend.
bool IsClearLine(const uint8_t* __restrict source, int32_t pixels) {
    uint8_t any = 0;
    for (int32_t x = 0; x < pixels; ++x) {
        any |= source[x * 4 + 3];
    }
    return any == 0;
}

int32_t BytesPerPixel(int32_t format) {
    switch (format) {
        case HBShotFormat_UYVY:
            return 2;
        case HBShotFormat_BGR24:
            return 3;
        case HBShotFormat_BGRA:
            return 4;
        default:
            return 0;
    }
}

bool IsBottomUp(int32_t format) {
    return format == HBShotFormat_BGR24 || format == HBShotFormat_BGRA;
}

// Pictures placed further off the output than this are not seen; keeps the arithmetic small.
constexpr int32_t kFarthestOffset = 1 << 24;

bool IsPlaceable(int32_t x, int32_t y) {
    return x > -kFarthestOffset && x < kFarthestOffset && y > -kFarthestOffset && y < kFarthestOffset;
}

// The even column at or left of `x`: a UYVY pair is never split.
int32_t PairStart(int32_t x) {
    return x & ~1;
}

}  // namespace

void PictureCompositor::FillBlack(uint8_t* picture) const {
    static constexpr uint8_t kBlackPair[4] = {128, 16, 128, 16};
    const size_t bytes = PictureBytes();
    for (size_t i = 0; i < bytes; ++i) {
        picture[i] = kBlackPair[i % 4];
    }
}

bool PictureCompositor::Covers(const ShotPixels& shot, int32_t x, int32_t y, int32_t level) const {
    const int32_t bytes = BytesPerPixel(shot.format);
    if (level < 255 || bytes == 0 || shot.format == HBShotFormat_BGRA || !IsPlaceable(x, y)) {
        return false;
    }
    x = PairStart(x);
    if (x > 0 || y > 0 || int64_t{x} + shot.width < m_width || int64_t{y} + shot.height < m_height) {
        return false;
    }
    // Every line it lays must be there.
    const size_t lineEnd = static_cast<size_t>(m_width - x) * bytes;
    if (shot.stride == 0) {
        return shot.size >= lineEnd;
    }
    if (shot.stride < 0) {
        return false;
    }
    const int64_t lastLine =
        IsBottomUp(shot.format) ? int64_t{shot.height} - 1 + y : int64_t{m_height} - 1 - y;
    return static_cast<int64_t>(shot.size) >=
           lastLine * static_cast<int64_t>(shot.stride) + static_cast<int64_t>(lineEnd);
}

void PictureCompositor::Lay(uint8_t* picture, const ShotPixels& shot, int32_t x, int32_t y,
                            int32_t level) const {
    const int32_t bytes = BytesPerPixel(shot.format);
    if (bytes == 0 || level <= 0 || shot.width <= 0 || shot.height <= 0 || shot.stride < 0 || !shot.bytes ||
        !IsPlaceable(x, y)) {
        return;
    }
    const auto weight = static_cast<uint16_t>(std::min(level, 255));
    x = PairStart(x);
    // In 64 bits: a size from the caller may take a position beyond 32.
    const int32_t left = std::max(0, x);
    const auto right = static_cast<int32_t>(std::min<int64_t>(m_width, int64_t{x} + shot.width));
    const int32_t top = std::max(0, y);
    const auto bottom = static_cast<int32_t>(std::min<int64_t>(m_height, int64_t{y} + shot.height));
    if (right <= left || bottom <= top) {
        return;
    }
    // Whole UYVY pairs only; a pixel-exact width matters for RGB shots alone.
    const int32_t pixels = shot.format == HBShotFormat_UYVY ? (right - left) & ~1 : right - left;
    const size_t firstColumn = static_cast<size_t>(left - x);
    for (int32_t line = top; line < bottom; ++line) {
        int64_t shotLine = line - y;
        if (IsBottomUp(shot.format)) {
            shotLine = shot.height - 1 - shotLine;
        }
        const size_t offset = shot.stride == 0 ? 0 : static_cast<size_t>(shotLine) * shot.stride;
        const size_t start = offset + firstColumn * bytes;
        if (start + static_cast<size_t>(pixels) * bytes > shot.size) {
            continue;
        }
        const uint8_t* source = shot.bytes + start;
        uint8_t* target = picture + (static_cast<size_t>(line) * m_width + left) * 2;
        switch (shot.format) {
            case HBShotFormat_UYVY:
                BlendUyvyLine(target, source, static_cast<size_t>(pixels) * 2, weight);
                break;
            case HBShotFormat_BGR24:
                BlendRgbLine<3>(target, source, pixels, weight);
                break;
            case HBShotFormat_BGRA:
                if (!IsClearLine(source, pixels)) {
                    BlendRgbLine<4>(target, source, pixels, weight);
                }
                break;
            default:
                break;
        }
    }
}

}  // namespace hbsdk
