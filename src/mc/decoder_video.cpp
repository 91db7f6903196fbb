#include "mc/decoder_video.h"

#include <cstdlib>

#include "ErrorCodeFactory.h"
#include "PixelFormats.h"
#include "codecsdk/mcrecords.h"
#include "kr/Rescale.h"
#include "mc/decoder_avc.h"
#include "mc/decoder_dv.h"
#include "mc/decoder_mpg.h"
#include "streams/Bufstreams.h"

namespace Reelkit {
namespace {

constexpr const char* kFile = "src/mc/decoder_video";
constexpr uint32_t kLogDecoderError = 0x4000;

decoder_video* DecoderOf(bufstream* bs) {
    return static_cast<decoder_video*>(bs->context);
}

// The parser calls these from inside its push: nothing may unwind through it.
uint32_t RouteCopybytes(bufstream* bs, uint8_t* data, uint32_t size) {
    try {
        return DecoderOf(bs)->copybytes(bs, data, size);
    } catch (const std::exception& exception) {
        LogFailure("decoder_video: copybytes failed: {}\n", exception.what());
    } catch (...) {
        LogFailure("decoder_video: copybytes failed\n");
    }
    return kBufstreamFailure;
}
uint32_t RouteAuxinfo(bufstream* bs, uint32_t offset, uint32_t infoId, void* data, uint32_t size) {
    try {
        return DecoderOf(bs)->auxinfo(bs, offset, infoId, data, size);
    } catch (const std::exception& exception) {
        LogFailure("decoder_video: auxinfo failed: {}\n", exception.what());
    } catch (...) {
        LogFailure("decoder_video: auxinfo failed\n");
    }
    return kBufstreamFailure;
}
uint32_t RouteUsableBytes(bufstream* bs) {
    try {
        return DecoderOf(bs)->usable_bytes(bs);
    } catch (...) {
        return 0;
    }
}

bool IsAny(uint32_t fourcc, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (fourcc == (static_cast<uint32_t>(static_cast<uint8_t>(name[0])) |
                       static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 8 |
                       static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(name[3])) << 24)) {
            return true;
        }
    }
    return false;
}

// Unsigned so that a position of none (INT64_MIN) cannot overflow it.
uint64_t Distance(int64_t time, int64_t position) {
    return time > position ? static_cast<uint64_t>(time) - static_cast<uint64_t>(position)
                           : static_cast<uint64_t>(position) - static_cast<uint64_t>(time);
}

}  // namespace

uint32_t CheckSideInformation(uint32_t infoId, uint32_t size) {
    switch (infoId) {
        case kAuxChunkInfo:
            return size == kChunkInfoSize ? 0 : kBufstreamFailure;
        case kAuxTimecodeInfo:
            return size == kTimecodeInfoSize ? 0 : kBufstreamFailure;
        case kAuxSampleInfo:
            return size == kSampleInfoSize ? 0 : kBufstreamFailure;
        default:
            return 0;
    }
}

decoder_video::decoder_video(mc_base* callbackRecord, const mc_logger* logger)
    : m_callbackRecord(callbackRecord), m_logger(logger) {
    static const mc_logger silent;
    if (!m_logger) {
        m_logger = &silent;
    }
}

decoder_video::~decoder_video() {
    // Every picture goes back to the pool before the pool frees its objects.
    m_queue.clear();
    m_current.reset();
    m_previous.reset();
    m_pool.Clear();
    ReleaseInputStreams();
}

std::shared_ptr<decoder_video> decoder_video::create(kr_demuxer* demuxer, int32_t track, Rational frameRate,
                                                     const mc_logger& logger, kr::IError& err) {
    if (!demuxer) {
        return {};
    }
    const uint32_t fourcc = demuxer->GetStreamFourCC(track);
    std::shared_ptr<decoder_video> decoder;
    if (IsAny(fourcc, {"DVSD", "DVH1", "KR25", "KR50", "KRDV"})) {
        decoder = std::make_shared<decoder_dv>(demuxer->owner, &logger);
    } else if (IsAny(fourcc, {"MPG2", "MX3P", "MX4P", "MX5P", "KRIF"})) {
        decoder = std::make_shared<decoder_mpg>(demuxer->owner, &logger);
    } else if (IsAny(fourcc, {"H264", "ai12", "ai15", "ai55", "ai1q", "ai5q"})) {
        decoder = std::make_shared<decoder_avc>(demuxer->owner, &logger);
    } else {
        return {};
    }
    if (!decoder->Init(demuxer, track, frameRate, err)) {
        return {};
    }
    return decoder;
}

