#include "mc/FramePool.h"

#include <cstdint>

#include "AvLib.h"

namespace Reelkit {
namespace {

constexpr int32_t kInvalid = AVERROR(EINVAL);

int32_t RoundUp(int32_t value, int32_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

int32_t FramePool::update(const AVFrame* frame, int32_t requestedAlignment) {
    AvLib& av = AvLib::Instance();
    if (!frame || frame->width == 0 || frame->height == 0 || av.GetStatus() != 0) {
        return kInvalid;
    }
    const AVPixFmtDescriptor* desc = av.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (!desc) {
        return kInvalid;
    }
    const int32_t align = requestedAlignment > 0 ? requestedAlignment : 32;
    if (flag == 0 && format == frame->format && width == frame->width && height == frame->height &&
        alignment == align) {
        return 0;
    }
    uninit();
    width = frame->width;
    height = frame->height;
    format = frame->format;
    alignment = align;
    int32_t result = av.av_image_check_size2(width, height, INT64_MAX, static_cast<AVPixelFormat>(format), 0, nullptr);
    if (result < 0) {
        return result;
    }
    for (int32_t f = 1;; f *= 2) {
        result = av.av_image_fill_linesizes(linesizes, static_cast<AVPixelFormat>(format), RoundUp(width, f));
        if (result < 0) {
            return result;
        }
        if (linesizes[0] % alignment == 0 || f * 2 > alignment) {
            break;
        }
    }
    for (int32_t& size : linesizes) {
        if (size != 0) {
            size = RoundUp(size, alignment);
        }
    }
    for (int plane = 0; plane < 4 && linesizes[plane] != 0; ++plane) {
        int64_t lines = RoundUp(height, 32);
        if (plane == 1 || plane == 2) {
            lines = -((-lines) >> desc->log2_chroma_h);
        }
        pools[plane] = av.av_buffer_pool_init(static_cast<size_t>(linesizes[plane] * lines + 31), nullptr);
        if (!pools[plane]) {
            uninit();
            return kInvalid;
        }
    }
    if (desc->flags & AV_PIX_FMT_FLAG_PAL) {
        av.av_buffer_pool_uninit(&pools[1]);
        pools[1] = av.av_buffer_pool_init(1024, nullptr);
        if (!pools[1]) {
            uninit();
            return kInvalid;
        }
    }
    return 0;
}

int32_t FramePool::get_buffer(AVFrame* frame, int32_t requestedAlignment) {
    if (!frame) {
        return kInvalid;
    }
    const int32_t result = update(frame, requestedAlignment);
    if (result < 0) {
        return result;
    }
    AvLib& av = AvLib::Instance();
    const AVPixFmtDescriptor* desc = av.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (!desc) {
        return kInvalid;
    }
    for (int plane = 0; plane < 4; ++plane) {
        frame->linesize[plane] = linesizes[plane];
        if (!pools[plane]) {
            break;
        }
        frame->buf[plane] = av.av_buffer_pool_get(pools[plane]);
        if (!frame->buf[plane]) {
            av.av_frame_unref(frame);
            return kInvalid;
        }
        frame->data[plane] = frame->buf[plane]->data;
    }
    if (desc->flags & AV_PIX_FMT_FLAG_PAL) {
        const AVPixelFormat palette = format == AV_PIX_FMT_PAL8 ? AV_PIX_FMT_BGR8 : static_cast<AVPixelFormat>(format);
        if (av.avpriv_set_systematic_pal2(reinterpret_cast<uint32_t*>(frame->data[1]), palette) < 0) {
            av.av_frame_unref(frame);
            return kInvalid;
        }
    }
    frame->extended_data = frame->data;
    return 0;
}

void FramePool::uninit() {
    AvLib& av = AvLib::Instance();
    for (AVBufferPool*& pool : pools) {
        if (pool && av.GetStatus() == 0) {
            av.av_buffer_pool_uninit(&pool);
        }
        pool = nullptr;
    }
    flag = 0;
    width = 0;
    height = 0;
    format = 0;
    alignment = 0;
    for (int32_t& size : linesizes) {
        size = 0;
    }
}

int32_t FramePool::query(int32_t* outWidth, int32_t* outHeight, int32_t* outFormat, int32_t* outAlignment) const {
    *outWidth = width;
    *outHeight = height;
    *outFormat = format;
    *outAlignment = alignment;
    return 0;
}

}  // namespace Reelkit
