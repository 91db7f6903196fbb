#include "ffwriter/VideoOutStream.h"

#include <climits>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "ErrorReport.h"
#include "FfmpegErrorText.h"
#include "PixelFormats.h"
#include "ffwriter/FfmpegCompat.h"
#include "kr/Rescale.h"

namespace Reelkit {
namespace {

constexpr int32_t kFieldOrderInterlacedBit = 8;
constexpr int32_t kFieldOrderTopFirstBit = 2;
constexpr int32_t kKeyFrameFlags = 9;
constexpr AVRational kHundredNanoseconds{1, 10000000};

// An H.264 sequence parameter set, or an access unit delimiter of an intra picture.
bool StartsWithKeyFrameUnit(const uint8_t* data, int32_t size) {
    static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
    static constexpr uint8_t kIntraDelimiter[] = {0, 0, 0, 1, 9, 0x10, 0, 0, 0};
    if (size >= 5 && std::memcmp(data, kStartCode, 4) == 0 && (data[4] == 0x67 || data[4] == 0x27)) {
        return true;
    }
    return size >= 9 && std::memcmp(data, kIntraDelimiter, 9) == 0;
}

}  // namespace

AVRational display_to_sample_aspect(int32_t width, int32_t height, int32_t num, int32_t den) {
    if (num == 0 || den == 0 || width <= 0 || height <= 0) {
        return AVRational{1, 1};
    }
    if (width == 720 && (height == 480 || height == 486) && num == 16 && den == 9) {
        return AVRational{96, 81};
    }
    // 64-bit products: the same results for every real size, and no overflow for odd ones.
    const int64_t base = (static_cast<int64_t>(width) * height * num) / (static_cast<int64_t>(width) * den);
    const int64_t divisor = Gcd(width, base);
    if (divisor == 0 || base / divisor > INT32_MAX) {
        return AVRational{1, 1};
    }
    // A ratio too large to keep unreduced is given reduced.
    if (base / divisor < 200 || base > INT32_MAX) {
        return AVRational{static_cast<int>(base / divisor), static_cast<int>(width / divisor)};
    }
    return AVRational{static_cast<int>(base), width};
}

AVFieldOrder EncoderFieldOrder(int32_t fieldOrder, AVCodecID codec) {
    if (fieldOrder == kFieldOrderProgressive) {
        return AV_FIELD_PROGRESSIVE;
    }
    // An unknown order stays unknown rather than being declared bottom field first.
    if (fieldOrder == kFieldOrderUnknown) {
        return AV_FIELD_UNKNOWN;
    }
    if (codec == AV_CODEC_ID_MJPEG) {
        return fieldOrder == kFieldOrderTopFirst ? AV_FIELD_TT : AV_FIELD_BB;
    }
    return fieldOrder == kFieldOrderTopFirst ? AV_FIELD_TB : AV_FIELD_BT;
}

CVideoOutStream::CVideoOutStream(std::shared_ptr<AVFormatContext> formatContext)
    : COutputStream(std::move(formatContext), AVMEDIA_TYPE_VIDEO) {}

CVideoOutStream::~CVideoOutStream() {
    m_swsContext.reset();
}

void CVideoOutStream::FreeScaler(SwsContext* context) {
    AvLib::Instance().sws_freeContext(context);
}

void CVideoOutStream::create(const VideoFormat& format, kr::SimpleView<char> codecName, int32_t pixelFormat,
                             AVDictionary** codecOptions, AVDictionary** metadata, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CVideoOutStream::create";
    AvLib& av = AvLib::Instance();
    m_srcPixFmt = PixelFormatToAVPixelFormat(format.pixelFormat);
    if (m_srcPixFmt == -1) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Pixel format not supported", kFunction);
        return;
    }
    if (format.rateNum <= 0 || format.rateDen <= 0 || format.width <= 0 || format.height <= 0) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Video format not supported", kFunction);
        return;
    }
    const int32_t wanted = pixelFormat == -1 ? format.pixelFormat : pixelFormat;
    const AVCodec* codec = nullptr;
    if (!add_stream(&codec, metadata, m_formatContext->oformat->video_codec, codecName, err)) {
        return;
    }
    AVCodecContext* context = CodecContext();
    context->codec_id = codec->id;
    AVDictionary* options = codecOptions ? *codecOptions : nullptr;
    const int64_t bitRate = LeadingNumberOfPrefixedOption(options, "b");
    if (bitRate > 0) {
        context->bit_rate = bitRate;
    }
    const auto gop = static_cast<int32_t>(LeadingNumberOfPrefixedOption(options, "g"));
    if (gop > 0) {
        context->gop_size = gop;
    }
    context->width = format.width;
    context->height = format.height;
    m_frameRate = AVRational{format.rateNum, format.rateDen};
    m_stream->time_base = AVRational{format.rateDen, format.rateNum};
    context->time_base = m_stream->time_base;
    context->framerate = m_frameRate;
    const AVRational aspect =
        format.aspectDen != 0
            ? display_to_sample_aspect(format.width, format.height, format.aspectNum, format.aspectDen)
            : AVRational{0, 1};
    context->sample_aspect_ratio = aspect;
    m_stream->sample_aspect_ratio = aspect;
    int32_t encoderFormat = -1;
    if (codec->pix_fmts) {
        const int32_t wantedAv = PixelFormatToAVPixelFormat(wanted);
        const AVPixFmtDescriptor* descriptor =
            wantedAv == -1 ? nullptr : av.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(wantedAv));
        const int hasAlpha = descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) != 0 ? 1 : 0;
        encoderFormat = av.avcodec_find_best_pix_fmt_of_list(
            codec->pix_fmts, static_cast<AVPixelFormat>(wantedAv), hasAlpha, nullptr);
    }
    if (encoderFormat == -1) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Could not open video codec: pix_fmt == AV_PIX_FMT_NONE",
                     kFunction);
        return;
    }
    context->pix_fmt = static_cast<AVPixelFormat>(encoderFormat);
    m_fieldOrder = format.fieldOrder;
    context->field_order = EncoderFieldOrder(format.fieldOrder, codec->id);
    if ((format.fieldOrder & kFieldOrderInterlacedBit) != 0) {
        context->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    }
    open_codec(codec, options, err);
}

