#pragma once
// The audio stream of the FFmpeg writer: the caller's samples are converted to the
// encoder's format, rate and layout, gathered in an audio FIFO and encoded in frames of
// exactly the size the encoder wants; each frame's time is its position in samples.

#include <vector>

#include "ffwriter/OutputStream.h"

namespace Reelkit {

class CAudioOutStream final : public COutputStream {
public:
    // One call's converted samples: a pointer per encoder channel into one buffer.
    struct SamplesVector {
        SamplesVector() = default;
        ~SamplesVector();
        SamplesVector(const SamplesVector&) = delete;
        SamplesVector& operator=(const SamplesVector&) = delete;

        bool Init(const AVCodecContext* context, int32_t samples, kr::IError& err);
        void Free();

        std::vector<uint8_t*> pointers;
        int32_t capacity = 0;
    };

    explicit CAudioOutStream(std::shared_ptr<AVFormatContext> formatContext);
    ~CAudioOutStream() override;

    using COutputStream::write_chunk;
    using COutputStream::write_frame;

    // Success is read from `err`.
    void create(const AudioFormat& format, kr::SimpleView<char> codecName, AVDictionary** codecOptions,
                AVDictionary** metadata, kr::IError& err);

    void close() override;
    bool open_codec(const AVCodec* codec, AVDictionary* options, kr::IError& err) override;
    bool start(int64_t startTime, const AVRational* rate, kr::IError& err) override;
    bool write_frame(const AudioFrame& frame, kr::IError& err) override;
    bool write_chunk(kr::SimpleView<unsigned char> bytes, kr::IError& err) override;
    bool write_chunk(const BitstreamPacket* packet, kr::IError& err) override;
    bool flush(kr::IError& err) override;
    void unref_frame() override;
    void reset_frame() override;
    bool ready(const AVPacket* packet) override;

    bool init_resampler(kr::IError& err);
    AVAudioFifo* init_fifo(const AVCodecContext* context, kr::IError& err);
    AVFramePtr init_input_frame(const AudioFrame& frame, kr::IError& err);
    AVFramePtr init_input_frame(kr::SimpleView<unsigned char> bytes, kr::IError& err);
    AVFramePtr alloc_audio_frame(int32_t sampleFormat, const AVChannelLayout& layout, int32_t sampleRate,
                                 int32_t samples, kr::IError& err);
    AVFramePtr get_output_frame(kr::IError& err);
    // Converts `frame` (none: what the resampler still holds) into the FIFO.
    bool convert_and_store(AVAudioFifo* fifo, const AVFrame* frame, kr::IError& err);
    bool add_samples_to_fifo(AVAudioFifo* fifo, uint8_t** samples, int32_t count, kr::IError& err);
    bool load_encode_and_write(AVAudioFifo* fifo, bool flush, kr::IError& err);

private:
    bool WriteInput(const AVFramePtr& input, kr::IError& err);
    bool HasVariableFrameSize() const;
    // The input's layout: its mask when that names as many channels as it has, else
    // FFmpeg's default for the count.
    AVChannelLayout InputLayout() const;

    static void FreeResampler(SwrContext* context);
    static void FreeFifo(AVAudioFifo* fifo);

    int32_t m_srcSampleFmt = -1;
    int64_t m_samplesWritten = 0;
    int64_t m_frameCount = 0;
    int32_t m_frameCapacity = 0;
    AudioFormat m_format{};
    std::unique_ptr<SwrContext, void (*)(SwrContext*)> m_resampler{nullptr, FreeResampler};
    std::unique_ptr<AVAudioFifo, void (*)(AVAudioFifo*)> m_fifo{nullptr, FreeFifo};
    SamplesVector m_converted;
};

}  // namespace Reelkit
