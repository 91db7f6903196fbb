// The codec SDK's AVC and MPEG-2 decoders over libavcodec. One coded frame goes in per
// copybytes; the pictures come out in display order, one offered per status word, each
// with its display place since the last reset; the caller fetches the offered picture
// with GET_PIC or skips it by feeding on.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "PictureOrder.h"
#include "ReferenceChain.h"
#include "codecsdk/mcdec.h"

namespace {

constexpr uint32_t kFailure = 0xFFFFFFFFu;
constexpr uint32_t kPictureOffered =
    kDecStatusPicturePending | kDecStatusPictureDecoded | kDecStatusPictureComplete | kDecStatusPictureReady;
constexpr uint32_t kSequenceReported = kDecStatusNewFormat | kDecStatusSequence;
constexpr int kMaxSide = 16384;
// Pictures lent to callers that let the decoder choose the layout stay valid this long:
// a caller holds the picture shown, the one before it (shown again for a picture that
// is missing) and those decoded ahead.
constexpr size_t kLentPictures = 8;

constexpr uint32_t Fourcc(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// A picture layout a caller may ask for: its FFmpeg format, and whether its second and
// third planes hold V before U.
struct TargetFormat {
    uint32_t fourcc;
    AVPixelFormat format;
    bool vBeforeU;
};
constexpr TargetFormat kTargets[] = {
    {Fourcc("UYVY"), AV_PIX_FMT_UYVY422, false},     {Fourcc("YUY2"), AV_PIX_FMT_YUYV422, false},
    {Fourcc("YUYV"), AV_PIX_FMT_YUYV422, false},     {Fourcc("YVYU"), AV_PIX_FMT_YVYU422, false},
    {Fourcc("I420"), AV_PIX_FMT_YUV420P, false},     {Fourcc("IYUV"), AV_PIX_FMT_YUV420P, false},
    {Fourcc("YV12"), AV_PIX_FMT_YUV420P, true},      {Fourcc("I422"), AV_PIX_FMT_YUV422P, false},
    {Fourcc("YV16"), AV_PIX_FMT_YUV422P, true},      {Fourcc("I444"), AV_PIX_FMT_YUV444P, false},
    {Fourcc("NV12"), AV_PIX_FMT_NV12, false},        {Fourcc("P010"), AV_PIX_FMT_P010LE, false},
    {Fourcc("W010"), AV_PIX_FMT_YUV420P10LE, true},  {Fourcc("W210"), AV_PIX_FMT_YUV422P10LE, true},
    {Fourcc("X010"), AV_PIX_FMT_YUV420P10LE, false}, {Fourcc("X210"), AV_PIX_FMT_YUV422P10LE, false},
    {Fourcc("BGRA"), AV_PIX_FMT_BGRA, false},        {Fourcc("BGR3"), AV_PIX_FMT_BGR24, false},
    {Fourcc("GRAY"), AV_PIX_FMT_GRAY8, false},
};

const TargetFormat* TargetOf(uint32_t fourcc) {
    for (const TargetFormat& target : kTargets) {
        if (target.fourcc == fourcc) {
            return &target;
        }
    }
    return nullptr;
}

// The decoder's own layout for a decoded format: planar, V before U.
uint32_t NativeFourcc(int format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            return Fourcc("YV12");
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUVJ422P:
            return Fourcc("YV16");
        case AV_PIX_FMT_YUV420P10LE:
            return Fourcc("W010");
        case AV_PIX_FMT_YUV422P10LE:
            return Fourcc("W210");
        default:
            return 0;
    }
}

int ChromaFormatOf(int format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (!desc || desc->nb_components < 3) {
        return kChroma420;
    }
    if (desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0) {
        return kChroma444;
    }
    return desc->log2_chroma_h == 0 ? kChroma422 : kChroma420;
}

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

class VideoDecoder {
public:
    bufstream record{};  // first, so that the record's address is the decoder's

