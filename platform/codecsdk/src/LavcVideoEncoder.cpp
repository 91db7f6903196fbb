#include "LavcVideoEncoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace codecsdk {
namespace {

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Writes all of `size` bytes in pieces the stream accepts; false when it takes fewer.
bool WriteAll(bufstream* output, const uint8_t* data, size_t size) {
    const uint32_t chunk = output->chunksize ? std::max<uint32_t>(output->chunksize(output), 1) : 1u << 20;
    while (size > 0) {
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size, chunk));
        if (output->copybytes(output, const_cast<uint8_t*>(data), piece) != piece)
            return false;
        data += piece;
        size -= piece;
    }
    return true;
}

}  // namespace

int PixelFormatOfFourcc(uint32_t fourcc) {
    switch (fourcc) {
        case Fourcc('U', 'Y', 'V', 'Y'):
        case Fourcc('H', 'D', 'Y', 'C'):
            return AV_PIX_FMT_UYVY422;
        case Fourcc('Y', 'U', 'Y', '2'):
        case Fourcc('Y', 'U', 'Y', 'V'):
            return AV_PIX_FMT_YUYV422;
        case Fourcc('I', '4', '2', '0'):
        case Fourcc('I', 'Y', 'U', 'V'):
            return AV_PIX_FMT_YUV420P;
        case Fourcc('N', 'V', '1', '2'):
            return AV_PIX_FMT_NV12;
        case Fourcc('v', '2', '1', '0'):
            return AV_PIX_FMT_YUV422P10LE;  // unpacked by the caller; not a packed import
        default:
            return -1;
    }
}