bool decoder_video::Init(kr_demuxer* demuxer, int32_t track, Rational frameRate, kr::IError& err) {
    err.Clear();
    m_demuxer = demuxer;
    m_track = track;
    // A rate read from a damaged file must never reach a division: 25/1 as for a file
    // that gives none.
    if (frameRate.num <= 0 || frameRate.den <= 0) {
        Logger().log(kLogDecoderError, "decoder_video::Init: frame rate {}/{} is not usable, 25/1 taken.\n",
                     frameRate.num, frameRate.den);
        frameRate = Rational{25, 1};
    }
    m_frameRate = frameRate;
    m_frameCounter = 0;
    m_tolerance = FrameTime(1, m_frameRate) / 2;
    return true;
}

uint32_t decoder_video::copybytes(bufstream*, uint8_t*, uint32_t) {
    return 0;
}

uint32_t decoder_video::auxinfo(bufstream*, uint32_t, uint32_t infoId, void*, uint32_t size) {
    return CheckSideInformation(infoId, size);
}

uint32_t decoder_video::usable_bytes(bufstream*) {
    return GetBufferSize();
}

void decoder_video::Reset(int64_t frameIndex) {
    m_frameCounter = frameIndex;
}

int32_t decoder_video::Flush() {
    return 0;
}

uint32_t decoder_video::GetBufferSize() {
    return kDefaultDecoderBufferSize;
}

bool decoder_video::NeedsSequenceHeader() {
    return false;
}

int64_t decoder_video::FrameTime(int64_t index, Rational rate) {
    if (rate.num <= 0 || rate.den <= 0) {
        rate = Rational{25, 1};
    }
    return kr::FramesToHns(index, rate);
}

void decoder_video::ReleaseInputStreams() {
    if (m_inputFifo) {
        close_fifo_bufstream(m_inputFifo);
        m_inputFifo = nullptr;
    }
    ReleaseBufstream(&m_inputNullStream);
}

bool decoder_video::PrepareVideoStream(uint32_t, kr::IError& err) {
    struct CloseOnError {
        decoder_video& decoder;
        kr::IError& err;
        ~CloseOnError() {
            if (!err.IsOk()) {
                decoder.Close();
            }
        }
    } guard{*this, err};

    m_position = kNoPosition;
    m_endOfStream = true;
    m_drained = false;
    if (!m_demuxer) {
        return err.SetErrno(kr::kErrnoStateNotRecoverable, "video decoder is not initialised.", kFile,
                            "Reelkit::decoder_video::PrepareVideoStream", __LINE__);
    }
    m_parserId = m_demuxer->CreateParser(err);
    if (m_parserId <= 0 || !err.IsOk()) {
        Logger().log(kLogDecoderError, "Error: demuxer can't create video parser.\n");
        return err.IsOk();
    }
    bufstream* sink = nullptr;
    if (NeedsInputFifo()) {
        if (m_inputFifo) {
            close_fifo_bufstream(m_inputFifo);
        }
        const uint64_t capacity = 8ull * GetBufferSize();
        m_inputFifo = capacity <= UINT32_MAX
                          ? open_fifo_bufstream(static_cast<uint32_t>(capacity), GetBufferSize())
                          : nullptr;
        if (!m_inputFifo) {
            return err.SetErrno(kr::kErrnoNotEnoughMemory, "no memory for the video input.", kFile,
                                "Reelkit::decoder_video::PrepareVideoStream", __LINE__);
        }
        bufstream* readFace = m_inputFifo + 1;
        readFace->copybytes = RouteCopybytes;
        readFace->auxinfo = RouteAuxinfo;
        readFace->context = this;
        sink = m_inputFifo;
    } else {
        ReleaseBufstream(&m_inputNullStream);
        m_inputNullStream = open_null_bufstream();
        if (!m_inputNullStream) {
            return err.SetErrno(kr::kErrnoNotEnoughMemory, "no memory for the video input.", kFile,
                                "Reelkit::decoder_video::PrepareVideoStream", __LINE__);
        }
        m_inputNullStream->copybytes = RouteCopybytes;
        m_inputNullStream->usable_bytes = RouteUsableBytes;
        m_inputNullStream->auxinfo = RouteAuxinfo;
        m_inputNullStream->context = this;
        sink = m_inputNullStream;
    }
    m_attachRecord.streamIndex = m_track;
    m_attachRecord.sink = sink;
    if (!m_demuxer->AddStream(m_parserId, m_attachRecord, err)) {
        return false;
    }
    m_tolerance = FrameTime(1, m_frameRate) / 2;
    if (!NeedsSequenceHeader() && !m_demuxer->IsGrowing()) {
        return err.IsOk();
    }
    if (m_demuxer->needs_global_position && !m_demuxer->SetGlobalPosition(0, err)) {
        return false;
    }
    if (!SetPos(0, 0, err)) {
        return false;
    }
    if (DecodeUntilFrame(err) != 0) {
        return err.SetError(kr::E_FAIL, &GetErrorCodeFactory(), "Error: Can not find SEQ_HDR.", kFile,
                            "Reelkit::decoder_video::PrepareVideoStream", __LINE__);
    }
    m_demuxer->UpdateStreamRanges();
    m_demuxer->UpdateFileInfo(err);
    return err.IsOk();
}

