#include "mc/decoder_dv.h"

#include <cmath>
#include <thread>

#include "AvLib.h"
#include "ErrorCodeFactory.h"
#include "FfmpegErrorText.h"
#include "PixelFormats.h"
#include "codecsdk/mcrecords.h"
#include "kr/Rescale.h"

namespace Reelkit {
namespace {

constexpr const char* kFile = "src/mc/decoder_dv";
constexpr uint32_t kLogDecoderError = 0x4000;
constexpr int32_t kPixelFormatI422 = 30;

bool IsDvFourcc(uint32_t fourcc) {
    return fourcc == MakeFourcc("KRDV") || fourcc == MakeFourcc("DVSD") || fourcc == MakeFourcc("KR25") ||
           fourcc == MakeFourcc("KR50") || fourcc == MakeFourcc("DVH1");
}

double RateValue(Rational rate) {
    return rate.den != 0 ? static_cast<double>(rate.num) / rate.den : 0.0;
}

bool Is(Rational ratio, int32_t num, int32_t den) {
    return ratio.num == num && ratio.den == den;
}

void FreeScaler(SwsContext* context) {
    if (context) {
        AvLib::Instance().sws_freeContext(context);
    }
}

bool IsInterlaced(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    return (frame->flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
    return frame->interlaced_frame != 0;
#endif
}

}  // namespace

int32_t DvSystemFromFormat(int32_t width, int32_t height, Rational rate) {
    const double x = RateValue(rate);
    if (width == 720 && (height == 480 || height == 486)) {
        return 1;
    }
    if (std::fabs(x - 23.976023976023978) < 0.03 || std::fabs(x - 29.97002997002997) < 0.03 ||
        std::fabs(x - 59.94005994005994) < 0.06) {
        return 1;
    }
    if (width == 720 && height == 576) {
        return 0;
    }
    if (std::fabs(x - 25) < 0.01 || std::fabs(x - 50) < 0.01) {
        return 0;
    }
    return -1;
}

uint32_t DvFrameSize(uint32_t fourcc, int32_t system, int32_t height) {
    if (system == -1 || !IsDvFourcc(fourcc)) {
        return 0;
    }
    const uint32_t base = system == 1 ? 120000 : 144000;
    if (fourcc == MakeFourcc("KR50")) {
        return base * 2;
    }
    if (fourcc == MakeFourcc("DVH1")) {
        return height == 1080 ? base * 4 : base * 2;
    }
    return base;
}

Rational SampleAspectFromDisplay(int32_t width, int32_t height, Rational display) {
    // A damaged descriptor's zero size must not reach the division below.
    if (display.num == 0 || display.den == 0 || width <= 0 || height <= 0) {
        return {1, 1};
    }
    if (width == 720 && (height == 480 || height == 486) && Is(display, 16, 9)) {
        return {96, 81};
    }
    const int64_t g =
        static_cast<int64_t>(display.num) * height * width / (static_cast<int64_t>(display.den) * width);
    const int64_t d = Gcd(width, g % width);
    if (d != 0 && g / d < 200) {
        return {static_cast<int32_t>(g / d), static_cast<int32_t>(width / d)};
    }
    return {static_cast<int32_t>(g), width};
}

Rational DisplayAspect(int32_t w, int32_t h, Rational s) {
    if (s.num == s.den || s.num == 0 || s.den == 0) {
        if (w == 720 && (h == 480 || h == 486 || h == 576)) {
            return {4, 3};
        }
        if ((w == 1280 && h == 720) || (w == 3840 && h == 2160) || (w == 1920 && h == 1080)) {
            return {16, 9};
        }
        return {0, 0};
    }
    if (w == 720) {
        if ((Is(s, 10, 11) || Is(s, 8, 9)) && (h == 480 || h == 486)) {
            return {4, 3};
        }
        if (Is(s, 40, 33) && h == 480) {
            return {16, 9};
        }
        if (Is(s, 96, 81) && (h == 480 || h == 486)) {
            return {16, 9};
        }
        if (Is(s, 59, 54) && h == 576) {
            return {4, 3};
        }
        if ((Is(s, 16, 11) || Is(s, 118, 81)) && h == 576) {
            return {16, 9};
        }
        if (h == 576) {
            const double value = static_cast<double>(s.num) / s.den;
            if (Is(s, 16, 15) || std::fabs(value - 1.0666666666666667) < 0.01) {
                return {4, 3};
            }
            if (Is(s, 64, 45) || std::fabs(value - 1.4222222222222223) < 0.01) {
                return {16, 9};
            }
        }
    }
    if (h <= 0) {
        return {0, 0};
    }
    const double d = (static_cast<double>(s.num) / s.den) * (static_cast<double>(w) / h);
    if (std::fabs(-40 - std::trunc(d * -30)) <= 2) {
        return {4, 3};
    }
    if (std::fabs(-160 - std::trunc(d * -90)) <= 4) {
        return {16, 9};
    }
    Rational result{0, 0};
    AvLib::Instance().av_reduce(&result.num, &result.den, static_cast<int64_t>(s.num) * w,
                                static_cast<int64_t>(s.den) * h, 1048576);
    return result;
}

decoder_dv::decoder_dv(mc_base* callbackRecord, const mc_logger* logger)
    : decoder_video(callbackRecord, logger), m_scaler(nullptr, FreeScaler) {
    AvLib& av = AvLib::Instance();
    if (av.GetStatus() == 0) {
        m_target = av.av_frame_alloc();
        m_receiveFrame = av.av_frame_alloc();
    }
}

decoder_dv::~decoder_dv() {
    // Pictures hold frames from the frame pool and the codec: let them go first.
    ResetPictures();
    AvLib& av = AvLib::Instance();
    if (av.GetStatus() == 0) {
        av.av_frame_free(&m_receiveFrame);
        m_scaler.reset();
        av.av_frame_free(&m_target);
        av.av_frame_free(&m_scratch);
    }
    m_context.reset();
}

bool decoder_dv::Init(kr_demuxer* demuxer, int32_t track, Rational frameRate, kr::IError& err) {
    err.Clear();
    if (!decoder_video::Init(demuxer, track, frameRate, err)) {
        return false;
    }
    const uint32_t fourcc = demuxer->GetStreamFourCC(track);
    if (!IsDvFourcc(fourcc)) {
        return false;
    }
    if (!KR_CHECK_AVLIB(err, "Reelkit::decoder_dv::Init") || !m_target || !m_receiveFrame) {
        return false;
    }
    m_decodedPixelFormat = kPixelFormatI422;
    m_native = demuxer->GetVideoStreamFormatNative(track, kPixelFormatI422, err);
    if (!err.IsOk()) {
        return false;
    }
    m_topCrop = m_native.displayY;
    const Rational nativeRate{m_native.format.rateNum, m_native.format.rateDen};
    m_dvSystem = DvSystemFromFormat(m_native.format.width, m_native.format.height, nativeRate);
    if (m_dvSystem == -1) {
        return err.SetErrno(kr::kErrnoInvalidArgument, "Error: Invalid video stream parameters.", kFile,
                            "Reelkit::decoder_dv::Init", __LINE__);
    }
    m_context = OpenCodec(m_native, err);
    if (!err.IsOk() || !m_context) {
        return false;
    }
    m_bufferSize = DvFrameSize(fourcc, m_dvSystem, m_native.format.height);
    m_opened = true;
    return true;
}

std::shared_ptr<AVCodecContext> decoder_dv::OpenCodec(const NativeVideoFormat& native, kr::IError& err) {
    err.Clear();
    AVCodecParameters parameters{};
    parameters.codec_type = AVMEDIA_TYPE_VIDEO;
    parameters.codec_id = AV_CODEC_ID_DVVIDEO;
    parameters.format = PixelFormatToAVPixelFormat(m_decodedPixelFormat);
    parameters.field_order = native.format.fieldOrder == kFieldOrderTopFirst      ? AV_FIELD_TT
                             : native.format.fieldOrder == kFieldOrderBottomFirst ? AV_FIELD_BB
                                                                                  : AV_FIELD_PROGRESSIVE;
    parameters.color_range = static_cast<AVColorRange>(native.format.colorRange);
    parameters.color_primaries = static_cast<AVColorPrimaries>(native.format.colorPrimaries);
    parameters.color_trc = AVCOL_TRC_GAMMA22;
    parameters.color_space = AVCOL_SPC_UNSPECIFIED;
    parameters.chroma_location = AVCHROMA_LOC_TOPLEFT;
    parameters.height = native.format.height;
    parameters.width = native.format.height == 1080  ? 1440
                       : native.format.height == 720 ? 960
                                                     : native.format.width;
    const Rational sample = SampleAspectFromDisplay(
        parameters.width, parameters.height, Rational{native.format.aspectNum, native.format.aspectDen});
    parameters.sample_aspect_ratio = AVRational{sample.num, sample.den};
    return OpenFFMpegCodec(parameters, err);
}

std::shared_ptr<AVCodecContext> decoder_dv::OpenFFMpegCodec(const AVCodecParameters& parameters,
                                                            kr::IError& err) {
    AvLib& av = AvLib::Instance();
    const char* function = "Reelkit::decoder_dv::OpenFFMpegCodec";
    const char* media = av.av_get_media_type_string(parameters.codec_type);
    auto fail = [&](const std::string& message) {
        err.SetError(kr::E_FAIL, &GetErrorCodeFactory(), message.c_str(), kFile, function, __LINE__);
        return std::shared_ptr<AVCodecContext>();
    };
    const AVCodec* codec = av.avcodec_find_decoder(parameters.codec_id);
    if (!codec) {
        return fail(fmt::format("Failed to find {} codec\n", media ? media : ""));
    }
    AVCodecContext* raw = av.avcodec_alloc_context3(codec);
    if (!raw) {
        return fail(fmt::format("Failed to allocate the {} codec context\n", media ? media : ""));
    }
    std::shared_ptr<AVCodecContext> context(
        raw, [](AVCodecContext* c) { AvLib::Instance().avcodec_free_context(&c); });
    int result = av.avcodec_parameters_to_context(raw, &parameters);
    if (result < 0) {
        return fail(fmt::format("Failed to copy {} codec parameters to decoder context. {}\n",
                                media ? media : "", ffmpeg_error_text(result)));
    }
    const Rational rate = m_demuxer->GetFrameRate();
    if (rate.num > 0 && rate.den > 0) {
        raw->framerate = AVRational{rate.num, rate.den};
        raw->time_base = AVRational{rate.den, rate.num};
        raw->pkt_timebase = raw->time_base;
    }
    AVDictionary* options = nullptr;
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors > 6 && static_cast<int64_t>(parameters.width) * parameters.height < 8294400) {
        av.av_dict_set(&options, "threads", std::to_string(std::max(4u, processors / 2)).c_str(), 0);
    } else {
        av.av_dict_set(&options, "threads", "auto", 0);
    }
    av.av_dict_set(&options, "refcounted_frames", "1", 0);
    result = av.avcodec_open2(raw, codec, &options);
    av.av_dict_free(&options);
    if (result < 0) {
        return fail(
            fmt::format("Failed to open {} codec. {}\n", media ? media : "", ffmpeg_error_text(result)));
    }
    return context;
}

uint32_t decoder_dv::copybytes(bufstream*, uint8_t*, uint32_t) {
    return 0;
}

uint32_t decoder_dv::auxinfo(bufstream* stream, uint32_t, uint32_t infoId, void* data, uint32_t size) {
    if (infoId != kAuxChunkInfo) {
        return CheckSideInformation(infoId, size);
    }
    if (size != kChunkInfoSize || !data) {
        return kBufstreamFailure;
    }
    DmuxChunkInfo chunk;
    std::memcpy(&chunk, data, sizeof chunk);
    if (!(chunk.flags & kChunkFlagUnitEnd)) {
        return 0;
    }
    // Whatever becomes of the unit, its bytes leave the FIFO: a unit left behind would be
    // read again in place of every later one. A unit that cannot be decoded is counted, so
    // that the frames after it keep their numbers (the picture before it stands in).
    const uint32_t frameSize = GetBufferSize();
    if (!m_opened || chunk.length < frameSize) {
        Logger().log(kLogDecoderError, "decoder_dv: unit {} has {} bytes, a DV frame has {}; dropped.\n",
                     m_packetCounter, chunk.length, frameSize);
        SkipUnit(stream, chunk.length);
        return 0;
    }
    // A unit longer than a DV frame carries filler after it. Only the frame itself is asked
    // for, which the FIFO always hands out whole, even where the unit wraps round its end.
    uint8_t* bytes = stream->request(stream, frameSize);
    if (!bytes) {
        Logger().log(kLogDecoderError, "decoder_dv: unit {} is not in the input ({} bytes); dropped.\n",
                     m_packetCounter, chunk.length);
        SkipUnit(stream, chunk.length);
        return 0;
    }
    if (!DecodePacket(bytes, frameSize)) {
        Logger().log(kLogDecoderError, "decoder_dv: FFmpeg refused the frame of unit {}.\n",
                     m_packetCounter - 1);
    }
    stream->confirm(stream, chunk.length);
    return 0;
}

void decoder_dv::SkipUnit(bufstream* stream, uint32_t length) {
    stream->confirm(stream, length);
    ++m_packetCounter;
    m_frameCounter = std::max(m_frameCounter, m_packetCounter);
}

bool decoder_dv::DecodePacket(const uint8_t* data, uint32_t size) {
    if (!m_opened || (data && size < GetBufferSize())) {
        return false;
    }
    AvLib& av = AvLib::Instance();
    const Rational rate = m_demuxer->GetFrameRate();
    if (data && FrameTime(m_packetCounter, rate) < m_position) {
        // Both counters move, so the pictures after the skip keep their numbers.
        ++m_packetCounter;
        m_frameCounter = m_packetCounter;
        return true;
    }
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av.av_packet_alloc(), FreeAvPacket);
    if (!packet) {
        return false;
    }
    packet->data = const_cast<uint8_t*>(data);
    packet->size = data ? static_cast<int>(size) : 0;
    packet->stream_index = m_track;
    packet->time_base = m_context->pkt_timebase;
    packet->pts = packet->dts = m_packetCounter;
    if (data) {
        ++m_packetCounter;
    }
    packet->duration = 1;
    packet->flags = AV_PKT_FLAG_KEY;
    {
        std::lock_guard lock(m_poolMutex);
        av.avcodec_send_packet(m_context.get(), data ? packet.get() : nullptr);
    }
    int result = 0;
    for (;;) {
        {
            std::lock_guard lock(m_poolMutex);
            result = av.avcodec_receive_frame(m_context.get(), m_receiveFrame);
        }
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            result = 0;
            break;
        }
        if (result < 0) {
            break;
        }
        result = DeliverFrame(av.av_frame_clone(m_receiveFrame));
        av.av_frame_unref(m_receiveFrame);
        if (result < 0) {
            break;
        }
    }
    return result >= 0;
}