LavcVideoEncoder::~LavcVideoEncoder() {
    sws_freeContext(scaler_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

int32_t LavcVideoEncoder::Open(const LavcVideoParams& params, bufstream* output, std::string* error) {
    if (context_) {
        *error = "encoder already initialised";
        return kEncGeneralError;
    }
    params_ = params;
    output_ = output;
    const AVCodec* codec = avcodec_find_encoder_by_name(params.codec);
    if (!codec) {
        *error = std::string("libavcodec has no encoder ") + params.codec;
        return kEncNotSupported;
    }
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !frame_ || !packet_)
        return kEncOutOfMemory;
    context_->width = params.width;
    context_->height = params.height;
    context_->pix_fmt = static_cast<AVPixelFormat>(params.pixelFormat);
    context_->time_base = {params.rateDen, params.rateNum};
    context_->framerate = {params.rateNum, params.rateDen};
    context_->sample_aspect_ratio = {params.record.aspectNum * params.height,
                                     params.record.aspectDen * params.width};
    av_reduce(&context_->sample_aspect_ratio.num, &context_->sample_aspect_ratio.den,
              context_->sample_aspect_ratio.num, context_->sample_aspect_ratio.den, 1 << 30);
    if (params.bitRate > 0)
        context_->bit_rate = params.bitRate;
    if (params.maxRate > 0)
        context_->rc_max_rate = params.maxRate;
    if (params.minRate > 0)
        context_->rc_min_rate = params.minRate;
    if (params.bufferBits > 0) {
        context_->rc_buffer_size = static_cast<int>(params.bufferBits);
        context_->rc_initial_buffer_occupancy = static_cast<int>(params.bufferBits);
    }
    if (params.gopSize > 0)
        context_->gop_size = params.gopSize;
    context_->max_b_frames = params.bFrames;
    if (params.qmax > 0)
        context_->qmax = params.qmax;
    context_->thread_count = params.threads;
    AVDictionary* options = nullptr;
    if (params.interlaced) {
        context_->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        context_->field_order = params.topFieldFirst ? AV_FIELD_TT : AV_FIELD_BB;
    } else {
        context_->field_order = AV_FIELD_PROGRESSIVE;
    }
    if (params.gopSize > 1) {
        // Closed GOPs keep every picture's index offsets inside its GOP; libavcodec wants scene-cut
        // detection off for them.
        context_->flags |= AV_CODEC_FLAG_CLOSED_GOP;
        av_dict_set(&options, "sc_threshold", "1000000000", 0);
    }
    if (params.lowDelay)
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    for (const auto& [key, value] : params.options)
        av_dict_set(&options, key.c_str(), value.c_str(), 0);
    const int opened = avcodec_open2(context_, codec, &options);
    AVDictionaryEntry* left = av_dict_get(options, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    const std::string unknown = left ? left->key : "";
    av_dict_free(&options);
    if (opened < 0) {
        *error = "cannot open " + std::string(params.codec) + ": " + AvError(opened);
        avcodec_free_context(&context_);
        return kEncNotSupported;
    }
    if (!unknown.empty()) {
        *error = "encoder option " + unknown + " unknown";
        avcodec_free_context(&context_);
        return kEncUnknownParameter;
    }
    frame_->format = context_->pix_fmt;
    frame_->width = context_->width;
    frame_->height = context_->height;
    if (av_frame_get_buffer(frame_, 0) < 0)
        return kEncOutOfMemory;
    // The padding lines stay black: the converter never writes them.
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(context_->pix_fmt);
    for (int p = 0; p < 3 && frame_->data[p]; ++p) {
        const int lines = p == 0 ? frame_->height : AV_CEIL_RSHIFT(frame_->height, layout->log2_chroma_h);
        std::memset(frame_->data[p], p == 0 ? 16 : 128, static_cast<size_t>(frame_->linesize[p]) * lines);
    }
    EncoderRecord record = params.record;
    const uint32_t sent = output_->auxinfo(output_, 0, kAuxEncoderRecord, &record, sizeof record);
    return sent == 0 ? kEncOk : kEncGeneralError;
}

int32_t LavcVideoEncoder::Convert(const EncoderPlane planes[4], uint32_t fourcc) {
    const int source_format = PixelFormatOfFourcc(fourcc);
    if (source_format < 0 || source_format == AV_PIX_FMT_YUV422P10LE || !planes[0].data)
        return kEncNotSupported;
    const int width = planes[0].width;
    const int height = planes[0].lines;
    if (width <= 0 || height <= 0)
        return kEncNotSupported;
    // 4:2:0 output of interlaced pictures takes its chroma from each field alone.
    const AVPixFmtDescriptor* target = av_pix_fmt_desc_get(context_->pix_fmt);
    const bool field_wise = params_.interlaced && target && target->log2_chroma_h == 1;
    if (!scaler_ || scalerFourcc_ != fourcc || scalerWidth_ != width || scalerHeight_ != height) {
        sws_freeContext(scaler_);
        const int rows = field_wise ? 2 : 1;
        scaler_ = sws_getContext(width, height / rows, static_cast<AVPixelFormat>(source_format),
                                 context_->width, (context_->height - params_.padTop) / rows,
                                 context_->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!scaler_)
            return kEncNotSupported;
        scalerFourcc_ = fourcc;
        scalerWidth_ = width;
        scalerHeight_ = height;
        fieldWise_ = field_wise;
    }
    if (av_frame_make_writable(frame_) < 0)
        return kEncOutOfMemory;
    const uint8_t* source[4] = {planes[0].data, planes[1].data, planes[2].data, planes[3].data};
    int source_stride[4] = {planes[0].stride, planes[1].stride, planes[2].stride, planes[3].stride};
    if (!fieldWise_) {
        uint8_t* target[4] = {};
        const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(context_->pix_fmt);
        for (int p = 0; p < 4 && frame_->data[p]; ++p) {
            const int pad = p == 0 || p == 3 ? params_.padTop : params_.padTop >> layout->log2_chroma_h;
            target[p] = frame_->data[p] + static_cast<ptrdiff_t>(pad) * frame_->linesize[p];
        }
        sws_scale(scaler_, source, source_stride, 0, height, target, frame_->linesize);
        return kEncOk;
    }
    for (int field = 0; field < 2; ++field) {
        const uint8_t* field_source[4] = {};
        int field_stride[4] = {};
        uint8_t* field_target[4] = {};
        int target_stride[4] = {};
        for (int p = 0; p < 4; ++p) {
            if (source[p]) {
                field_source[p] = source[p] + field * source_stride[p];
                field_stride[p] = source_stride[p] * 2;
            }
            if (frame_->data[p]) {
                field_target[p] = frame_->data[p] + field * frame_->linesize[p];
                target_stride[p] = frame_->linesize[p] * 2;
            }
        }
        sws_scale(scaler_, field_source, field_stride, 0, height / 2, field_target, target_stride);
    }
    return kEncOk;
}

int32_t LavcVideoEncoder::Encode(const EncoderPlane planes[4], uint32_t fourcc) {
    if (!context_ || flushed_)
        return kEncGeneralError;
    const int32_t converted = Convert(planes, fourcc);
    if (converted != kEncOk)
        return converted;
    frame_->pts = nextPts_++;
    frame_->interlaced_frame = params_.interlaced ? 1 : 0;
    frame_->top_field_first = params_.topFieldFirst ? 1 : 0;
    frame_->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context_, frame_) < 0)
        return kEncFrameNotEncoded;
    return Drain();
}

