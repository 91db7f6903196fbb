#pragma once
// The FFmpeg calls whose form differs between the FFmpeg 5.1 this library is built
// against and later releases: the frame's interlace marks and the constness of the
// AVIO write callback. Channel layouts use the AVChannelLayout API, present in both.

#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/frame.h>
#include <libavutil/version.h>
}

namespace Reelkit::ffcompat {

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using AvioWriteData = const uint8_t*;
#else
using AvioWriteData = uint8_t*;
#endif

inline void SetInterlaced(AVFrame* frame, bool interlaced, bool topFieldFirst) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    frame->flags =
        interlaced ? (frame->flags | AV_FRAME_FLAG_INTERLACED) : (frame->flags & ~AV_FRAME_FLAG_INTERLACED);
    frame->flags = topFieldFirst ? (frame->flags | AV_FRAME_FLAG_TOP_FIELD_FIRST)
                                 : (frame->flags & ~AV_FRAME_FLAG_TOP_FIELD_FIRST);
#else
    frame->interlaced_frame = interlaced ? 1 : 0;
    frame->top_field_first = topFieldFirst ? 1 : 0;
#endif
}

inline bool IsInterlaced(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    return (frame->flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
    return frame->interlaced_frame != 0;
#endif
}

}  // namespace Reelkit::ffcompat
