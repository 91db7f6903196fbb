/*
 * Encodes uncompressed pictures with libavcodec and hands the result to a bufstream, bytes first
 * and then a record describing each coded picture. Open sets up the codec and announces the
 * stream; each Encode call converts one picture into the single frame_ buffer, sends it to the
 * codec and drains the packets that are ready. Flush ends the input and drains the rest, after
 * which Encode refuses further pictures. Packets may come out later than their pictures and in
 * another order, so display numbers travel with the codec while storage numbers are counted on
 * output. The scaler and the v210 buffer are kept between pictures and rebuilt when the input
 * changes.
 */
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

// The first character lands in the lowest byte, so 'N','V','1','2' gives 0x3231564E. Going through
// uint8_t keeps a negative char from spreading its sign over the higher bytes.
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
    // A stream without a chunksize callback gets pieces of 1 MiB. The lower bound of 1 matters:
    // with a chunk of 0 the loop would never shorten the data.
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

namespace {

// The picture layouts the encoders take, as libavcodec pixel formats. v210 is unpacked first; the
// formats marked swap carry V before U.
struct SourceFormat {
    uint32_t fourcc;
    AVPixelFormat format;
    // Matters for planar layouts only: the planes stay in memory order until Convert swaps them.
    bool vBeforeU;
};
constexpr uint32_t kV210 = Fourcc('v', '2', '1', '0');
constexpr SourceFormat kSources[] = {
    {Fourcc('U', 'Y', 'V', 'Y'), AV_PIX_FMT_UYVY422, false},
    {Fourcc('H', 'D', 'Y', 'C'), AV_PIX_FMT_UYVY422, false},
    {Fourcc('Y', 'U', 'Y', '2'), AV_PIX_FMT_YUYV422, false},
    {Fourcc('Y', 'U', 'Y', 'V'), AV_PIX_FMT_YUYV422, false},
    {Fourcc('Y', 'V', 'Y', 'U'), AV_PIX_FMT_YVYU422, false},
    {Fourcc('I', '4', '2', '0'), AV_PIX_FMT_YUV420P, false},
    {Fourcc('I', 'Y', 'U', 'V'), AV_PIX_FMT_YUV420P, false},
    {Fourcc('Y', 'V', '1', '2'), AV_PIX_FMT_YUV420P, true},
    {Fourcc('I', 'M', 'C', '2'), AV_PIX_FMT_YUV420P, true},
    {Fourcc('I', 'M', 'C', '4'), AV_PIX_FMT_YUV420P, false},
    {Fourcc('I', '4', '2', '2'), AV_PIX_FMT_YUV422P, false},
    {Fourcc('Y', 'V', '1', '6'), AV_PIX_FMT_YUV422P, true},
    {Fourcc('N', 'V', '1', '2'), AV_PIX_FMT_NV12, false},
    {Fourcc('P', '0', '1', '0'), AV_PIX_FMT_P010LE, false},
    {Fourcc('P', '2', '1', '0'), AV_PIX_FMT_P210LE, false},
    {Fourcc('X', '0', '1', '0'), AV_PIX_FMT_YUV420P10LE, false},
    {Fourcc('W', '0', '1', '0'), AV_PIX_FMT_YUV420P10LE, true},
    {Fourcc('Y', '3', 11, 10), AV_PIX_FMT_YUV420P10LE, false},
    {Fourcc('X', '2', '1', '0'), AV_PIX_FMT_YUV422P10LE, false},
    {Fourcc('W', '2', '1', '0'), AV_PIX_FMT_YUV422P10LE, true},
    {Fourcc('Y', '3', 10, 10), AV_PIX_FMT_YUV422P10LE, false},
    {kV210, AV_PIX_FMT_YUV422P10LE, false},
    {Fourcc('B', 'G', 'R', 'A'), AV_PIX_FMT_BGRA, false},
    {Fourcc('B', 'G', 'R', '3'), AV_PIX_FMT_BGR24, false},
};

// The returned pointer refers to the static table, so callers may keep it; a fourcc that is not
// listed gives null.
const SourceFormat* SourceOf(uint32_t fourcc) {
    for (const SourceFormat& source : kSources)
        if (source.fourcc == fourcc)
            return &source;
    return nullptr;
}

// Six pixels of 10-bit 4:2:2 in each four little-endian words: Cb Y Cr, Y Cb Y, Cr Y Cb, Y Cr Y.
void UnpackV210Line(const uint8_t* line, int width, uint16_t* y, uint16_t* u, uint16_t* v) {
    // Each group of 16 bytes yields up to six luma and three chroma pairs. The luma count ends the
    // loop, so a width of 1280 takes 213 full groups and two pixels of another.
    int luma = 0, chroma = 0;
    for (int group = 0; luma < width; ++group) {
        uint32_t w[4];
        std::memcpy(w, line + static_cast<size_t>(group) * 16, sizeof w);
        // Once the words are split, the twelve samples run Cb Y Cr Y three times over, which is
        // why a pair starts at every fourth sample below.
        const uint16_t s[12] = {
            uint16_t(w[0] & 0x3FF), uint16_t(w[0] >> 10 & 0x3FF), uint16_t(w[0] >> 20 & 0x3FF),
            uint16_t(w[1] & 0x3FF), uint16_t(w[1] >> 10 & 0x3FF), uint16_t(w[1] >> 20 & 0x3FF),
            uint16_t(w[2] & 0x3FF), uint16_t(w[2] >> 10 & 0x3FF), uint16_t(w[2] >> 20 & 0x3FF),
            uint16_t(w[3] & 0x3FF), uint16_t(w[3] >> 10 & 0x3FF), uint16_t(w[3] >> 20 & 0x3FF)};
        for (int pair = 0; pair < 3 && luma < width; ++pair) {
            u[chroma] = s[pair * 4];
            y[luma++] = s[pair * 4 + 1];
            v[chroma++] = s[pair * 4 + 2];
            // With an odd width the last pair has only one luma sample, and the second must not be
            // written.
            if (luma < width)
                y[luma++] = s[pair * 4 + 3];
        }
    }
}

// The converter's slice threads: a 1080-line picture takes one thread some 4 ms, a tenth of a frame period on
// the writer's own thread, where it would hold back the encoder's threads. A fixed count keeps the pictures
// the same on every machine.
constexpr int kScalerThreads = 4;

SwsContext* NewScaler(int sourceWidth, int sourceLines, AVPixelFormat sourceFormat, int targetWidth,
                      int targetLines, AVPixelFormat targetFormat) {
    // The context is built through options because the thread count has to be set before
    // sws_init_context. The caller owns the result and frees it with sws_freeContext.
    SwsContext* scaler = sws_alloc_context();
    if (!scaler)
        return nullptr;
    const bool set = av_opt_set_int(scaler, "srcw", sourceWidth, 0) >= 0 &&
                     av_opt_set_int(scaler, "srch", sourceLines, 0) >= 0 &&
                     av_opt_set_int(scaler, "src_format", sourceFormat, 0) >= 0 &&
                     av_opt_set_int(scaler, "dstw", targetWidth, 0) >= 0 &&
                     av_opt_set_int(scaler, "dsth", targetLines, 0) >= 0 &&
                     av_opt_set_int(scaler, "dst_format", targetFormat, 0) >= 0 &&
                     av_opt_set_int(scaler, "sws_flags", SWS_BICUBIC, 0) >= 0 &&
                     av_opt_set_int(scaler, "threads", kScalerThreads, 0) >= 0;
    if (!set || sws_init_context(scaler, nullptr, nullptr) < 0) {
        sws_freeContext(scaler);
        return nullptr;
    }
    return scaler;
}

// Passed as the free callback of the buffers in Scale. Without a callback av_buffer_create would
// fall back to av_free, which must not touch planes that belong to the caller or to frame_.
void KeepBytes(void*, uint8_t*) {}

}  // namespace