    static bufstream* Create(AVCodecID codecId) {
        auto* decoder = new (std::nothrow) VideoDecoder(codecId);
        if (!decoder || !decoder->Open(codecId)) {
            delete decoder;
            return nullptr;
        }
        return &decoder->record;
    }

private:
    explicit VideoDecoder(AVCodecID codecId) : m_order(codecId) {
        // Callers are C code: nothing may unwind out of a callback.
        record.copybytes = [](bufstream* bs, uint8_t* data, uint32_t size) {
            try {
                return Of(bs)->CopyBytes(data, size);
            } catch (...) {
                return kFailure;
            }
        };
        record.auxinfo = [](bufstream* bs, uint32_t value, uint32_t id, void* data, uint32_t size) {
            try {
                return Of(bs)->Auxinfo(value, id, data, size);
            } catch (...) {
                return kFailure;
            }
        };
        record.usable_bytes = [](bufstream*) -> uint32_t { return 0xA00000; };
        record.chunksize = [](bufstream*) -> uint32_t { return 0; };
        record.request = [](bufstream*, uint32_t) -> uint8_t* { return nullptr; };
        record.confirm = [](bufstream*, uint32_t) -> uint32_t { return 0; };
        record.done = [](bufstream* bs, int32_t) { Of(bs)->Close(); };
        record.free = [](bufstream* bs) { delete Of(bs); };
        record.priv = this;
    }
    ~VideoDecoder() { Close(); }

    static VideoDecoder* Of(bufstream* bs) { return static_cast<VideoDecoder*>(bs->priv); }

    bool Open(AVCodecID codecId) {
        const AVCodec* codec = avcodec_find_decoder(codecId);
        m_context = codec ? avcodec_alloc_context3(codec) : nullptr;
        m_packet = av_packet_alloc();
        m_received = av_frame_alloc();
        if (!m_context || !m_packet || !m_received) {
            return false;
        }
        // Slices only: one coded frame in gives at most one picture out, as the callers
        // number pictures by count.
        m_context->thread_type = FF_THREAD_SLICE;
        m_context->thread_count = 0;
        return avcodec_open2(m_context, codec, nullptr) >= 0;
    }

    void Close() {
        DropPictures();
        av_frame_free(&m_received);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_context);
        sws_freeContext(m_scaler);
        m_scaler = nullptr;
    }

    void DropPictures() {
        m_queue.clear();
        m_offered.reset();
        m_lent.clear();
    }

    void Receive() {
        while (m_context && avcodec_receive_frame(m_context, m_received) >= 0) {
            std::unique_ptr<AVFrame, FrameDeleter> picture(av_frame_alloc());
            if (!picture) {
                av_frame_unref(m_received);
                return;
            }
            av_frame_move_ref(picture.get(), m_received);
            m_queue.push_back(std::move(picture));
        }
    }

    // A new size or format is reported alone: the picture that comes with it waits for
    // the next word, since a caller that has just learnt the sequence takes no picture.
    bool SequenceChanged() {
        int width = m_context->width;
        int height = m_context->height;
        int format = m_context->pix_fmt;
        if (!m_queue.empty()) {
            width = m_queue.front()->width;
            height = m_queue.front()->height;
            format = m_queue.front()->format;
        }
        if (width <= 0 || height <= 0 || format == AV_PIX_FMT_NONE) {
            return false;
        }
        if (m_sequenceKnown && width == m_sequence.width && height == m_sequence.height &&
            format == m_format) {
            return false;
        }
        m_sequence = {width, height};
        m_pictureSize = m_sequence;
        m_format = format;
        m_extension.chromaFormat = ChromaFormatOf(format);
        m_sequenceKnown = true;
        return true;
    }