bool CVideoOutStream::open_codec(const AVCodec* codec, AVDictionary* options, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CVideoOutStream::open_codec";
    AvLib& av = AvLib::Instance();
    AVDictionary* own = nullptr;
    av.av_dict_copy(&own, options, 0);
    av.av_dict_set(&own, "threads", "auto", 0);
    av.av_dict_set(&own, "refcounted_frames", "1", 0);
    int result = av.avcodec_open2(CodecContext(), codec, &own);
    av.av_dict_free(&own);
    if (result < 0) {
        return KR_SET_ERROR(err, kr::E_FAIL,
                            fmt::format("Could not open video codec: {}", ffmpeg_error_text(result)).c_str(),
                            kFunction);
    }
    result = av.avcodec_parameters_from_context(m_stream->codecpar, CodecContext());
    if (result < 0) {
        return KR_SET_ERRNO(
            err, kr::kErrnoInvalidArgument,
            fmt::format("Could not copy the stream parameters. {}\n", ffmpeg_error_text(result)).c_str(),
            kFunction);
    }
    return true;
}

bool CVideoOutStream::create_encoded(const VideoFormat& format, kr::SimpleView<char> codecName,
                                     AVDictionary**, AVDictionary** metadata,
                                     const kr::SimpleView<unsigned char>* extradata, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CVideoOutStream::create_encoded";
    AvLib& av = AvLib::Instance();
    m_srcPixFmt = -1;
    if (CodecContext() || m_stream) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid state", kFunction);
    }
    const std::string name = kr::ToString(codecName);
    const AVCodecDescriptor* descriptor = av.avcodec_descriptor_get_by_name(name.c_str());
    if (!descriptor || descriptor->type != AVMEDIA_TYPE_VIDEO) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "codec not supported", kFunction);
    }
    if (format.rateNum <= 0 || format.rateDen <= 0) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Video format not supported", kFunction);
    }
    m_stream = av.avformat_new_stream(m_formatContext.get(), nullptr);
    if (!m_stream) {
        return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not allocate stream", kFunction);
    }
    m_streamIndex = static_cast<int32_t>(m_formatContext->nb_streams) - 1;
    m_stream->id = m_streamIndex;
    if (metadata) {
        m_stream->metadata = *metadata;
        *metadata = nullptr;
    }
    m_frameRate = AVRational{format.rateNum, format.rateDen};
    m_stream->time_base = AVRational{format.rateDen, format.rateNum};
    m_stream->r_frame_rate = m_frameRate;
    m_stream->start_time = 0;
    m_stream->sample_aspect_ratio =
        format.aspectDen != 0
            ? display_to_sample_aspect(format.width, format.height, format.aspectNum, format.aspectDen)
            : AVRational{0, 1};
    AVCodecParameters* parameters = m_stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = descriptor->id;
    if (descriptor->id == AV_CODEC_ID_H264) {
        parameters->codec_tag = MKTAG('a', 'v', 'c', '1');
    } else if (descriptor->id == AV_CODEC_ID_HEVC) {
        parameters->codec_tag = MKTAG('h', 'v', 'c', '1');
    }
    parameters->format = PixelFormatToAVPixelFormat(format.pixelFormat);
    parameters->width = format.width;
    parameters->height = format.height;
    parameters->video_delay = 0;
    parameters->sample_aspect_ratio = m_stream->sample_aspect_ratio;
    parameters->field_order = EncoderFieldOrder(format.fieldOrder, descriptor->id);
    if (extradata && extradata->data && extradata->size != 0) {
        const size_t size = static_cast<size_t>(extradata->size);
        auto* bytes = static_cast<uint8_t*>(av.av_malloc(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!bytes) {
            return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not allocate the extradata",
                                kFunction);
        }
        std::memcpy(bytes, extradata->data, size);
        std::memset(bytes + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        parameters->extradata = bytes;
        parameters->extradata_size = static_cast<int>(size);
    }
    return true;
}