int PixelFormatOfFourcc(uint32_t fourcc) {
    // For v210 this names the planar format it is unpacked to, not its layout in memory.
    const SourceFormat* source = SourceOf(fourcc);
    return source ? source->format : -1;
}

bool PlanesOfPackedPicture(uint32_t fourcc, uint8_t* data, int32_t stride, int32_t width, int32_t lines,
                           EncoderPlane planes[4]) {
    // Works out where the planes lie in one contiguous picture, taking stride as the bytes of a
    // luma line. Planes come out in memory order, so for YV12 planes[1] is V and Convert does the
    // swap. Planes the layout does not use stay empty.
    const SourceFormat* source = SourceOf(fourcc);
    if (!source || !data || stride <= 0 || width <= 0 || lines <= 0)
        return false;
    for (int p = 0; p < 4; ++p)
        planes[p] = {};
    planes[0] = {data, stride, width, lines, 0};
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(source->format);
    // The table gives v210 a planar format, yet its picture is one packed plane, hence the
    // separate test.
    if (fourcc == kV210 || !(layout->flags & AV_PIX_FMT_FLAG_PLANAR))
        return true;
    // Rounds up, so a 4:2:0 picture with an odd number of lines keeps a chroma line for its last
    // luma line: 575 lines give 288.
    const int32_t chroma_lines = AV_CEIL_RSHIFT(lines, layout->log2_chroma_h);
    const int32_t chroma_width = AV_CEIL_RSHIFT(width, layout->log2_chroma_w);
    uint8_t* chroma = data + static_cast<size_t>(stride) * lines;
    if (fourcc == Fourcc('I', 'M', 'C', '2') || fourcc == Fourcc('I', 'M', 'C', '4')) {
        // Both chroma planes side by side in lines of the full stride.
        planes[1] = {chroma, stride, chroma_width, chroma_lines, 0};
        planes[2] = {chroma + stride / 2, stride, chroma_width, chroma_lines, 0};
    } else if (layout->nb_components == 3 && layout->comp[1].plane == 1 && layout->comp[2].plane == 1) {
        planes[1] = {chroma, stride, chroma_width, chroma_lines, 0};  // interleaved chroma (NV12, P010)
    } else {
        // A YV12 picture of 720x576 with stride 720 has a chroma stride of 360: the first chroma
        // plane starts at 720 * 576 = 414720 and the second 360 * 288 = 103680 bytes later.
        const int32_t chroma_stride = stride >> layout->log2_chroma_w;
        planes[1] = {chroma, chroma_stride, chroma_width, chroma_lines, 0};
        planes[2] = {chroma + static_cast<size_t>(chroma_stride) * chroma_lines, chroma_stride, chroma_width,
                     chroma_lines, 0};
    }
    return true;
}