void decoder_video::SetEndOfStream(bool ended) {
    m_endOfStream = ended;
    if (m_demuxer && m_parserId > 0) {
        kr::Error ignored;
        m_demuxer->UpdateFileInfo(ignored);
        m_demuxer->SetEndOfStream(m_parserId, ended);
    }
}

int32_t decoder_video::SelectFrame() {
    const int32_t none = m_drained ? kFrameMarkOut : kFrameNotReady;
    while (m_current) {
        const uint64_t distance = Distance(m_current->time, m_position);
        if (distance < static_cast<uint64_t>(m_tolerance) || m_current->time > m_position) {
            return kFrameDelivered;
        }
        if (!m_queue.empty()) {
            if (Distance(m_queue.front()->time, m_position) < distance) {
                m_previous = std::move(m_current);
                m_current = std::move(m_queue.front());
                m_queue.pop_front();
                continue;
            }
            return kFrameDelivered;
        }
        if (m_drained) {
            return kFrameMarkOut;
        }
        m_previous = std::move(m_current);
        return kFrameNotReady;
    }
    return none;
}

const mc_frame_buffer* decoder_video::PictureToShow() const {
    if (!m_current) {
        return nullptr;
    }
    const bool missing = m_current->time > m_position &&
                         Distance(m_current->time, m_position) >= static_cast<uint64_t>(m_tolerance);
    if (missing && m_previous && m_previous->time < m_position) {
        return m_previous.get();
    }
    return m_current.get();
}

void decoder_video::AddPicture(std::shared_ptr<mc_frame_buffer> picture) {
    if (!m_current) {
        m_current = std::move(picture);
    } else if (m_queue.empty() &&
               Distance(picture->time, m_position) < Distance(m_current->time, m_position)) {
        m_current = std::move(picture);
    } else {
        m_queue.push_back(std::move(picture));
    }
}

void decoder_video::ResetPictures() {
    m_queue.clear();
    m_current.reset();
    m_previous.reset();
    m_pool.Clear();
}

int32_t decoder_video::DecodeUntilFrame(kr::IError& err) {
    err.Clear();
    for (;;) {
        const int32_t selected = SelectFrame();
        if (selected != kFrameNotReady) {
            return selected;
        }
        if (m_drained) {
            return kFrameMarkOut;
        }
        if (m_endOfStream) {
            const int32_t flushed = Flush();
            m_drained = flushed == 0;
            if (flushed == 0) {
                return SelectFrame();
            }
            if (flushed < 0) {
                return selected;
            }
            continue;
        }
        if (!m_demuxer) {
            return kFrameMarkOut;
        }
        const int32_t pushed = m_demuxer->Push(m_parserId, err);
        if (pushed < 0) {
            return kFrameMarkOut;
        }
        if (pushed == 0) {
            SetEndOfStream(true);
        }
    }
}

VideoFrame decoder_video::GetFrame(kr::IError& err) {
    err.Clear();
    VideoFrame out;
    const int32_t status = SelectFrame();
    const mc_frame_buffer* shown = PictureToShow();
    if (shown && shown->HasPicture()) {
        out = shown->FillVideoFrame(status);
        out.frameNumber = shown->frame_number;
        out.time = shown->time;
    } else {
        out.status = m_drained ? kFrameMarkOut : kFrameNotReady;
    }
    return out;
}

bool decoder_video::SetPos(int64_t position, int64_t referenceTime, kr::IError& err) {
    if (!IsAttached()) {
        return err.SetErrno(kr::kErrnoInvalidArgument, "video stream is not prepared.", kFile,
                            "Reelkit::decoder_video::SetPos", __LINE__);
    }
    m_position = position;
    SetEndOfStream(false);
    m_drained = false;
    ResetPictures();
    const int64_t start = m_demuxer->SetPositions(m_parserId, position, referenceTime, 1, err);
    if (!err.IsOk()) {
        return false;
    }
    Reset(kr::HnsToFrames(start, m_frameRate));
    return err.IsOk();
}