    void OfferNext() {
        m_status = 0;
        if (SequenceChanged()) {
            m_status = kSequenceReported;
            return;
        }
        // A picture libavcodec concealed, or predicted from one that is damaged or lost,
        // is not the frame's picture: it is not offered, and the caller shows the one
        // before in its place.
        while (!m_queue.empty() && !Whole(*m_queue.front())) {
            m_queue.pop_front();
        }
        if (m_queue.empty()) {
            return;
        }
        m_offered = std::move(m_queue.front());
        m_queue.pop_front();
        const bool progressive = !m_offered->interlaced_frame;
        m_pictureParams = McPictureParams{};
        // The packet's number travelled with its picture through the decoder's reordering.
        const int64_t place = m_offered->pts != AV_NOPTS_VALUE ? m_order.DisplayPlace(m_offered->pts)
                                                               : codecsdk::PictureOrder::kUnknownPlace;
        if (place != codecsdk::PictureOrder::kUnknownPlace) {
            m_pictureParams.pictureNumber = place;
            m_pictureParams.pictureNumberKnown = 1;
        }
        m_pictureParams.progressiveFrame = progressive ? 1 : 0;
        m_pictureParams.topFieldFirst = m_offered->top_field_first ? 1 : 0;
        m_status = kPictureOffered;
    }

