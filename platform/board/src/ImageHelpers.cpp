/*
 * Scales pictures by nearest neighbour and turns interlaced pictures into line-doubled fields,
 * both on buffers the caller supplies. The scaler keeps no picture between calls: one call checks
 * its sizes and strides, then writes the whole result. The deinterlacer has state and an order of
 * calls: Initialize first, then at least two PushPicture calls, after which GetFieldPicture builds
 * either field from the older of the two pictures held. Both do their work inside a callback
 * handed to the shared board core, and report failures as HRESULT codes.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "BoardObjects.h"

namespace hbsdk {

namespace {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_POINTER;
using com::S_OK;

// Zero marks a format the scaler does not handle; Stretch turns it into E_INVALIDARG before any
// pixel is touched.
int32_t BytesPerPixel(int32_t format) {
    switch (format) {
        case HBStretchFormat_UYVY:
            return 2;
        case HBStretchFormat_BGR24:
            return 3;
        case HBStretchFormat_BGRA:
            return 4;
        default:
            return 0;
    }
}

// Nearest-neighbour scaling; equal sizes with other strides make it a line copy, which
// is how callers interleave fields. It runs outside the board's lock: it reads and writes only
// the caller's pictures.
class ImageScaler final : public com::Object<IStretchImage> {
public:
    explicit ImageScaler(std::shared_ptr<BoardCore> core) : m_core(std::move(core)) {}

    HRESULT Stretch(void* destination, const void* source, int32_t destinationWidth,
                    int32_t destinationHeight, int32_t sourceWidth, int32_t sourceHeight,
                    int32_t destinationStride, int32_t sourceStride, int32_t format) override {
        return m_core->CallOutsideLock(
            "Scaler", "Stretch",
            Args(destinationWidth, destinationHeight, sourceWidth, sourceHeight, destinationStride,
                 sourceStride, format),
            [&]() -> HRESULT {
                if (!destination || !source) {
                    return E_POINTER;
                }
                const int32_t bytes = BytesPerPixel(format);
                // Strides are in bytes and may exceed a line but not fall short of it, which also
                // rules out negative, bottom-up strides. A 1920-pixel UYVY line takes 3840 bytes,
                // so a stride of 7680 passes and addresses every second line of an interleaved
                // picture.
                if (bytes == 0 || destinationWidth <= 0 || destinationHeight <= 0 || sourceWidth <= 0 ||
                    sourceHeight <= 0 || destinationStride < destinationWidth * bytes ||
                    sourceStride < sourceWidth * bytes) {
                    return E_INVALIDARG;
                }
                Scale(static_cast<uint8_t*>(destination), static_cast<const uint8_t*>(source),
                      destinationWidth, destinationHeight, sourceWidth, sourceHeight, destinationStride,
                      sourceStride, format, bytes);
                return S_OK;
            });
    }

private:
    static void Scale(uint8_t* out, const uint8_t* in, int32_t destinationWidth, int32_t destinationHeight,
                      int32_t sourceWidth, int32_t sourceHeight, int32_t destinationStride,
                      int32_t sourceStride, int32_t format, int32_t bytes) {
        // Each output column's source column, worked out once rather than once a line.
        std::vector<int32_t> columns(static_cast<size_t>(destinationWidth));
        for (int32_t x = 0; x < destinationWidth; ++x) {
            // The product is formed in 64 bits so that large widths cannot overflow it. Rounding
            // down keeps the index below sourceWidth: going from 2 pixels to 4, columns 0 to 3
            // read 0, 0, 1, 1.
            columns[static_cast<size_t>(x)] =
                static_cast<int32_t>(static_cast<int64_t>(x) * sourceWidth / destinationWidth);
        }
        for (int32_t line = 0; line < destinationHeight; ++line) {
            const int32_t sourceLine =
                static_cast<int32_t>(static_cast<int64_t>(line) * sourceHeight / destinationHeight);
            const uint8_t* from = in + static_cast<size_t>(sourceLine) * sourceStride;
            uint8_t* to = out + static_cast<size_t>(line) * destinationStride;
            // With equal widths the column table would map each pixel to itself, so the line is
            // copied whole, in every format. Padding between the line's end and the stride is left
            // as it was. The two pictures must not overlap, as memcpy requires.
            if (sourceWidth == destinationWidth) {
                std::memcpy(to, from, static_cast<size_t>(destinationWidth) * bytes);
                continue;
            }
            for (int32_t x = 0; x < destinationWidth; ++x) {
                const int32_t sx = columns[static_cast<size_t>(x)];
                if (format == HBStretchFormat_UYVY) {
                    // Luma from the pixel, chroma from its pair.
                    to[2 * x + 1] = from[2 * sx + 1];
                    // Two UYVY pixels share four bytes, U Y V Y, so the output column's parity
                    // decides whether U or V is due, whatever the parity of the source column. For
                    // x = 5 and sx = 3, luma comes from byte 7 and V from byte 6, the pair that
                    // starts at pixel 2.
                    to[2 * x] = from[(sx & ~1) * 2 + ((x & 1) ? 2 : 0)];
                } else {
                    std::memcpy(to + static_cast<size_t>(x) * bytes, from + static_cast<size_t>(sx) * bytes,
                                static_cast<size_t>(bytes));
                }
            }
        }
    }

private:
    std::shared_ptr<BoardCore> m_core;
};

// Line doubling with one picture of latency: the fields given back are those of the
// picture pushed before the last one. Its pictures are its own, guarded by its own lock, so it
// runs outside the board's.
class Deinterlacer final : public com::Object<IVideoDeinterlacer> {
public:
    explicit Deinterlacer(std::shared_ptr<BoardCore> core) : m_core(std::move(core)) {}

    HRESULT Initialize(int32_t mode) override {
        return m_core->CallOutsideLock("Deinterlacer", "Initialize", Args(mode), [&]() -> HRESULT {
            std::lock_guard lock(m_mutex);
            // Calling this again drops the pictures held, so two new ones must be pushed before a
            // field can be fetched.
            m_pictures.clear();
            m_initialized = true;
            return S_OK;
        });
    }
    HRESULT PushPicture(const void* picture, int32_t width, int32_t height, int32_t stride,
                        int32_t code) override {
        return m_core->CallOutsideLock(
            "Deinterlacer", "PushPicture", Args(width, height, stride, code), [&]() -> HRESULT {
                if (!picture) {
                    return E_POINTER;
                }
                std::lock_guard lock(m_mutex);
                if (!m_initialized) {
                    return E_FAIL;
                }
                // At least two lines are needed for a picture to have both fields; two bytes a
                // pixel are assumed, whatever the code says.
                if (width <= 0 || height <= 1 || stride < width * 2) {
                    return E_INVALIDARG;
                }
                // The copy is packed, without the caller's padding, so later reads step by width *
                // 2 and the caller may reuse its buffer on return.
                Picture copy{width, height, code,
                             std::vector<uint8_t>(static_cast<size_t>(width) * height * 2)};
                for (int32_t line = 0; line < height; ++line) {
                    std::memcpy(copy.bytes.data() + static_cast<size_t>(line) * width * 2,
                                static_cast<const uint8_t*>(picture) + static_cast<size_t>(line) * stride,
                                static_cast<size_t>(width) * 2);
                }
                m_pictures.push_back(std::move(copy));
                // Two pictures at most are held: the front is the one fields are taken from, the
                // back the one just pushed.
                if (m_pictures.size() > 2) {
                    m_pictures.erase(m_pictures.begin());
                }
                return S_OK;
            });
    }
    HRESULT GetFieldPicture(int32_t field, void* picture, int32_t stride) override {
        return m_core->CallOutsideLock(
            "Deinterlacer", "GetFieldPicture", Args(field, stride), [&]() -> HRESULT {
                if (!picture) {
                    return E_POINTER;
                }
                std::lock_guard lock(m_mutex);
                if (m_pictures.size() < 2) {
                    return E_FAIL;  // not primed yet
                }
                // The older picture's own size governs the output, even if the latest push had
                // another; the caller's buffer must hold its height times the stride.
                const Picture& older = m_pictures.front();
                if ((field != 0 && field != 1) || stride < older.width * 2) {
                    return E_INVALIDARG;
                }
                const size_t lineBytes = static_cast<size_t>(older.width) * 2;
                for (int32_t line = 0; line < older.height; ++line) {
                    const int32_t sourceLine = std::min(older.height - 1, (line & ~1) + field);
                    std::memcpy(static_cast<uint8_t*>(picture) + static_cast<size_t>(line) * stride,
                                older.bytes.data() + static_cast<size_t>(sourceLine) * lineBytes, lineBytes);
                }
                return S_OK;
            });
    }

private:
    struct Picture {
        int32_t width;
        int32_t height;
        int32_t code;
        std::vector<uint8_t> bytes;
    };

    std::shared_ptr<BoardCore> m_core;
    // Guards m_initialized and m_pictures; each method takes it inside its callback, so a push
    // cannot drop a picture while a field is being copied from it.
    std::mutex m_mutex;
    bool m_initialized = false;
    std::vector<Picture> m_pictures;
};

}  // namespace

com::ComPtr<IStretchImage> MakeImageScaler(std::shared_ptr<BoardCore> core) {
    return com::MakeObject<ImageScaler>(std::move(core));
}

com::ComPtr<IVideoDeinterlacer> MakeDeinterlacer(std::shared_ptr<BoardCore> core) {
    return com::MakeObject<Deinterlacer>(std::move(core));
}

}  // namespace hbsdk