int32_t LavcVideoEncoder::Flush() {
    if (!context_ || flushed_)
        return kEncOk;
    flushed_ = true;
    avcodec_send_frame(context_, nullptr);
    return Drain();
}

int32_t LavcVideoEncoder::Drain() {
    while (true) {
        const int received = avcodec_receive_packet(context_, packet_);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return kEncOk;
        if (received < 0)
            return kEncFrameNotEncoded;
        const bool written = Emit(*packet_);
        av_packet_unref(packet_);
        if (!written)
            return kEncGeneralError;
    }
}

bool LavcVideoEncoder::Emit(const AVPacket& packet) {
    if (!WriteAll(output_, packet.data, static_cast<size_t>(packet.size)))
        return false;
    // Zero bytes may stand before any MPEG-2 start code: they fill a picture up to its constant size.
    uint32_t count = static_cast<uint32_t>(packet.size);
    if (params_.constantFrameBytes > packet.size) {
        const std::vector<uint8_t> zeros(static_cast<size_t>(params_.constantFrameBytes - packet.size), 0);
        if (!WriteAll(output_, zeros.data(), zeros.size()))
            return false;
        count = static_cast<uint32_t>(params_.constantFrameBytes);
    }
    uint8_t flags = 0;
    const bool key = packet.flags & AV_PKT_FLAG_KEY;
    int picture_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_P;
    size_t stats_size = 0;
    if (const uint8_t* stats = av_packet_get_side_data(&packet, AV_PKT_DATA_QUALITY_STATS, &stats_size);
        stats && stats_size >= 5) {
        picture_type = stats[4];
    }
    if (key)
        flags = 0x80 | (params_.record.mediaType == kMediaMpeg2Video ? 0x40 : 0);
    else if (picture_type == AV_PICTURE_TYPE_B)
        flags = 0x33;
    else
        flags = 0x22;
    uint8_t info[kSampleInfoSize] = {};
    const int64_t display = packet.pts;
    const int64_t decode = stored_++;
    std::memcpy(info + kSampleInfoByteCountOffset, &count, sizeof count);
    info[kSampleInfoFlagsOffset] = flags;
    std::memcpy(info + kSampleInfoDisplayOffset, &display, sizeof display);
    std::memcpy(info + kSampleInfoDecodeOffset, &decode, sizeof decode);
    return output_->auxinfo(output_, 0, kAuxSampleInfo, info, sizeof info) == 0;
}

}  // namespace codecsdk
