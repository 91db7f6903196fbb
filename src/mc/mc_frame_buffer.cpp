/*
 * Manages one reusable picture that may sit in an FFmpeg frame or in the buffer's own memory
 * described by an SDK record. PrepareLayout sets up the second kind, FillVideoFrame turns either
 * kind into a VideoFrame, and Recycle empties the buffer for the next use. The VideoFrame holds
 * pointers to the picture, not a copy, so it must not be used after Recycle or another
 * PrepareLayout.
 */
#include "mc/mc_frame_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "AvLib.h"
#include "PixelFormats.h"
#include "mc/ColorspaceTable.h"

namespace Reelkit {
namespace {

// The SDK's planar layouts that keep V before U: the delivered frame names U first.
bool StoresVBeforeU(uint32_t fourcc) {
    return fourcc == MakeFourcc("W010") || fourcc == MakeFourcc("W210") || fourcc == MakeFourcc("YV16") ||
           fourcc == MakeFourcc("YV12");
}

}  // namespace

mc_frame_buffer::mc_frame_buffer() {
    AvLib& av = AvLib::Instance();
    if (av.GetStatus() == 0) {
        frame = av.av_frame_alloc();
    }
    // Covers both an unusable library and a failed allocation, so a constructed buffer always has
    // a frame.
    if (!frame) {
        throw std::bad_alloc();
    }
}

mc_frame_buffer::~mc_frame_buffer() {
    AvLib& av = AvLib::Instance();
    if (av.GetStatus() == 0) {
        // av_frame_free accepts a null frame, so frame2 needs no test.
        av.av_frame_free(&frame);
        av.av_frame_free(&frame2);
    }
}

void mc_frame_buffer::Recycle() {
    AvLib& av = AvLib::Instance();
    if (frame && av.GetStatus() == 0) {
        av.av_frame_unref(frame);
    }
    frame_number = 0;
    time = 0;
    std::memset(&descriptor, 0, sizeof descriptor);
    top_crop = 0;
}

bool mc_frame_buffer::HasPicture() const {
    if (frame && frame->data[0]) {
        return true;
    }
    const McFrameRecord& record = descriptor.frame;
    return record.planes[0] && record.width != 0 && record.height != 0;
}

bool mc_frame_buffer::PrepareLayout(uint32_t width, uint32_t height, uint32_t fourcc) {
    ColorspaceInfo layout{};
    if (GetColorspaceInfo(&layout, width, height, fourcc) != 0) {
        return false;
    }
    // The extra 15 bytes leave room for the largest shift below: an address with remainder 8 moves
    // by 8, remainder 1 by 15, and remainder 0 by (16 - 0) % 16 = 0.
    memory.resize(static_cast<size_t>(layout.total) + 15);
    const auto address = reinterpret_cast<uintptr_t>(memory.data());
    uint8_t* base = memory.data() + ((16 - address % 16) % 16);
    McFrameRecord& record = descriptor.frame;
    record.width = layout.width;
    record.height = layout.height;
    record.fourcc = layout.fourcc;
    for (int plane = 0; plane < layout.planes; ++plane) {
        record.strides[plane] = layout.strides[plane];
        record.planes[plane] = base + layout.offsets[plane];
    }
    return true;
}

VideoFrame mc_frame_buffer::FillVideoFrame(int32_t status) const {
    VideoFrame out;
    // A crop taken from a file's display offset never reaches past the picture.
    const int32_t pictureHeight = frame && frame->data[0] ? frame->height : descriptor.frame.height;
    // The upper limit follows the picture that is delivered, and std::max keeps it from dropping
    // below the lower limit of 0, which std::clamp requires.
    const int32_t crop = std::clamp(top_crop, 0, std::max(pictureHeight, 0));
    // A filled FFmpeg frame wins over the SDK record.
    if (frame && frame->data[0]) {
        for (int plane = 0; plane < 4; ++plane) {
            out.strides[plane] = frame->linesize[plane];
            out.planes[plane] = frame->data[plane] ? frame->data[plane] + frame->linesize[plane] * crop : nullptr;
        }
        out.format.width = frame->width;
        out.format.height = frame->height;
        out.format.aspectNum = sample_aspect.num;
        out.format.aspectDen = sample_aspect.den;
        out.format.colorRange = frame->color_range;
        out.format.colorPrimaries = frame->color_primaries;
        out.format.colorTransfer = frame->color_trc;
        out.format.colorMatrix = frame->colorspace;
        out.format.chromaLocation = frame->chroma_location;
        out.format.pixelFormat = AVPixelFormatToPixelFormat(frame->format, frame->color_range, frame->colorspace);
        out.format.fieldOrder = FieldOrderFromFlags(frame);
    } else {
        const McFrameRecord& record = descriptor.frame;
        const bool swapped = StoresVBeforeU(record.fourcc);
        // The swapped layouts have three planes; plane 1 reads source 3 - 1 = 2 and plane 2 reads
        // source 3 - 2 = 1, so U and V change places while plane 0 stays.
        const int planes = swapped ? 3 : 4;
        for (int plane = 0; plane < planes; ++plane) {
            int source = plane;
            if (swapped && plane > 0) {
                source = 3 - plane;
            }
            out.strides[plane] = record.strides[source];
            out.planes[plane] =
                record.planes[source] ? record.planes[source] + static_cast<ptrdiff_t>(record.strides[source]) * crop
                                      : nullptr;
        }
        out.format.width = record.width;
        out.format.height = record.height;
        out.format.pixelFormat = FourccToPixelFormat(record.fourcc, 0);
        out.format.fieldOrder = field_order;
    }
    // The height shrinks by the rows skipped at the top: 1088 with a crop of 8 becomes 1080.
    out.format.height -= crop;
    out.status = status;
    out.frameNumber = frame_number;
    out.time = time;
    return out;
}

}  // namespace Reelkit
