#pragma once
// DV video (DV25, DVCPRO25/50, DVCPRO HD) through FFmpeg's DV decoder: one whole DV
// frame per packet, taken from the input FIFO at the end of each unit, converted with
// libswscale into the reader's picture format in buffers from a FramePool.

#include <memory>

#include "mc/decoder_video.h"

struct AVCodecContext;
struct AVCodecParameters;
struct SwsContext;

namespace Reelkit {

// 1 for the 525-line system, 0 for the 625-line system, -1 when neither fits.
int32_t DvSystemFromFormat(int32_t width, int32_t height, Rational rate);
// Bytes of one compressed frame; 0 for an unknown system or FourCC.
uint32_t DvFrameSize(uint32_t fourcc, int32_t system, int32_t height);
Rational SampleAspectFromDisplay(int32_t width, int32_t height, Rational display);
// {0, 0} when no display ratio can be told.
Rational DisplayAspect(int32_t width, int32_t height, Rational sample);

class decoder_dv : public decoder_video {
public:
    decoder_dv(mc_base* callbackRecord, const mc_logger* logger);
    ~decoder_dv() override;

    bool Init(kr_demuxer* demuxer, int32_t track, Rational frameRate, kr::IError& err) override;
    uint32_t copybytes(bufstream* stream, uint8_t* data, uint32_t size) override;
    uint32_t auxinfo(bufstream* stream, uint32_t offset, uint32_t infoId, void* data, uint32_t size) override;
    void Reset(int64_t frameIndex) override;
    int32_t Flush() override;
    uint32_t GetBufferSize() override { return m_bufferSize; }
    bool NeedsInputFifo() override { return true; }

private:
    std::shared_ptr<AVCodecContext> OpenCodec(const NativeVideoFormat& native, kr::IError& err);
    std::shared_ptr<AVCodecContext> OpenFFMpegCodec(const AVCodecParameters& parameters, kr::IError& err);
    // Takes a unit that is not decoded out of the FIFO and counts it.
    void SkipUnit(bufstream* stream, uint32_t length);
    bool DecodePacket(const uint8_t* data, uint32_t size);
    int32_t DeliverFrame(AVFrame* frame);
    AVFrame* MakeConvertTarget(const AVFrame* frame);
    bool PrepareTargetFrame(int32_t format, const AVFrame* source, int32_t alignment);

    bool m_opened = false;
    int32_t m_dvSystem = -1;
    std::shared_ptr<AVCodecContext> m_context;
    AVFrame* m_target = nullptr;
    AVFrame* m_scratch = nullptr;
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> m_scaler;
    NativeVideoFormat m_native;
    uint32_t m_bufferSize = kDefaultDecoderBufferSize;
    AVFrame* m_receiveFrame = nullptr;
    int64_t m_packetCounter = 0;
};

}  // namespace Reelkit
