#include "FfmpegErrorText.h"

#include <cstring>

#include <fmt/format.h>

#include "AvLib.h"

namespace Reelkit {

std::string ffmpeg_error_string(int32_t code) {
    AvLib& av = AvLib::Instance();
    if (!av.av_strerror) {
        return {};
    }
    char text[64] = {};
    if (av.av_strerror(code, text, sizeof text) < 0) {
        return {};
    }
    return text;
}

std::string ffmpeg_error_text(int32_t code) {
    const uint32_t tagValue = 0u - static_cast<uint32_t>(code);
    char tag[4];
    std::memcpy(tag, &tagValue, sizeof tag);
    return fmt::format("err:{}('{:.4}')-'{}'", code, std::string(tag, strnlen(tag, sizeof tag)),
                       ffmpeg_error_string(code));
}

}  // namespace Reelkit