    bool Whole(const AVFrame& picture) {
        if (picture.pts == AV_NOPTS_VALUE) {
            return true;
        }
        if (picture.decode_error_flags != 0 || (picture.flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            m_chain.MarkDamaged(picture.pts);
        }
        return m_chain.Whole(picture.pts);
    }

    uint32_t CopyBytes(const uint8_t* data, uint32_t size) {
        if (!m_context) {
            return 0;
        }
        // Whatever the last word offered and the caller did not fetch is skipped.
        m_offered.reset();
        if (!data || size == 0) {
            if (!m_draining) {
                avcodec_send_packet(m_context, nullptr);
                m_draining = true;
            }
            Receive();
            OfferNext();
            return static_cast<uint32_t>(m_queue.size() + (m_offered ? 1 : 0));
        }
        if (m_draining) {
            avcodec_flush_buffers(m_context);
            m_draining = false;
        }
        const uint8_t* coded = data;
        size_t codedSize = size;
        if (!m_parameterSets.empty()) {
            // Pictures written without parameter sets get the ones the caller gave; a
            // picture's own sets follow and win.
            m_withSets.assign(m_parameterSets.begin(), m_parameterSets.end());
            m_withSets.insert(m_withSets.end(), data, data + size);
            coded = m_withSets.data();
            codedSize = m_withSets.size();
        }
        const codecsdk::PictureOrder::CodedPicture picture = m_order.Note(m_packetNumber, coded, codedSize);
        m_chain.Note(m_packetNumber, picture.kind, picture.link);
        m_packet->data = const_cast<uint8_t*>(coded);
        m_packet->size = static_cast<int>(std::min<size_t>(codedSize, INT32_MAX));
        m_packet->pts = m_packetNumber++;
        // A packet the decoder refuses is a damaged frame: its picture is simply missing,
        // and the pictures after it keep their places.
        if (avcodec_send_packet(m_context, m_packet) < 0) {
            m_chain.MarkDamaged(m_packet->pts);
        }
        av_packet_unref(m_packet);
        Receive();
        OfferNext();
        return size;
    }

    // A frame that never reached us takes its number, as one libavcodec refuses does.
    void CountLostFrame() {
        m_order.Note(m_packetNumber, nullptr, 0);
        m_chain.Note(m_packetNumber++, codecsdk::PictureKind::Unknown, codecsdk::GroupLink::Open);
    }

    void Reset() {
        DropPictures();
        if (m_context) {
            avcodec_flush_buffers(m_context);
        }
        m_draining = false;
        m_sequenceKnown = false;
        m_status = 0;
        m_packetNumber = 0;
        m_order.Reset();
        m_chain.Reset();
    }

    uint32_t Auxinfo(uint32_t value, uint32_t id, void* data, uint32_t size) {
        switch (id) {
            case kDecSetOptions:
                m_options = value;
                return 0;
            case kDecReset:
                Reset();
                return 0;
            case kDecGetStatus:
                return m_status;
            case kDecGetPictureSize:
                return AnswerPointer(data, size, m_sequenceKnown ? &m_pictureSize : nullptr);
            case kDecGetSeqParams:
                return AnswerPointer(data, size, m_sequenceKnown ? &m_sequence : nullptr);
            case kDecGetSeqExtension:
                return AnswerPointer(data, size, m_sequenceKnown ? &m_extension : nullptr);
            case kDecGetPictureParams:
                return AnswerPointer(data, size, m_offered ? &m_pictureParams : nullptr);
            case kDecGetNativeFourcc: {
                const uint32_t fourcc = m_sequenceKnown ? NativeFourcc(m_format) : 0;
                if (!data || size < 4 || fourcc == 0) {
                    return kFailure;
                }
                std::memcpy(data, &fourcc, 4);
                return 0;
            }
            case kDecFrameLost:
                CountLostFrame();
                return 0;
            case kDecSetParameterSets:
                if (!data || size == 0) {
                    m_parameterSets.clear();
                } else {
                    const auto* bytes = static_cast<const uint8_t*>(data);
                    m_parameterSets.assign(bytes, bytes + size);
                }
                return 0;
            case kDecGetPicture:
                if (size == sizeof(McFrameRecord)) {
                    return GetPicture(static_cast<McFrameRecord*>(data));
                }
                if (size == sizeof(McPictureDescriptor)) {
                    return GetPicture(&static_cast<McPictureDescriptor*>(data)->frame);
                }
                return kFailure;
            default:
                return 0;
        }
    }

    static uint32_t AnswerPointer(void* data, uint32_t size, const void* record) {
        if (!data || size < sizeof(void*)) {
            return kFailure;
        }
        std::memcpy(data, &record, sizeof(void*));
        return record ? 0 : kFailure;
    }

    uint32_t GetPicture(McFrameRecord* frame) {
        if (!frame || !m_offered) {
            return kFailure;
        }
        const bool chooseForCaller = frame->width == 0 && frame->height == 0 && frame->fourcc == 0;
        return chooseForCaller ? LendPicture(*frame) : WritePicture(*frame);
    }

    // The caller lets us choose: the record points into the picture itself, which stays
    // ours for the next few picture requests, until a reset, or until the decoder ends.
    uint32_t LendPicture(McFrameRecord& frame) {
        const uint32_t fourcc = NativeFourcc(m_offered->format);
        if (fourcc == 0) {
            return kFailure;
        }
        std::unique_ptr<AVFrame, FrameDeleter> lent(av_frame_clone(m_offered.get()));
        if (!lent) {
            return kFailure;
        }
        frame.width = lent->width;
        frame.height = lent->height;
        frame.fourcc = fourcc;
        const int order[3] = {0, 2, 1};
        for (int plane = 0; plane < 3; ++plane) {
            frame.planes[plane] = lent->data[order[plane]];
            frame.strides[plane] = lent->linesize[order[plane]];
        }
        m_lent.push_back(std::move(lent));
        if (m_lent.size() > kLentPictures) {
            m_lent.pop_front();
        }
        frame.planes[3] = nullptr;
        frame.strides[3] = 0;
        return 0;
    }

    uint32_t WritePicture(McFrameRecord& frame) {
        const TargetFormat* target = TargetOf(frame.fourcc);
        if (!target || frame.width <= 0 || frame.height <= 0 || frame.width > kMaxSide ||
            frame.height > kMaxSide) {
            return kFailure;
        }
        // Never trust the caller's planes further than its strides say: every plane the
        // format needs must be there and wide enough for the asked width.
        int needed[4] = {};
        if (av_image_fill_linesizes(needed, target->format, frame.width) < 0) {
            return kFailure;
        }
        uint8_t* planes[4] = {};
        int strides[4] = {};
        for (int plane = 0; plane < 4; ++plane) {
            int source = plane;
            if (target->vBeforeU && (plane == 1 || plane == 2)) {
                source = 3 - plane;
            }
            if (needed[plane] == 0) {
                continue;
            }
            if (!frame.planes[source] || frame.strides[source] < needed[plane]) {
                return kFailure;
            }
            planes[plane] = frame.planes[source];
            strides[plane] = frame.strides[source];
        }
        const AVFrame& picture = *m_offered;
        if (picture.format == target->format && picture.width == frame.width &&
            picture.height == frame.height) {
            av_image_copy(planes, strides, const_cast<const uint8_t**>(picture.data), picture.linesize,
                          target->format, frame.width, frame.height);
            return 0;
        }
        // Interlaced pictures are scaled field by field when their height changes.
        const int fields = picture.interlaced_frame && picture.height != frame.height ? 2 : 1;
        m_scaler = sws_getCachedContext(
            m_scaler, picture.width, picture.height / fields, static_cast<AVPixelFormat>(picture.format),
            frame.width, frame.height / fields, target->format, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!m_scaler) {
            return kFailure;
        }
        for (int field = 0; field < fields; ++field) {
            const uint8_t* source[4] = {};
            int sourceStrides[4] = {};
            uint8_t* destination[4] = {};
            int destinationStrides[4] = {};
            for (int plane = 0; plane < 4; ++plane) {
                if (picture.data[plane]) {
                    source[plane] = picture.data[plane] + field * picture.linesize[plane];
                    sourceStrides[plane] = picture.linesize[plane] * fields;
                }
                if (planes[plane]) {
                    destination[plane] = planes[plane] + field * strides[plane];
                    destinationStrides[plane] = strides[plane] * fields;
                }
            }
            sws_scale(m_scaler, source, sourceStrides, 0, picture.height / fields, destination,
                      destinationStrides);
        }
        return 0;
    }

    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_received = nullptr;
    SwsContext* m_scaler = nullptr;
    std::deque<std::unique_ptr<AVFrame, FrameDeleter>> m_queue;
    std::unique_ptr<AVFrame, FrameDeleter> m_offered;
    std::deque<std::unique_ptr<AVFrame, FrameDeleter>> m_lent;
    uint32_t m_status = 0;
    uint32_t m_options = 0;
    bool m_draining = false;
    bool m_sequenceKnown = false;
    int m_format = AV_PIX_FMT_NONE;
    McSequenceParams m_sequence{};
    McSequenceParams m_pictureSize{};
    McSequenceExtension m_extension{};
    McPictureParams m_pictureParams{};
    codecsdk::PictureOrder m_order;
    codecsdk::ReferenceChain m_chain{[this](int64_t index) { return m_order.DisplayPlace(index); }};
    int64_t m_packetNumber = 0;
    std::vector<uint8_t> m_parameterSets;
    std::vector<uint8_t> m_withSets;
};

bufstream* CreateAvc(mc_callbacks*, int32_t, int32_t) {
    return VideoDecoder::Create(AV_CODEC_ID_H264);
}
bufstream* CreateMpeg2(mc_callbacks*, int32_t, int32_t) {
    return VideoDecoder::Create(AV_CODEC_ID_MPEG2VIDEO);
}

mc_dec_create_fn g_avcCreator = nullptr;
mc_dec_create_fn g_mpeg2Creator = nullptr;

}  // namespace

bufstream* mc_dec_avc(mc_callbacks* callbacks, int32_t flags, int32_t reserved) {
    return (g_avcCreator ? g_avcCreator : CreateAvc)(callbacks, flags, reserved);
}

bufstream* mc_dec_mp2v(mc_callbacks* callbacks, int32_t flags, int32_t reserved) {
    return (g_mpeg2Creator ? g_mpeg2Creator : CreateMpeg2)(callbacks, flags, reserved);
}

void mc_dec_set_creators(mc_dec_create_fn avc, mc_dec_create_fn mp2v) {
    g_avcCreator = avc;
    g_mpeg2Creator = mp2v;
}