int32_t decoder_video::IncrementFrame(int64_t position, kr::IError& err) {
    err.Clear();
    if (position < m_position) {
        err.SetErrno(kr::kErrnoInvalidArgument, "invalid video position.", kFile,
                     "Reelkit::decoder_video::IncrementFrame", __LINE__);
        return kFrameNone;
    }
    m_position = position;
    if (!m_demuxer || m_demuxer->eos_map.empty()) {
        return 0;
    }
    const auto mark = m_demuxer->eos_map.find(m_parserId);
    if (mark != m_demuxer->eos_map.end() && mark->second) {
        return 0;
    }
    const int64_t frame = kr::HnsToFrames(position, m_frameRate);
    if (frame % 100 == 0) {
        m_demuxer->UpdateStreamRanges();
        m_demuxer->UpdateFileInfo(err);
    }
    return 0;
}

KeyFramePosition decoder_video::FindRefTimeAndKeyFrame(int64_t position, int32_t mode, kr::IError& err) {
    if (!IsAttached()) {
        err.SetErrno(kr::kErrnoInvalidArgument, "video stream is not prepared.", kFile,
                     "Reelkit::decoder_video::FindRefTimeAndKeyFrame", __LINE__);
        return {};
    }
    if (position != 0 && !m_demuxer->ReopenDemuxer(err)) {
        return {};
    }
    return m_demuxer->GetKeyFramePosition(m_parserId, m_track, position, mode, err);
}

VideoFormat decoder_video::GetVideoStreamFormat(kr::IError& err) {
    err.Clear();
    if (m_track == -1 || !m_demuxer) {
        err.SetErrno(kr::kErrnoInvalidArgument, "index out of range.", kFile,
                     "Reelkit::decoder_video::GetVideoStreamFormat", __LINE__);
        return {};
    }
    const NativeVideoFormat native =
        m_demuxer->GetVideoStreamFormatNative(m_track, m_decodedPixelFormat, err);
    m_topCrop = native.displayY;
    VideoFormat format = native.format;
    if (err.IsOk() &&
        (format.fieldOrder == kFieldOrderTopFirst || format.fieldOrder == kFieldOrderBottomFirst)) {
        format.fieldOrder = GetFieldOrder();
    }
    return format;
}

int32_t decoder_video::GetFieldOrder() {
    if (!m_demuxer) {
        return kFieldOrderUnknown;
    }
    const int32_t described = m_demuxer->GetFieldOrder(m_track);
    // A descriptor that does not say which field comes first leaves the demuxer with a
    // guess; the pictures' own headers know.
    const bool interlaced = described == kFieldOrderTopFirst || described == kFieldOrderBottomFirst;
    if (interlaced && m_codedFieldOrder != 0 && !m_demuxer->FieldDominanceGiven(m_track)) {
        return m_codedFieldOrder;
    }
    return described;
}

uint32_t decoder_video::GetFourCC() {
    return m_demuxer ? m_demuxer->GetStreamFourCC(m_track) : 0;
}

bool decoder_video::IsAttached() const {
    return m_demuxer && m_parserId > 0;
}

bool decoder_video::AttachParser(kr::IError& err) {
    if (!m_attachRecord.sink || !m_demuxer) {
        return true;
    }
    m_parserId = m_demuxer->CreateParser(err);
    if (m_parserId > 0 && err.IsOk()) {
        return m_demuxer->AddStream(m_parserId, m_attachRecord, err);
    }
    Logger().log(kLogDecoderError, "Error: demuxer can't create video parser.\n");
    return err.IsOk();
}

void decoder_video::DetachParser() {
    m_position = kNoPosition;
    if (m_demuxer) {
        if (m_attachRecord.sink) {
            m_demuxer->RemoveStream(m_parserId, m_attachRecord);
        }
        if (m_parserId > 0) {
            m_demuxer->DeleteParser(m_parserId);
        }
    }
    m_parserId = 0;
}

int32_t decoder_video::UpdateRange() {
    return m_demuxer ? m_demuxer->UpdateStreamRange(m_parserId, 0) : 0;
}

int32_t decoder_video::Close() {
    DetachParser();
    ReleaseInputStreams();
    ResetPictures();
    m_attachRecord = StreamAttachRecord{};
    return 0;
}

}  // namespace Reelkit