bool CVideoOutStream::write_frame(const VideoFrame& frame, kr::IError& err) {
    err.Clear();
    if (!CodecContext()) {
        return true;
    }
    AVFramePtr input = init_input_frame(frame, err);
    if (!input) {
        return false;
    }
    return convert_and_encode(std::move(input), err);
}

AVFramePtr CVideoOutStream::init_input_frame(const VideoFrame& frame, kr::IError& err) {
    AvLib& av = AvLib::Instance();
    const int32_t pixelFormat = PixelFormatToAVPixelFormat(frame.format.pixelFormat);
    if (!m_inputFrame) {
        m_inputFrame = alloc_picture(pixelFormat, frame.format.width, frame.format.height, false, err);
    } else {
        m_inputFrame->format = pixelFormat;
        m_inputFrame->width = frame.format.width;
        m_inputFrame->height = frame.format.height;
    }
    if (!m_inputFrame) {
        return {};
    }
    AVFrame* input = m_inputFrame.get();
    AVRational aspect = m_stream->sample_aspect_ratio;
    if (frame.format.aspectDen != 0) {
        const AVRational own = display_to_sample_aspect(frame.format.width, frame.format.height,
                                                        frame.format.aspectNum, frame.format.aspectDen);
        if (own.num >= 1 && own.den > 0) {
            aspect = own;
        }
    }
    input->sample_aspect_ratio = aspect;
    for (int plane = 0; plane < 4; ++plane) {
        input->data[plane] = frame.planes[plane];
        input->linesize[plane] = frame.strides[plane];
    }
    input->extended_data = input->data;
    input->pts = av.av_rescale_q(frame.time, kHundredNanoseconds, CodecContext()->time_base);
    input->color_range = static_cast<AVColorRange>(frame.format.colorRange);
    input->color_primaries = static_cast<AVColorPrimaries>(frame.format.colorPrimaries);
    input->color_trc = static_cast<AVColorTransferCharacteristic>(frame.format.colorTransfer);
    input->colorspace = static_cast<AVColorSpace>(frame.format.colorMatrix);
    input->chroma_location = static_cast<AVChromaLocation>(frame.format.chromaLocation);
    MarkFields(input, frame.format.fieldOrder);
    return m_inputFrame;
}

bool CVideoOutStream::write_chunk(kr::SimpleView<unsigned char> bytes, kr::IError& err) {
    err.Clear();
    if (!CodecContext()) {
        return true;
    }
    AVFramePtr input = init_input_frame(bytes, err);
    if (!err.IsOk()) {
        return false;
    }
    return convert_and_encode(std::move(input), err);
}

