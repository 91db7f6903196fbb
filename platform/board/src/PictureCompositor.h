#pragma once
// How the board makes an output's picture from its layers, as a vision mixer does: black,
// then every visible layer from the lowest up laid over what lies below it at its level,
// times the picture's own alpha where it carries one (a fill-and-key layer's key). The
// output is 8-bit UYVY; each layer is blended line by line in integer arithmetic.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hbsdk/HBSdk.h"

namespace hbsdk {

// A picture handed to a region (a shot) or made by an input.
// Where a picture's pixels lie, whoever owns them.
struct ShotPixels {
    int32_t format = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;  // 0: the bytes are one line shown on every line
    const uint8_t* bytes = nullptr;
    size_t size = 0;
};

struct ShotData {
    int32_t format = 0;
    int32_t frame = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;  // 0: `bytes` is one line shown on every line
    std::vector<uint8_t> bytes;

    ShotPixels Pixels() const { return {format, width, height, stride, bytes.data(), bytes.size()}; }
};

// A picture's bytes, shared by whoever still reads them (a connector, a capture, the kept frames)
// and never changed once shared.
using SharedPicture = std::shared_ptr<const std::vector<uint8_t>>;

// A whole UYVY picture of `width` × `height` (stride width × 2).
inline ShotPixels UyvyPixels(const std::vector<uint8_t>& picture, int32_t width, int32_t height) {
    return {HBShotFormat_UYVY, width, height, width * 2, picture.data(), picture.size()};
}

// One layer of an output frame: a region's shot, or the picture of a live input's frame.
struct PictureLayer {
    std::shared_ptr<const ShotData> shot;
    int32_t input = -1;
    int64_t inputFrame = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t level = 255;  // 0 (not seen) .. 255 (over what lies below, as far as its alpha lets)
};

// An output frame's picture (UYVY, stride width × 2), composed as the frame was rendered:
// kept for the loopbacks and for tests.
struct ComposedFrame {
    int64_t frame = 0;
    std::shared_ptr<std::vector<uint8_t>> picture;
};

class PictureCompositor {
public:
    PictureCompositor(int32_t width, int32_t height) : m_width(width), m_height(height) {}

    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    size_t PictureBytes() const { return static_cast<size_t>(m_width) * m_height * 2; }

    void FillBlack(uint8_t* picture) const;
    // Lays `shot` over `picture` (UYVY, stride width × 2) with its top left corner at (x, y),
    // at `level`. UYVY shots are opaque, BGR24 shots too; BGRA shots (bottom line first, as
    // the board reads BGRA) carry their alpha. Other formats show nothing. A shot whose bytes
    // fall short of its size shows the lines it has.
    void Lay(uint8_t* picture, const ShotPixels& shot, int32_t x, int32_t y, int32_t level) const;
    // Whether `shot` laid at (x, y) at `level` hides everything below it.
    bool Covers(const ShotPixels& shot, int32_t x, int32_t y, int32_t level) const;

private:
    int32_t m_width;
    int32_t m_height;
};

}  // namespace hbsdk
