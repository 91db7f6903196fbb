#include "mc/sdk_decoder_stream.h"

#include <cstring>

#include "PixelFormats.h"
#include "mc/kr_demuxer.h"

namespace Reelkit {

int32_t CommonOptionWord(const kr_demuxer& demuxer) {
    int32_t options = demuxer.reduce_mode;
    if (demuxer.dec_flag_10 != 0) {
        options |= 0x10;
    }
    if (demuxer.dec_option_bits & 1) {
        options |= 0x2000;
    }
    if (demuxer.dec_option_bits & 2) {
        options |= 0x4000;
    }
    return options;
}

uint32_t LearnNativeFourcc(SdkDecoderStream& decoder, int32_t& decodedPixelFormat) {
    uint32_t nativeFourcc = static_cast<uint32_t>(PixelFormatToFourcc(decodedPixelFormat));
    if (decodedPixelFormat == -1) {
        uint32_t answer = 0;
        if (decoder.Query(kDecGetNativeFourcc, &answer, 4) == 0) {
            decodedPixelFormat = FourccToPixelFormat(answer, 0);
            nativeFourcc = answer;
        }
    }
    return nativeFourcc;
}

bool FitSequenceSize(int32_t reduceMode, int32_t chromaFormat, int32_t& width, int32_t& height) {
    if (reduceMode == 1) {
        width /= 2;
    } else if (reduceMode == 2) {
        width /= 2;
        height /= 2;
    }
    if (chromaFormat != kChroma444) {
        width &= ~1;
    }
    if (chromaFormat == kChroma420) {
        height &= ~1;
    }
    return width >= 1 && height >= 1 && chromaFormat >= kChroma420 && chromaFormat <= kChroma444;
}

int32_t FieldOrderCode(const McPictureParams* params) {
    if (!params || params->progressiveFrame != 0) {
        return 1;
    }
    return params->topFieldFirst != 0 ? 2 : 4;
}

int64_t PictureNumbering::Number(const McPictureParams* params, int64_t counted) {
    if (!params || params->pictureNumberKnown == 0) {
        return counted;
    }
    if (m_firstPlace < 0) {
        // The first picture whose place is known shows the frame counted so far.
        m_firstPlace = params->pictureNumber - (counted - m_firstFrame);
    }
    return m_firstFrame + params->pictureNumber - m_firstPlace;
}

std::shared_ptr<mc_frame_buffer> PrepareSdkPicture(ObjRecycler<mc_frame_buffer>& pool, int32_t topCrop,
                                                   int32_t width, int32_t height, uint32_t fourcc) {
    std::shared_ptr<mc_frame_buffer> picture = pool.Get();
    picture->top_crop = topCrop;
    if (fourcc == 0xFFFFFFFFu) {
        std::memset(&picture->descriptor.frame, 0, sizeof picture->descriptor.frame);
        return picture;
    }
    if (!picture->PrepareLayout(static_cast<uint32_t>(width), static_cast<uint32_t>(height), fourcc)) {
        return {};
    }
    return picture;
}

}  // namespace Reelkit