int32_t decoder_dv::DeliverFrame(AVFrame* frame) {
    AvLib& av = AvLib::Instance();
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> owned(
        frame, [](AVFrame* f) { AvLib::Instance().av_frame_free(&f); });
    if (!frame) {
        return AVERROR(ENOMEM);
    }
    if (frame->pts == AV_NOPTS_VALUE && frame->best_effort_timestamp == AV_NOPTS_VALUE) {
        return AVERROR_INVALIDDATA;
    }
    const Rational aspect =
        DisplayAspect(frame->width, frame->height,
                      Rational{frame->sample_aspect_ratio.num, frame->sample_aspect_ratio.den});
    std::lock_guard lock(m_poolMutex);
    std::shared_ptr<mc_frame_buffer> picture = m_pool.Get();
    frame->width &= ~1;
    // The packet's own number: frames leave a threaded decoder later than their packets
    // went in, and a dropped packet must not shift the pictures after it.
    const int64_t number = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    const Rational rate = m_demuxer->GetFrameRate();
    const uint32_t output = m_demuxer->output_fourcc;
    if (output != 0xFFFFFFFFu && FourccToAVPixelFormat(output, 0) != frame->format) {
        std::unique_ptr<AVFrame, void (*)(AVFrame*)> target(
            MakeConvertTarget(frame), [](AVFrame* f) { AvLib::Instance().av_frame_free(&f); });
        if (!target) {
            return AVERROR(ENOMEM);
        }
        const bool interlaced = IsInterlaced(frame);
        const int fields = interlaced ? 2 : 1;
        if (target->data[0]) {
            m_scaler.reset(av.sws_getCachedContext(
                m_scaler.release(), frame->width, frame->height / fields,
                static_cast<AVPixelFormat>(frame->format), target->width, target->height / fields,
                static_cast<AVPixelFormat>(target->format), SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
        }
        if (!target->data[0] || !m_scaler) {
            return 0;
        }
        for (int field = 0; field < fields; ++field) {
            const uint8_t* source[4] = {};
            int sourceStrides[4] = {};
            uint8_t* destination[4] = {};
            int destinationStrides[4] = {};
            for (int plane = 0; plane < 4; ++plane) {
                if (frame->data[plane]) {
                    source[plane] = frame->data[plane] + field * frame->linesize[plane];
                    sourceStrides[plane] = frame->linesize[plane] * fields;
                }
                if (target->data[plane]) {
                    destination[plane] = target->data[plane] + field * target->linesize[plane];
                    destinationStrides[plane] = target->linesize[plane] * fields;
                }
            }
            av.sws_scale(m_scaler.get(), source, sourceStrides, 0, frame->height / fields, destination,
                         destinationStrides);
        }
        av.av_frame_copy_props(target.get(), frame);
        av.av_frame_unref(frame);
        av.av_frame_move_ref(frame, target.get());
    }
    picture->top_crop = m_topCrop;
    av.av_frame_unref(picture->frame);
    if (av.av_frame_ref(picture->frame, frame) < 0) {
        return AVERROR(ENOMEM);
    }
    picture->sample_aspect = aspect;
    picture->frame_number = number;
    picture->time = FrameTime(number, rate);
    m_frameCounter = number + 1;
    AddPicture(std::move(picture));
    return 0;
}

AVFrame* decoder_dv::MakeConvertTarget(const AVFrame* frame) {
    AvLib& av = AvLib::Instance();
    if (PrepareTargetFrame(FourccToAVPixelFormat(m_demuxer->output_fourcc, 0), frame, 1)) {
        return av.av_frame_clone(m_target);
    }
    return av.av_frame_alloc();
}

bool decoder_dv::PrepareTargetFrame(int32_t format, const AVFrame* source, int32_t alignment) {
    AvLib& av = AvLib::Instance();
    if (format < 0) {
        return false;
    }
    if (m_target->width != source->width || m_target->height != source->height ||
        m_target->format != format || !m_target->data[0]) {
        av.av_frame_unref(m_target);
        m_target->width = source->width;
        m_target->height = source->height;
        m_target->format = format;
        if (m_framePool.get_buffer(m_target, alignment) < 0) {
            return false;
        }
    }
    if (av.av_frame_copy_props(m_target, source) < 0 || !m_target->buf[0]) {
        return false;
    }
    if (av.av_frame_is_writable(m_target)) {
        return true;
    }
    // A picture still holds the target's buffers: give the target fresh ones.
    if (!m_scratch) {
        m_scratch = av.av_frame_alloc();
        if (!m_scratch) {
            return false;
        }
    }
    m_scratch->format = m_target->format;
    m_scratch->width = m_target->width;
    m_scratch->height = m_target->height;
    if (m_framePool.get_buffer(m_scratch, alignment) < 0 || av.av_frame_copy_props(m_scratch, m_target) < 0) {
        av.av_frame_unref(m_scratch);
        return false;
    }
    av.av_frame_unref(m_target);
    av.av_frame_move_ref(m_target, m_scratch);
    av.av_frame_unref(m_scratch);
    return true;
}

void decoder_dv::Reset(int64_t frameIndex) {
    if (m_context) {
        std::lock_guard lock(m_poolMutex);
        AvLib::Instance().avcodec_flush_buffers(m_context.get());
    }
    decoder_video::Reset(frameIndex);
    m_packetCounter = m_frameCounter;
}

int32_t decoder_dv::Flush() {
    DecodePacket(nullptr, 0);
    return 0;
}

}  // namespace Reelkit
