#pragma once
// One pooled decoded picture: either a picture a codec-SDK decoder wrote into the
// buffer's own memory through its frame record, or an FFmpeg frame.

#include <cstdint>
#include <vector>

#include "codecsdk/mcrecords.h"
#include "reelkit/Records.h"

struct AVFrame;

namespace Reelkit {

struct mc_frame_buffer {
    mc_frame_buffer();
    ~mc_frame_buffer();
    mc_frame_buffer(const mc_frame_buffer&) = delete;
    mc_frame_buffer& operator=(const mc_frame_buffer&) = delete;

    // The FFmpeg frame has a first plane, or the SDK record a first plane and a size.
    bool HasPicture() const;
    VideoFrame FillVideoFrame(int32_t status) const;
    // Back to the pool: the FFmpeg frame is unreferenced and the descriptor cleared;
    // the picture memory keeps its capacity.
    void Recycle();
    // Lays out the picture memory for `layout`-sized planes aligned to 16 bytes and
    // points the SDK frame record at them. False when the layout is refused.
    bool PrepareLayout(uint32_t width, uint32_t height, uint32_t fourcc);

    McPictureDescriptor descriptor{};
    std::vector<uint8_t> memory;
    int32_t top_crop = 0;
    int64_t frame_number = 0;
    int64_t time = 0;
    AVFrame* frame = nullptr;
    AVFrame* frame2 = nullptr;
    Rational sample_aspect{0, 1};
    int32_t field_order = 0;
};

}  // namespace Reelkit