AVFramePtr CVideoOutStream::init_input_frame(kr::SimpleView<unsigned char> bytes, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CVideoOutStream::init_input_frame";
    AvLib& av = AvLib::Instance();
    if (bytes.size == 0 || !bytes.data) {
        return {};
    }
    AVCodecContext* context = CodecContext();
    if (!m_inputFrame) {
        m_inputFrame = alloc_picture(m_srcPixFmt, context->width, context->height, false, err);
    }
    if (!m_inputFrame) {
        return {};
    }
    AVFrame* input = m_inputFrame.get();
    input->format = m_srcPixFmt;
    input->width = context->width;
    input->height = context->height;
    input->sample_aspect_ratio = m_stream->sample_aspect_ratio;
    input->extended_data = input->data;
    const int needed =
        av.av_image_fill_arrays(input->data, input->linesize, bytes.data,
                                static_cast<AVPixelFormat>(m_srcPixFmt), context->width, context->height, 1);
    if (needed < 0 || static_cast<int64_t>(static_cast<int32_t>(bytes.size)) < needed ||
        bytes.size > static_cast<uint64_t>(INT32_MAX)) {
        input->extended_data = nullptr;
        av.av_frame_unref(input);
        m_inputFrame.reset();
        const int code = needed < 0 ? needed : AVERROR(EINVAL);
        KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory,
                     fmt::format("Error allocation video frame data: {}", ffmpeg_error_text(code)).c_str(),
                     kFunction);
        return {};
    }
    input->pts = AV_NOPTS_VALUE;
    // Without its marks an interlaced chunk would be scaled across its fields and coded
    // in the wrong field order.
    MarkFields(input, m_fieldOrder);
    return m_inputFrame;
}

void CVideoOutStream::MarkFields(AVFrame* picture, int32_t fieldOrder) {
    ffcompat::SetInterlaced(picture, (fieldOrder & kFieldOrderInterlacedBit) != 0,
                            (fieldOrder & kFieldOrderTopFirstBit) != 0);
}

bool CVideoOutStream::flush(kr::IError& err) {
    return write_chunk(kr::SimpleView<unsigned char>{}, err);
}

// A picture in another format, or of another size than the encoder's, goes through the
// scaler: the encoder must never read beyond a smaller picture.
bool CVideoOutStream::convert_and_encode(AVFramePtr frame, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CVideoOutStream::convert_and_encode";
    err.Clear();
    AVCodecContext* context = CodecContext();
    if (!context) {
        return true;
    }
    AvLib& av = AvLib::Instance();
    if (frame && (frame->format != context->pix_fmt || frame->width != context->width ||
                  frame->height != context->height)) {
        AVFramePtr output = get_output_picture(err);
        if (!output) {
            return false;
        }
        if (av.av_frame_make_writable(output.get()) < 0) {
            return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not make_writable", kFunction);
        }
        if (!Scale(*frame, *output, err)) {
            return false;
        }
        av.av_frame_copy_props(output.get(), frame.get());
        frame = output;
    }
    if (frame && frame->pts == AV_NOPTS_VALUE) {
        frame->pts = m_nextPts++;
    }
    encode(frame, err);
    unref_frame();
    return err.IsOk();
}

