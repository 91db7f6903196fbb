#pragma once
// The decoder of the one video track a demuxer prepares: owns the parser attachment
// and the input stream, keeps the pictures its concrete decoder produces and hands out
// the one that matches the reader's position. Concrete decoders only turn bytes into
// pooled pictures and pass each to AddPicture.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "Logging.h"
#include "codecsdk/bufstream.h"
#include "mc/FramePool.h"
#include "mc/ObjRecycler.h"
#include "mc/kr_demuxer.h"
#include "mc/mc_frame_buffer.h"
#include "reelkit/Error.h"
#include "reelkit/Records.h"

namespace Reelkit {

inline constexpr int64_t kNoPosition = INT64_MIN;
inline constexpr uint32_t kDefaultDecoderBufferSize = 0xA00000;

// The size rule every sink applies to the side information a parser sends: 0 accepted,
// 0xFFFFFFFF for a known record of the wrong size.
uint32_t CheckSideInformation(uint32_t infoId, uint32_t size);

class decoder_video {
public:
    decoder_video(mc_base* callbackRecord, const mc_logger* logger);
    virtual ~decoder_video();
    decoder_video(const decoder_video&) = delete;
    decoder_video& operator=(const decoder_video&) = delete;

    // The decoder for the track's FourCC, initialised; empty for an unknown FourCC (err
    // untouched) or a failed Init (err holds why).
    static std::shared_ptr<decoder_video> create(kr_demuxer* demuxer, int32_t track, Rational frameRate,
                                                 const mc_logger& logger, kr::IError& err);

    virtual bool Init(kr_demuxer* demuxer, int32_t track, Rational frameRate, kr::IError& err);
    virtual uint32_t copybytes(bufstream* stream, uint8_t* data, uint32_t size);
    virtual uint32_t auxinfo(bufstream* stream, uint32_t offset, uint32_t infoId, void* data, uint32_t size);
    virtual uint32_t usable_bytes(bufstream* stream);
    virtual void Reset(int64_t frameIndex);
    virtual int32_t Flush();
    virtual uint32_t GetBufferSize();
    virtual bool NeedsInputFifo() = 0;
    virtual bool NeedsSequenceHeader();
    virtual bool PrepareVideoStream(uint32_t outputFourcc, kr::IError& err);
    virtual void SetEndOfStream(bool ended);

    // 0 ready, 1 end, 32 not ready.
    int32_t DecodeUntilFrame(kr::IError& err);
    VideoFrame GetFrame(kr::IError& err);
    bool SetPos(int64_t position, int64_t referenceTime, kr::IError& err);
    // 0 done, 2 refused.
    int32_t IncrementFrame(int64_t position, kr::IError& err);
    KeyFramePosition FindRefTimeAndKeyFrame(int64_t position, int32_t mode, kr::IError& err);
    VideoFormat GetVideoStreamFormat(kr::IError& err);
    int32_t GetFieldOrder();
    uint32_t GetFourCC();
    bool IsAttached() const;
    bool AttachParser(kr::IError& err);
    void DetachParser();
    int32_t UpdateRange();
    int32_t Close();

    Rational FrameRate() const { return m_frameRate; }
    int64_t Position() const { return m_position; }
    int32_t ParserId() const { return m_parserId; }
    int64_t FrameCounter() const { return m_frameCounter; }

protected:
    void AddPicture(std::shared_ptr<mc_frame_buffer> picture);
    void ResetPictures();
    // The time of frame `index` at `rate`, 100-ns units.
    static int64_t FrameTime(int64_t index, Rational rate);
    const mc_logger& Logger() const { return *m_logger; }

    kr_demuxer* m_demuxer = nullptr;
    mc_base* m_callbackRecord = nullptr;
    const mc_logger* m_logger = nullptr;
    int32_t m_track = -1;
    int32_t m_parserId = 0;
    StreamAttachRecord m_attachRecord{};
    bufstream* m_inputFifo = nullptr;
    bufstream* m_inputNullStream = nullptr;
    int32_t m_decodedPixelFormat = -1;
    // The field order the pictures' own headers give (kFieldOrder*), 0 until a decoder
    // that reads them has seen one.
    int32_t m_codedFieldOrder = 0;
    int32_t m_topCrop = 0;
    Rational m_frameRate{25, 1};
    int64_t m_frameCounter = 0;
    std::list<std::shared_ptr<mc_frame_buffer>> m_queue;
    std::shared_ptr<mc_frame_buffer> m_current;
    // The last picture passed over behind the position: shown again in place of a
    // picture the decoder lost.
    std::shared_ptr<mc_frame_buffer> m_previous;
    std::recursive_mutex m_poolMutex;
    ObjRecycler<mc_frame_buffer> m_pool{m_poolMutex};
    FramePool m_framePool;
    int64_t m_position = kNoPosition;
    int64_t m_tolerance = 0;
    bool m_endOfStream = false;
    bool m_drained = false;

private:
    int32_t SelectFrame();
    // The chosen picture, or the one before it where the picture for the position is
    // missing.
    const mc_frame_buffer* PictureToShow() const;
    void ReleaseInputStreams();
};

}  // namespace Reelkit
