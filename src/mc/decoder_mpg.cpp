#include "mc/decoder_mpg.h"

#include "ErrorCodeFactory.h"
#include "PixelFormats.h"

namespace Reelkit {
namespace {

constexpr const char* kFile = "src/mc/decoder_mpg";
constexpr uint32_t kLogDecoderError = 0x4000;
constexpr uint32_t kLogGiveUp = 0x2000;
constexpr uint32_t kFeedStopBits = 0x1503;
constexpr uint32_t kSequenceBits = 0x500;
constexpr uint32_t kPictureBits = kDecStatusPictureDecoded | kDecStatusPicturePending;
constexpr uint32_t kFlushPictureBits = 0x500001;

}  // namespace

decoder_mpg::decoder_mpg(mc_base* callbackRecord, const mc_logger* logger)
    : decoder_video(callbackRecord, logger) {}

decoder_mpg::~decoder_mpg() {
    // Pictures the SDK chose the memory of point into the decoder: drop them first.
    ResetPictures();
}

bool decoder_mpg::Init(kr_demuxer* demuxer, int32_t track, Rational frameRate, kr::IError& err) {
    err.Clear();
    if (!decoder_video::Init(demuxer, track, frameRate, err) || !err.IsOk()) {
        return false;
    }
    m_options = CommonOptionWord(*demuxer);
    if (demuxer->dec_option_800000 != 0) {
        m_options |= 0x800000;
    }
    if (demuxer->dec_option_200000 != 0) {
        m_options |= 0x200000;
    }
    const int32_t createFlag = demuxer->dec_create_flag == 0 ? 0x10 : 0;
    m_decoder.Adopt(mc_dec_mp2v(m_callbackRecord ? m_callbackRecord->callbacks() : nullptr, createFlag, 0));
    if (!m_decoder) {
        return err.SetError(kr::E_FAIL, &GetErrorCodeFactory(), "Error: can't create decoder.", kFile,
                            "Reelkit::decoder_mpg::Init", __LINE__);
    }
    configure();
    return true;
}

void decoder_mpg::configure() {
    m_decoder.Request(kDecSetOptions, static_cast<uint32_t>(m_options));
    if (m_demuxer->dec_value_101b5 != 0) {
        m_decoder.Request(kDecValue101B5, m_demuxer->dec_value_101b5);
    }
    m_decoder.Request(kDecValue101B7, m_demuxer->dec_value_101b7);
    if (m_demuxer->dec_request_10096 != 0) {
        struct {
            int64_t a = -1;
            int32_t b = -1;
            int32_t c = 0;
        } record;
        static_assert(sizeof record == 16);
        m_decoder.Query(kDecRequest10096, &record, sizeof record);
    }
    m_decoder.Request(kDecReset);
    m_decoder.Request(kDecWaitSequence);
    m_state = kStateWaiting;
}

void decoder_mpg::Reset(int64_t frameIndex) {
    decoder_video::Reset(frameIndex);
    m_numbering.Reset(frameIndex);
    m_decoder.Request(kDecReset);
}

uint32_t decoder_mpg::copybytes(bufstream*, uint8_t* data, uint32_t size) {
    return decode(data, size);
}

uint32_t decoder_mpg::decode(const uint8_t* data, uint32_t size) {
    if (size == 0) {
        // The demuxer could not read this frame (an empty feed would end the stream): the
        // decoder counts it, so that the pictures after it keep their frames.
        Logger().log(kLogDecoderError, "decoder_mpg: an empty unit; the picture before stands in.\n");
        m_decoder.Request(kDecFrameLost);
        return 0;
    }
    const uint8_t* cursor = data;
    uint32_t remaining = size;
    for (;;) {
        bool stalled = false;
        const uint32_t status = feed(cursor, remaining, stalled);
        if (stalled) {
            Logger().log(kLogDecoderError,
                         "decoder_mpg: the decoder takes no more bytes; {} of {} dropped.\n", remaining,
                         size);
            return kBufstreamFailure;
        }
        if (check_state(status) != 0) {
            return kBufstreamFailure;
        }
        if (remaining == 0) {
            return size;
        }
    }
}

uint32_t decoder_mpg::feed(const uint8_t*& cursor, uint32_t& remaining, bool& stalled) {
    const uint32_t chunk = m_demuxer->dec_feed_chunk;
    for (;;) {
        const uint32_t offered = chunk >= 1 && chunk <= 0xFFFFFFFEu ? std::min(chunk, remaining) : remaining;
        const uint32_t taken = std::min(m_decoder.Feed(cursor, offered), remaining);
        cursor += taken;
        remaining -= taken;
        const uint32_t status = m_decoder.Request(kDecGetStatus);
        if ((status & kFeedStopBits) != 0 || remaining == 0) {
            return status;
        }
        // Nothing taken and nothing to report: feeding again would spin for ever.
        if (taken == 0) {
            stalled = true;
            return status;
        }
    }
}

int32_t decoder_mpg::check_state(uint32_t status) {
    if (m_state == kStateWaiting) {
        if (status & kSequenceBits) {
            if (process_seq_hdr()) {
                m_state = kStateDecoding;
                m_decoder.Request(kDecSequenceSeen);
                m_decoder.Request(kDecStart);
            }
        }
        return 0;
    }
    if (m_state == kStateDecoding) {
        if (status & kDecStatusExtraRequest) {
            request_101b2();
        }
        if (status & kDecStatusError) {
            Logger().log(kLogGiveUp,
                         "Critical error is occurred. The decoder can not continue decoding process...\n");
            return -1;
        }
        if ((status & kPictureBits) == kPictureBits) {
            return take_pic(status);
        }
        return 0;
    }
    Logger().log(kLogDecoderError, "Critical error is occurred. Unknown state\n");
    return 0;
}

void decoder_mpg::request_101b2() {
    if (m_demuxer->log_mask & 0x8) {
        uint8_t zeros[16] = {};
        m_decoder.Query(kDecRequest101B2, zeros, sizeof zeros);
    }
}

int32_t decoder_mpg::take_pic(uint32_t status) {
    if (!(status & kDecStatusPictureReady)) {
        return 0;
    }
    const int32_t result = get_pic();
    if (result != 0) {
        return result;
    }
    ++m_frameCounter;
    return 0;
}

int32_t decoder_mpg::Flush() {
    const int32_t result = static_cast<int32_t>(m_decoder.Feed(nullptr, 0));
    const uint32_t status = m_decoder.Request(kDecGetStatus);
    if ((status & kFlushPictureBits) == kFlushPictureBits && get_pic() == 0) {
        ++m_frameCounter;
    }
    return result;
}

std::shared_ptr<mc_frame_buffer> decoder_mpg::process_seq_hdr() {
    const auto* sequence = m_decoder.QueryRecord<McSequenceParams>(kDecGetSeqParams);
    if (!sequence) {
        return {};
    }
    const auto* extension = m_decoder.QueryRecord<McSequenceExtension>(kDecGetSeqExtension);
    const int32_t chroma = extension ? extension->chromaFormat : kChroma420;
    int32_t width = sequence->width;
    int32_t height = sequence->height;
    if (!FitSequenceSize(m_demuxer->reduce_mode, chroma, width, height)) {
        return {};
    }
    const uint32_t nativeFourcc = LearnNativeFourcc(m_decoder, m_decodedPixelFormat);
    const uint32_t fourcc = m_demuxer->output_fourcc != 0xFFFFFFFFu ? m_demuxer->output_fourcc : nativeFourcc;
    return PrepareSdkPicture(m_pool, m_topCrop, width, height, fourcc);
}

int32_t decoder_mpg::get_pic() {
    const auto* params = m_decoder.QueryRecord<McPictureParams>(kDecGetPictureParams);
    const int32_t fieldOrder = FieldOrderCode(params);
    if (params) {
        m_codedFieldOrder = fieldOrder == 1   ? kFieldOrderProgressive
                            : fieldOrder == 2 ? kFieldOrderTopFirst
                                              : kFieldOrderBottomFirst;
    }
    m_frameCounter = m_numbering.Number(params, m_frameCounter);
    if (FrameTime(m_frameCounter, m_frameRate) < m_position) {
        return 0;
    }
    std::shared_ptr<mc_frame_buffer> picture = process_seq_hdr();
    if (!picture) {
        return -1;
    }
    uint8_t extra[16] = {};
    picture->descriptor.extra = extra;
    const uint32_t answer =
        m_decoder.Query(kDecGetPicture, &picture->descriptor, sizeof(McPictureDescriptor));
    picture->descriptor.extra = nullptr;
    if (answer != 0) {
        Logger().log(kLogDecoderError, "  -GET_PIC failed\n");
        return -1;
    }
    if (m_decodedPixelFormat == -1) {
        m_decodedPixelFormat = FourccToPixelFormat(picture->descriptor.frame.fourcc, 0);
    }
    picture->field_order = fieldOrder;
    picture->frame_number = m_frameCounter;
    picture->time = FrameTime(m_frameCounter, m_demuxer->GetFrameRate());
    AddPicture(std::move(picture));
    return 0;
}

}  // namespace Reelkit
