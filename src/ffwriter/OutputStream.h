#pragma once
// One stream of a file written through FFmpeg: the FFmpeg stream it adds to the
// writer's format context, its encoder, its time origin and the send/receive loop
// that hands every packet, in the stream's time base, to the interleaving muxer.

#include <cstdint>
#include <memory>

#include "AvLib.h"
#include "reelkit/Error.h"
#include "reelkit/Records.h"
#include "reelkit/SimpleView.h"

namespace Reelkit {

using AVFramePtr = std::shared_ptr<AVFrame>;

class COutputStream {
public:
    COutputStream(std::shared_ptr<AVFormatContext> formatContext, int32_t mediaType);
    virtual ~COutputStream();
    COutputStream(const COutputStream&) = delete;
    COutputStream& operator=(const COutputStream&) = delete;

    virtual void close();
    // Chooses the encoder (by name, else the container's default for `codecId`), adds the
    // FFmpeg stream, which takes `metadata`, and allocates the encoder context.
    virtual bool add_stream(const AVCodec** codec, AVDictionary** metadata, int32_t codecId,
                            kr::SimpleView<char> codecName, kr::IError& err);
    virtual bool open_codec(const AVCodec* codec, AVDictionary* options, kr::IError& err) = 0;
    virtual bool write_chunk(const BitstreamPacket* packet, kr::IError& err) = 0;
    virtual bool write_chunk(kr::SimpleView<unsigned char> bytes, kr::IError& err) = 0;
    // `startTime` in microseconds; `rate` is the file's frame rate.
    virtual bool start(int64_t startTime, const AVRational* rate, kr::IError& err);
    virtual bool flush(kr::IError& err) = 0;
    virtual AVRational frame_rate() { return m_frameRate; }
    virtual bool write_frame(const AudioFrame& frame, kr::IError& err);
    virtual bool write_frame(const VideoFrame& frame, kr::IError& err);
    virtual void unref_frame() = 0;
    virtual void reset_frame() = 0;
    virtual bool ready(const AVPacket* packet);

    // Encodes one frame, or drains the encoder for an empty pointer, and writes the packets.
    bool encode(AVFramePtr frame, kr::IError& err);
    bool write_packet(const AVRational* timeBase, AVPacket* packet, kr::IError& err);

protected:
    AVFramePtr frame_alloc();
    AVCodecContext* CodecContext() const { return m_codecContext.get(); }

    std::shared_ptr<AVFormatContext> m_formatContext;
    int32_t m_mediaType;
    AVStream* m_stream = nullptr;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> m_codecContext{nullptr, FreeCodecContext};
    int32_t m_streamIndex = -1;
    AVRational m_frameRate{100, 0};
    int64_t m_nextPts = 0;
    AVFramePtr m_frame;
    AVFramePtr m_inputFrame;

private:
    static void FreeCodecContext(AVCodecContext* context);
};

// Reads the decimal number at the start of the value of the first entry whose key
// begins with `prefix`; 0 when there is none.
int64_t LeadingNumberOfPrefixedOption(AVDictionary* options, const char* prefix);

}  // namespace Reelkit
