#pragma once
// The streams of the MC writer: each makes its encoder, registers it with the muxer and turns the
// caller's frames or byte chunks into the encoder's input.
#include <memory>

#include "mc/ColorspaceTable.h"
#include "mc/encoder_audio.h"
#include "mc/encoder_video.h"
#include "mc/kr_mc_muxer.h"

namespace Reelkit {

class MCOutputStream {
public:
    MCOutputStream(const std::shared_ptr<kr_mc_muxer>& muxer, mc_callbacks* callbacks)
        : m_muxer(muxer), m_callbacks(callbacks) {}
    virtual ~MCOutputStream() = default;
    MCOutputStream(const MCOutputStream&) = delete;
    MCOutputStream& operator=(const MCOutputStream&) = delete;

    virtual void close();
    virtual bool add_stream(kr::IError& err);
    virtual bool write_chunk(const BitstreamPacket* packet, kr::IError& err) = 0;
    virtual bool write_chunk(kr::SimpleView<unsigned char> bytes, kr::IError& err) = 0;
    virtual bool start(int64_t startTime, Rational rate, kr::IError& err);
    virtual bool flush(kr::IError& err) = 0;
    virtual Rational frame_rate() const { return m_frameRate; }
    virtual bool write_frame(const AudioFrame& frame, kr::IError& err);
    virtual bool write_frame(const VideoFrame& frame, kr::IError& err);
    virtual void clear_input_frame() = 0;
    virtual void reset_input_frame() { clear_input_frame(); }
    virtual bool ready() const { return true; }

protected:
    std::weak_ptr<kr_mc_muxer> m_muxer;
    mc_callbacks* m_callbacks;
    std::shared_ptr<stream_base> m_encoder;
    Rational m_frameRate{25, 1};
};

class MCAudioOutStream final : public MCOutputStream {
public:
    using MCOutputStream::MCOutputStream;
    bool create(const AudioFormat& format, kr::SimpleView<char> codec, AVDictionary* codecOptions,
                AVDictionary* streamOptions, kr::IError& err);
    void close() override;
    bool write_chunk(const BitstreamPacket* packet, kr::IError& err) override;
    bool write_chunk(kr::SimpleView<unsigned char> bytes, kr::IError& err) override;
    bool start(int64_t startTime, Rational rate, kr::IError& err) override;
    bool flush(kr::IError& err) override;
    bool write_frame(const AudioFrame& frame, kr::IError& err) override;
    using MCOutputStream::write_frame;
    void clear_input_frame() override { m_inputFrame = AudioFrame{}; }

private:
    bool init_input_frame(kr::SimpleView<unsigned char> bytes, kr::IError& err);

    AudioFormat m_format{};
    std::shared_ptr<encoder_audio> m_audioEncoder;
    AudioFrame m_inputFrame{};
};

class MCVideoOutStream final : public MCOutputStream {
public:
    using MCOutputStream::MCOutputStream;
    bool create(const VideoFormat& format, kr::SimpleView<char> codec, int32_t unused,
                AVDictionary* codecOptions, AVDictionary* streamOptions, kr::IError& err);
    bool write_chunk(const BitstreamPacket* packet, kr::IError& err) override;
    bool write_chunk(kr::SimpleView<unsigned char> bytes, kr::IError& err) override;
    bool flush(kr::IError& err) override;
    bool write_frame(const VideoFrame& frame, kr::IError& err) override;
    using MCOutputStream::write_frame;
    void clear_input_frame() override { m_frame = EncoderFrameRecord{}; }

private:
    bool init_input_frame(const VideoFrame& frame, kr::IError& err);
    bool init_input_frame(kr::SimpleView<unsigned char> bytes, kr::IError& err);

    int32_t m_fourcc = -1;
    int64_t m_frameCount = 0;
    std::shared_ptr<encoder_video> m_videoEncoder;
    ColorspaceInfo m_layout{};
    int32_t m_layoutWidth = 0, m_layoutHeight = 0;
    EncoderFrameRecord m_frame;
};

}  // namespace Reelkit