bool CVideoOutStream::Scale(const AVFrame& input, AVFrame& output, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CVideoOutStream::convert_and_encode";
    AvLib& av = AvLib::Instance();
    const bool fields = ffcompat::IsInterlaced(&input);
    int inHeight = fields ? input.height / 2 : input.height;
    // The scaler reads a field's chroma lines rounded up: with an odd number of lines per
    // field a vertically subsampled picture's second field would end one chroma line beyond
    // the caller's buffer, so the last line of each field is left out.
    const AVPixFmtDescriptor* inputLayout = av.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(input.format));
    if (fields && inputLayout && inputLayout->log2_chroma_h > 0 && inHeight % 2 != 0) {
        --inHeight;
    }
    const int outHeight = fields ? output.height / 2 : output.height;
    m_swsContext.reset(av.sws_getCachedContext(
        m_swsContext.release(), input.width, inHeight, static_cast<AVPixelFormat>(input.format), output.width,
        outHeight, static_cast<AVPixelFormat>(output.format), SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
    if (!m_swsContext || inHeight <= 0 || outHeight <= 0) {
        return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not initialize the conversion context",
                            kFunction);
    }
    if (!fields) {
        av.sws_scale(m_swsContext.get(), input.data, input.linesize, 0, input.height, output.data,
                     output.linesize);
        return true;
    }
    // Each field on its own, through doubled strides; the second pass starts one line down.
    const uint8_t* inPlanes[4];
    uint8_t* outPlanes[4];
    int inStrides[4];
    int outStrides[4];
    for (int field = 0; field < 2; ++field) {
        for (int plane = 0; plane < 4; ++plane) {
            inPlanes[plane] = input.data[plane] ? input.data[plane] + field * input.linesize[plane] : nullptr;
            outPlanes[plane] =
                output.data[plane] ? output.data[plane] + field * output.linesize[plane] : nullptr;
            inStrides[plane] = input.linesize[plane] * 2;
            outStrides[plane] = output.linesize[plane] * 2;
        }
        av.sws_scale(m_swsContext.get(), inPlanes, inStrides, 0, inHeight, outPlanes, outStrides);
    }
    return true;
}

AVFramePtr CVideoOutStream::get_output_picture(kr::IError& err) {
    if (!m_frame) {
        AVCodecContext* context = CodecContext();
        m_frame = alloc_picture(context->pix_fmt, context->width, context->height, true, err);
        if (!m_frame) {
            KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not allocate output frame",
                         "Reelkit::CVideoOutStream::convert_and_encode");
        }
    }
    return m_frame;
}

AVFramePtr CVideoOutStream::alloc_picture(int32_t pixelFormat, int32_t width, int32_t height,
                                          bool withBuffers, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CVideoOutStream::alloc_picture";
    AVFramePtr picture = frame_alloc();
    if (!picture) {
        KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not allocate video frame", kFunction);
        return {};
    }
    picture->format = pixelFormat;
    picture->width = width;
    picture->height = height;
    if (!withBuffers) {
        return picture;
    }
    const int result = AvLib::Instance().av_frame_get_buffer(picture.get(), 32);
    if (result < 0) {
        KR_SET_ERRNO(
            err, kr::kErrnoNotEnoughMemory,
            fmt::format("Could not allocate video frame data: {}", ffmpeg_error_text(result)).c_str(),
            kFunction);
        return {};
    }
    return picture;
}

bool CVideoOutStream::write_chunk(const BitstreamPacket* record, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CVideoOutStream::write_chunk";
    AvLib& av = AvLib::Instance();
    if (!record || !m_stream || !record->data || record->size < 0 || record->offset < 0) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid packet", kFunction);
    }
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(
        av.av_packet_alloc(), [](AVPacket* owned) { AvLib::Instance().av_packet_free(&owned); });
    if (!packet) {
        return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not allocate a packet", kFunction);
    }
    const int64_t offset =
        av.av_rescale_q_rnd(m_stream->start_time, m_stream->time_base, kHundredNanoseconds, AV_ROUND_DOWN);
    packet->pts = record->pts + offset;
    packet->dts = record->dts + offset;
    packet->stream_index = m_stream->index;
    packet->data = const_cast<uint8_t*>(record->data + record->offset);
    packet->size = record->size;
    if ((record->flags & kKeyFrameFlags) != 0 || StartsWithKeyFrameUnit(packet->data, packet->size)) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    return write_packet(&kHundredNanoseconds, packet.get(), err);
}

void CVideoOutStream::unref_frame() {
    AvLib& av = AvLib::Instance();
    if (m_inputFrame) {
        m_inputFrame->pts = AV_NOPTS_VALUE;
        m_inputFrame->extended_data = nullptr;
        av.av_frame_unref(m_inputFrame.get());
    }
    if (m_frame) {
        m_frame->pts = AV_NOPTS_VALUE;
    }
}

void CVideoOutStream::reset_frame() {
    unref_frame();
    m_inputFrame.reset();
    m_frame.reset();
}

void CVideoOutStream::close() {
    COutputStream::close();
    m_swsContext.reset();
}

}  // namespace Reelkit
