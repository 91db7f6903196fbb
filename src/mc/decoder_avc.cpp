#include "mc/decoder_avc.h"

#include "ErrorCodeFactory.h"
#include "PixelFormats.h"
#include "mc/AvcIntraParameterSets.h"

namespace Reelkit {
namespace {

constexpr const char* kFile = "src/mc/decoder_avc";
constexpr const char* kSeqFunction = "Reelkit::decoder_avc::process_seq_hdr";
constexpr uint32_t kLogDecoderError = 0x4000;
constexpr uint32_t kLogGiveUp = 0x2000;
constexpr uint32_t kStateSequence = 0x4001D00;
constexpr uint32_t kStateCritical = 0x21000000;
constexpr uint32_t kStatePictureBoth = kDecStatusPictureDecoded | kDecStatusPictureComplete;
constexpr uint32_t kStateFlushPicture = 0x500001;

}  // namespace

decoder_avc::decoder_avc(mc_base* callbackRecord, const mc_logger* logger)
    : decoder_video(callbackRecord, logger) {}

decoder_avc::~decoder_avc() {
    // Pictures the SDK chose the memory of point into the decoder: drop them first.
    ResetPictures();
}

bool decoder_avc::Init(kr_demuxer* demuxer, int32_t track, Rational frameRate, kr::IError& err) {
    err.Clear();
    if (!decoder_video::Init(demuxer, track, frameRate, err) || !err.IsOk()) {
        return false;
    }
    m_options = CommonOptionWord(*demuxer);
    m_decoder.Adopt(mc_dec_avc(m_callbackRecord ? m_callbackRecord->callbacks() : nullptr, 0, 0));
    if (!m_decoder) {
        return err.SetError(kr::E_FAIL, &GetErrorCodeFactory(), "Error: can't create decoder.", kFile,
                            "Reelkit::decoder_avc::Init", __LINE__);
    }
    configure();
    return true;
}

void decoder_avc::configure() {
    m_decoder.Request(kDecSetOptions, static_cast<uint32_t>(m_options));
    if (m_demuxer->dec_value_101b5 != 0) {
        m_decoder.Request(kDecValue101B5, m_demuxer->dec_value_101b5);
    }
    m_decoder.Request(kDecValue101B7, m_demuxer->dec_value_101b7);
    m_decoder.Request(kDecValue1008D, m_demuxer->dec_value_1008d);
    m_decoder.Request(kDecReset);
    m_decoder.Request(kDecWaitSequence);
    m_decoder.Request(kDecSequenceSeen);
    m_decoder.Request(kDecStart);
}

void decoder_avc::Reset(int64_t frameIndex) {
    decoder_video::Reset(frameIndex);
    m_numbering.Reset(frameIndex);
    m_decoder.Request(kDecReset);
    m_decoder.Request(kDecWaitSequence);
    m_decoder.Request(kDecStart);
}

uint32_t decoder_avc::copybytes(bufstream*, uint8_t* data, uint32_t size) {
    return decode(data, size);
}

void decoder_avc::SupplyParameterSets(const uint8_t* data, uint32_t size) {
    m_parameterSetsChecked = true;
    if (!data || HasSequenceParameterSet(data, size)) {
        return;
    }
    const Rational rate = m_demuxer->GetFrameRate();
    const int32_t avcClass = AvcIntraClassOf(GetFourCC(), size, rate);
    if (avcClass == 0) {
        return;
    }
    kr::Error err;
    const NativeVideoFormat native =
        m_demuxer->GetVideoStreamFormatNative(m_track, m_decodedPixelFormat, err);
    AvcIntraFormat format;
    format.avcClass = avcClass;
    format.height = native.format.height > 720 ? 1080 : 720;
    format.interlaced =
        native.format.fieldOrder == kFieldOrderTopFirst || native.format.fieldOrder == kFieldOrderBottomFirst;
    format.rate = rate;
    const std::vector<uint8_t> sets = AvcIntraParameterSets(format);
    if (!err.IsOk() || sets.empty()) {
        Logger().log(kLogDecoderError,
                     "decoder_avc: the pictures carry no parameter sets and the track's "
                     "format gives none.\n");
        return;
    }
    Logger().log(
        kLogDecoderError,
        "decoder_avc: the pictures carry no parameter sets; those of AVC-Intra class {} {}{} are used.\n",
        avcClass, format.height, format.interlaced ? "i" : "p");
    m_decoder.Query(kDecSetParameterSets, const_cast<uint8_t*>(sets.data()),
                    static_cast<uint32_t>(sets.size()));
}

uint32_t decoder_avc::decode(const uint8_t* data, uint32_t size) {
    if (size == 0) {
        // The demuxer could not read this frame (an empty feed would end the stream): the
        // decoder counts it, so that the pictures after it keep their frames.
        Logger().log(kLogDecoderError, "decoder_avc: an empty unit; the picture before stands in.\n");
        m_decoder.Request(kDecFrameLost);
        return 0;
    }
    if (!m_parameterSetsChecked) {
        SupplyParameterSets(data, size);
    }
    uint32_t remaining = size;
    int idleRounds = 0;
    for (;;) {
        // A decoder may claim more than it was offered; it never gets bytes past the chunk.
        const uint32_t taken = std::min(m_decoder.Feed(data, remaining), remaining);
        data += taken;
        remaining -= taken;
        const int64_t counterBefore = m_frameCounter;
        if (check_state() != 0) {
            return kBufstreamFailure;
        }
        if (remaining == 0) {
            return size;
        }
        // A decoder that takes nothing and finishes nothing twice in a row is stuck.
        idleRounds = taken == 0 && m_frameCounter == counterBefore ? idleRounds + 1 : 0;
        if (idleRounds >= 2) {
            Logger().log(kLogDecoderError,
                         "decoder_avc: the decoder takes no more bytes; {} of {} dropped.\n", remaining,
                         size);
            return kBufstreamFailure;
        }
    }
}

int32_t decoder_avc::check_state() {
    const uint32_t state = m_decoder.Request(kDecGetStatus);
    if (state & kStateSequence) {
        process_seq_hdr();
    }
    if (state & kStateCritical) {
        Logger().log(kLogGiveUp,
                     "Critical error is occurred. The decoder can not continue decoding process...\n");
        return -1;
    }
    if ((state & kStatePictureBoth) == kStatePictureBoth && (state & kDecStatusPictureReady)) {
        const int32_t result = get_pic();
        if (result != 0) {
            return result;
        }
        ++m_frameCounter;
    }
    return 0;
}

int32_t decoder_avc::Flush() {
    const int32_t result = static_cast<int32_t>(m_decoder.Feed(nullptr, 0));
    const uint32_t state = m_decoder.Request(kDecGetStatus);
    if ((state & kStateFlushPicture) == kStateFlushPicture && get_pic() == 0) {
        ++m_frameCounter;
    }
    return result;
}

std::shared_ptr<mc_frame_buffer> decoder_avc::process_seq_hdr() {
    const auto* size = m_decoder.QueryRecord<McSequenceParams>(kDecGetPictureSize, 48);
    if (!size) {
        return {};
    }
    int32_t width = size->width;
    int32_t height = size->height;
    if (width < 1 || height < 1) {
        const auto* sequence = m_decoder.QueryRecord<McSequenceParams>(kDecGetSeqParams);
        if (!sequence) {
            Logger().log(kLogDecoderError, "{}: GET_SEQ_PARAMSP failed.\n", kSeqFunction);
            return {};
        }
        width = sequence->width;
        height = sequence->height;
    }
    const auto* extension = m_decoder.QueryRecord<McSequenceExtension>(kDecGetSeqExtension);
    const int32_t chroma = extension ? extension->chromaFormat : kChroma420;
    if (!FitSequenceSize(m_demuxer->reduce_mode, chroma, width, height)) {
        Logger().log(kLogDecoderError, "{}: invalid sequence.\n", kSeqFunction);
        return {};
    }
    const uint32_t nativeFourcc = LearnNativeFourcc(m_decoder, m_decodedPixelFormat);
    const uint32_t fourcc = m_demuxer->output_fourcc != 0xFFFFFFFFu ? m_demuxer->output_fourcc : nativeFourcc;
    std::shared_ptr<mc_frame_buffer> picture = PrepareSdkPicture(m_pool, m_topCrop, width, height, fourcc);
    if (!picture) {
        Logger().log(kLogDecoderError, "{}: out of memory.\n", kSeqFunction);
    }
    return picture;
}

int32_t decoder_avc::get_pic() {
    const auto* params = m_decoder.QueryRecord<McPictureParams>(kDecGetPictureParams);
    const int32_t fieldOrder = FieldOrderCode(params);
    m_frameCounter = m_numbering.Number(params, m_frameCounter);
    const Rational rate = m_demuxer->GetFrameRate();
    if (FrameTime(m_frameCounter, rate) < m_position) {
        return 0;
    }
    std::shared_ptr<mc_frame_buffer> picture = process_seq_hdr();
    if (!picture) {
        return -1;
    }
    if (m_decoder.Query(kDecGetPicture, &picture->descriptor.frame, sizeof(McFrameRecord)) != 0) {
        Logger().log(kLogDecoderError, "  -GET_PIC failed\n");
        return -1;
    }
    if (m_decodedPixelFormat == -1) {
        m_decodedPixelFormat = FourccToPixelFormat(picture->descriptor.frame.fourcc, 0);
    }
    picture->field_order = fieldOrder;
    picture->descriptor.extra = nullptr;
    picture->frame_number = m_frameCounter;
    picture->time = FrameTime(m_frameCounter, rate);
    AddPicture(std::move(picture));
    return 0;
}

}  // namespace Reelkit