LavcVideoEncoder::~LavcVideoEncoder() {
    // These calls all accept null, so members that were not allocated need no test. The output
    // stream is not released here: output_ is a borrowed pointer that has to stay valid while
    // pictures are encoded or flushed.
    sws_freeContext(scaler_);
    av_frame_free(&sourceView_);
    av_frame_free(&targetView_);
    av_frame_free(&unpacked_);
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
    sourceView_ = av_frame_alloc();
    targetView_ = av_frame_alloc();
    if (!context_ || !frame_ || !packet_ || !sourceView_ || !targetView_)
        return kEncOutOfMemory;
    context_->width = params.width;
    context_->height = params.height;
    context_->pix_fmt = static_cast<AVPixelFormat>(params.pixelFormat);
    // One tick is one picture, which is why Encode can simply count pts up by one.
    context_->time_base = {params.rateDen, params.rateNum};
    context_->framerate = {params.rateNum, params.rateDen};
    // Turns the display aspect into the shape of a pixel: 16:9 at 720x576 gives 16 * 576 : 9 * 720
    // = 9216:6480, which av_reduce brings down to 64:45.
    context_->sample_aspect_ratio = {params.record.aspectNum * params.height,
                                     params.record.aspectDen * params.width};
    av_reduce(&context_->sample_aspect_ratio.num, &context_->sample_aspect_ratio.den,
              context_->sample_aspect_ratio.num, context_->sample_aspect_ratio.den, 1 << 30);
    // For this and the following limits, a value of zero or less leaves the libavcodec default in
    // place.
    if (params.bitRate > 0)
        context_->bit_rate = params.bitRate;
    if (params.maxRate > 0)
        context_->rc_max_rate = params.maxRate;
    if (params.minRate > 0)
        context_->rc_min_rate = params.minRate;
    if (params.bufferBits > 0) {
        context_->rc_buffer_size = static_cast<int>(params.bufferBits);
        // The rate control model starts with a full buffer.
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
    // Set after the scene-cut entry, so an option of the same name given by the caller replaces
    // it.
    for (const auto& [key, value] : params.options)
        av_dict_set(&options, key.c_str(), value.c_str(), 0);
    const int opened = avcodec_open2(context_, codec, &options);
    // avcodec_open2 takes out the options it knows and leaves the others in the dictionary. The
    // name is copied because the key goes away with av_dict_free.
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
        // The codec did open, but an option it ignored would silently change the result, so the
        // context is dropped. With context_ null again, Encode refuses pictures.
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
    // Goes out before any picture data, from a local copy because params is const. The stream
    // answers 0 when it accepts the record.
    EncoderRecord record = params.record;
    const uint32_t sent = output_->auxinfo(output_, 0, kAuxEncoderRecord, &record, sizeof record);
    return sent == 0 ? kEncOk : kEncGeneralError;
}

int32_t LavcVideoEncoder::Unpack(const EncoderPlane& packed) {
    const int width = packed.width, height = packed.lines;
    // A v210 line is laid out in blocks of 48 pixels and 128 bytes: 1280 pixels need 27 blocks, or
    // 3456 bytes. A shorter stride would let the unpacking read past the line.
    if (static_cast<int64_t>(packed.stride) < (static_cast<int64_t>(width) + 47) / 48 * 128)
        return kEncNotSupported;
    if (!unpacked_ || unpacked_->width != width || unpacked_->height != height) {
        av_frame_free(&unpacked_);
        unpacked_ = av_frame_alloc();
        if (!unpacked_)
            return kEncOutOfMemory;
        unpacked_->format = AV_PIX_FMT_YUV422P10LE;
        // Room for a whole last group of six pixels on every line.
        unpacked_->width = (width + 5) / 6 * 6;
        unpacked_->height = height;
        if (av_frame_get_buffer(unpacked_, 0) < 0) {
            av_frame_free(&unpacked_);
            return kEncOutOfMemory;
        }
        // The buffer was allocated for the rounded width, such as 1284 for 1280. The true width
        // goes back in so that the size test above recognises the buffer at the next picture.
        unpacked_->width = width;
    }
    for (int line = 0; line < height; ++line) {
        UnpackV210Line(packed.data + static_cast<ptrdiff_t>(line) * packed.stride, width,
                       reinterpret_cast<uint16_t*>(unpacked_->data[0] + line * unpacked_->linesize[0]),
                       reinterpret_cast<uint16_t*>(unpacked_->data[1] + line * unpacked_->linesize[1]),
                       reinterpret_cast<uint16_t*>(unpacked_->data[2] + line * unpacked_->linesize[2]));
    }
    return kEncOk;
}

int32_t LavcVideoEncoder::Convert(const EncoderPlane planes[4], uint32_t fourcc) {
    // Brings one picture of any listed layout into frame_, below the padTop lines. Plane 0 gives
    // the size of the source, and the scaler changes it to the coded size where they differ.
    const SourceFormat* source = SourceOf(fourcc);
    if (!source || !planes[0].data)
        return kEncNotSupported;
    const int width = planes[0].width;
    const int height = planes[0].lines;
    if (width <= 0 || height <= 0)
        return kEncNotSupported;
    const uint8_t* source_data[4] = {planes[0].data, planes[1].data, planes[2].data, planes[3].data};
    int source_stride[4] = {planes[0].stride, planes[1].stride, planes[2].stride, planes[3].stride};
    if (fourcc == kV210) {
        if (const int32_t unpacked = Unpack(planes[0]); unpacked != kEncOk)
            return unpacked;
        // From here on the source is the unpacked planar copy, already with U before V.
        for (int p = 0; p < 4; ++p) {
            source_data[p] = unpacked_->data[p];
            source_stride[p] = unpacked_->linesize[p];
        }
    } else if (source->vBeforeU) {
        std::swap(source_data[1], source_data[2]);
        std::swap(source_stride[1], source_stride[2]);
    }
    const AVPixFmtDescriptor* source_layout = av_pix_fmt_desc_get(source->format);
    // Each plane that a component lives in must be present: NV12 needs planes 0 and 1, a packed
    // format only plane 0.
    for (int p = 0; p < source_layout->nb_components && p < 4; ++p)
        if (!source_data[source_layout->comp[p].plane])
            return kEncNotSupported;
    // Interlaced pictures in or out of 4:2:0 take their chroma from each field alone.
    const AVPixFmtDescriptor* target = av_pix_fmt_desc_get(context_->pix_fmt);
    const bool field_wise =
        params_.interlaced && ((target && target->log2_chroma_h == 1) ||
                               (source_layout->nb_components >= 3 && source_layout->log2_chroma_h == 1));
    const int rows = field_wise ? 2 : 1;
    // fieldWise_ is stored with the scaler because the scaler is built for field or frame height.
    // Its inputs are the fixed parameters and the fourcc, so it stays right for as long as the
    // scaler is reused.
    if (!scaler_ || scalerFourcc_ != fourcc || scalerWidth_ != width || scalerHeight_ != height) {
        sws_freeContext(scaler_);
        // With a coded height of 1088, 8 lines of padding and field-wise work, the target is (1088
        // - 8) / 2 = 540 lines. On failure scaler_ is null, so the next picture tries again.
        scaler_ = NewScaler(width, height / rows, source->format, context_->width,
                            (context_->height - params_.padTop) / rows, context_->pix_fmt);
        if (!scaler_)
            return kEncNotSupported;
        scalerFourcc_ = fourcc;
        scalerWidth_ = width;
        scalerHeight_ = height;
        scalerSourceFormat_ = source->format;
        fieldWise_ = field_wise;
    }
    // The codec may still hold a reference to the frame from an earlier send. In that case this
    // moves frame_ to a new buffer and copies the old content, which also carries the padding
    // lines over.
    if (av_frame_make_writable(frame_) < 0)
        return kEncOutOfMemory;
    if (!fieldWise_) {
        uint8_t* target_data[4] = {};
        const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(context_->pix_fmt);
        for (int p = 0; p < 4 && frame_->data[p]; ++p) {
            // Padding is counted in luma lines, so it shrinks with the chroma height: 8 lines
            // become 4 in 4:2:0.
            const int pad = p == 0 || p == 3 ? params_.padTop : params_.padTop >> layout->log2_chroma_h;
            target_data[p] = frame_->data[p] + static_cast<ptrdiff_t>(pad) * frame_->linesize[p];
        }
        return Scale(source_data, source_stride, height, target_data, frame_->linesize);
    }
    for (int field = 0; field < 2; ++field) {
        const uint8_t* field_source[4] = {};
        int field_stride[4] = {};
        uint8_t* field_target[4] = {};
        int target_stride[4] = {};
        const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(context_->pix_fmt);
        for (int p = 0; p < 4; ++p) {
            if (source_data[p]) {
                field_source[p] = source_data[p] + field * source_stride[p];
                field_stride[p] = source_stride[p] * 2;
            }
            if (frame_->data[p]) {
                const int pad = p == 0 || p == 3 ? params_.padTop : params_.padTop >> layout->log2_chroma_h;
                field_target[p] = frame_->data[p] + static_cast<ptrdiff_t>(pad + field) * frame_->linesize[p];
                target_stride[p] = frame_->linesize[p] * 2;
            }
        }
        if (const int32_t scaled = Scale(field_source, field_stride, height / 2, field_target, target_stride);
            scaled != kEncOk)
            return scaled;
    }
    return kEncOk;
}

int32_t LavcVideoEncoder::Scale(const uint8_t* const source[4], const int sourceStride[4], int sourceLines,
                                uint8_t* const target[4], const int targetStride[4]) {
    // The frame interface takes references to both pictures: buffers that own nothing let it take the planes
    // where they are, and the target's lines are the coded frame's own.
    av_frame_unref(sourceView_);
    av_frame_unref(targetView_);
    // The sizes set on both views have to match those the scaler was built with in Convert.
    sourceView_->format = scalerSourceFormat_;
    sourceView_->width = scalerWidth_;
    sourceView_->height = sourceLines;
    targetView_->format = context_->pix_fmt;
    targetView_->width = context_->width;
    targetView_->height = (context_->height - params_.padTop) / (fieldWise_ ? 2 : 1);
    for (int p = 0; p < 4; ++p) {
        sourceView_->data[p] = const_cast<uint8_t*>(source[p]);
        sourceView_->linesize[p] = sourceStride[p];
        targetView_->data[p] = target[p];
        targetView_->linesize[p] = targetStride[p];
    }
    sourceView_->buf[0] =
        av_buffer_create(sourceView_->data[0], 1, &KeepBytes, nullptr, AV_BUFFER_FLAG_READONLY);
    targetView_->buf[0] = av_buffer_create(targetView_->data[0], 1, &KeepBytes, nullptr, 0);
    if (!sourceView_->buf[0] || !targetView_->buf[0])
        return kEncOutOfMemory;
    const int scaled = sws_scale_frame(scaler_, targetView_, sourceView_);
    // Lets go of the plane pointers, so the views hold nothing of the caller's picture once this
    // returns.
    av_frame_unref(sourceView_);
    av_frame_unref(targetView_);
    return scaled < 0 ? kEncNotSupported : kEncOk;
}

int32_t LavcVideoEncoder::Encode(const EncoderPlane planes[4], uint32_t fourcc) {
    if (!context_ || flushed_)
        return kEncGeneralError;
    // Conversion comes first, so a picture that is refused here is neither announced to the stream
    // nor given a pts.
    const int32_t converted = Convert(planes, fourcc);
    if (converted != kEncOk)
        return converted;
    // The muxer keeps sound at its place against the pictures given, not against those the encoder
    // still holds.
    if (output_->auxinfo(output_, 0, kAuxPictureTaken, nullptr, 0) != 0)
        return kEncGeneralError;
    frame_->pts = nextPts_++;
    frame_->interlaced_frame = params_.interlaced ? 1 : 0;
    frame_->top_field_first = params_.topFieldFirst ? 1 : 0;
    // Leaves the choice of picture type to the encoder; frame_ is reused for every picture.
    frame_->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context_, frame_) < 0)
        return kEncFrameNotEncoded;
    // Emptying the encoder after each picture also keeps the next avcodec_send_frame from being
    // turned away because of output that waits.
    return Drain();
}

