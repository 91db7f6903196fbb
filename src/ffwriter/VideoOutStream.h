#pragma once
// The video stream of the FFmpeg writer: either an encoder fed with raw pictures, which
// it wraps without copying and converts to the encoder's format and size when needed,
// or a pass-through of packets that are already encoded.

#include "ffwriter/OutputStream.h"

namespace Reelkit {

class CVideoOutStream final : public COutputStream {
public:
    explicit CVideoOutStream(std::shared_ptr<AVFormatContext> formatContext);
    ~CVideoOutStream() override;

    using COutputStream::write_chunk;
    using COutputStream::write_frame;

    // `pixelFormat` is the encoder's wanted format as a library code, -1 for the input's own.
    // Success is read from `err`.
    void create(const VideoFormat& format, kr::SimpleView<char> codecName, int32_t pixelFormat,
                AVDictionary** codecOptions, AVDictionary** metadata, kr::IError& err);
    bool create_encoded(const VideoFormat& format, kr::SimpleView<char> codecName,
                        AVDictionary** codecOptions, AVDictionary** metadata,
                        const kr::SimpleView<unsigned char>* extradata, kr::IError& err);

    void close() override;
    bool open_codec(const AVCodec* codec, AVDictionary* options, kr::IError& err) override;
    bool write_frame(const VideoFrame& frame, kr::IError& err) override;
    bool write_chunk(kr::SimpleView<unsigned char> bytes, kr::IError& err) override;
    bool write_chunk(const BitstreamPacket* packet, kr::IError& err) override;
    bool flush(kr::IError& err) override;
    void unref_frame() override;
    void reset_frame() override;

    bool convert_and_encode(AVFramePtr frame, kr::IError& err);
    AVFramePtr init_input_frame(const VideoFrame& frame, kr::IError& err);
    AVFramePtr init_input_frame(kr::SimpleView<unsigned char> bytes, kr::IError& err);
    AVFramePtr alloc_picture(int32_t pixelFormat, int32_t width, int32_t height, bool withBuffers,
                             kr::IError& err);
    AVFramePtr get_output_picture(kr::IError& err);

private:
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> m_swsContext{nullptr, FreeScaler};
    int32_t m_srcPixFmt = -1;
    // The stream's own field order: raw chunks carry none of their own.
    int32_t m_fieldOrder = kFieldOrderUnknown;

    static void FreeScaler(SwsContext* context);
    bool Scale(const AVFrame& input, AVFrame& output, kr::IError& err);
    static void MarkFields(AVFrame* picture, int32_t fieldOrder);
};

// The sample aspect ratio of a picture of `width` x `height` shown at the display aspect
// ratio `num`:`den`.
AVRational display_to_sample_aspect(int32_t width, int32_t height, int32_t num, int32_t den);

// The encoder's field order for a library field-order code.
AVFieldOrder EncoderFieldOrder(int32_t fieldOrder, AVCodecID codec);

}  // namespace Reelkit