int32_t LavcVideoEncoder::Flush() {
    // Flushing twice, or without an open encoder, counts as success and does nothing.
    if (!context_ || flushed_)
        return kEncOk;
    flushed_ = true;
    // A null frame marks the end of input; the encoder then releases the pictures it held back for
    // reordering.
    avcodec_send_frame(context_, nullptr);
    return Drain();
}

int32_t LavcVideoEncoder::Drain() {
    while (true) {
        const int received = avcodec_receive_packet(context_, packet_);
        // Both are normal ends: EAGAIN means the encoder wants another picture first, EOF that a
        // flush has delivered everything.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return kEncOk;
        if (received < 0)
            return kEncFrameNotEncoded;
        const bool written = Emit(*packet_);
        // Released before the result is looked at, so a failed write does not keep the packet's
        // data.
        av_packet_unref(packet_);
        if (!written)
            return kEncGeneralError;
    }
}

bool LavcVideoEncoder::Emit(const AVPacket& packet) {
    // The picture's bytes, filling included, go out before its sample record.
    if (!WriteAll(output_, packet.data, static_cast<size_t>(packet.size)))
        return false;
    // Zero bytes may stand before any MPEG-2 start code: they fill a picture up to its constant size.
    uint32_t count = static_cast<uint32_t>(packet.size);
    // With a constant size of 200000, a packet of 180000 bytes gets 20000 zeros and is reported as
    // 200000. A larger packet goes out as it is, with its own size.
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
    // The fifth byte of the quality statistics is the picture type. Without this data a packet
    // that is not a key picture counts as P.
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
    // The pts is the number Encode gave the picture, while stored_ counts packets as they come
    // out. With two B pictures between references, display runs 0, 3, 1, 2 while decode runs 0, 1,
    // 2, 3.
    const int64_t display = packet.pts;
    const int64_t decode = stored_++;
    std::memcpy(info + kSampleInfoByteCountOffset, &count, sizeof count);
    info[kSampleInfoFlagsOffset] = flags;
    std::memcpy(info + kSampleInfoDisplayOffset, &display, sizeof display);
    std::memcpy(info + kSampleInfoDecodeOffset, &decode, sizeof decode);
    return output_->auxinfo(output_, 0, kAuxSampleInfo, info, sizeof info) == 0;
}

}  // namespace codecsdk
