#include "MCOutputStream.h"

#include "ErrorReport.h"
#include "PixelFormats.h"

namespace Reelkit {
namespace {

// The FourCC a picture of `pixelFormat` is laid out and encoded by: FFmpeg's own tags of 10-bit planar
// 4:2:0 and 4:2:2 lay their planes out as X010 and X210 do.
int32_t FourccOfPixelFormat(int32_t pixelFormat) {
    const int32_t fourcc = PixelFormatToFourcc(pixelFormat);
    switch (static_cast<uint32_t>(fourcc)) {
        case 0x0A0B3359u:
            return static_cast<int32_t>(MakeFourcc("X010"));
        case 0x0A0A3359u:
            return static_cast<int32_t>(MakeFourcc("X210"));
        default:
            return fourcc;
    }
}

}  // namespace

void MCOutputStream::close() {
    m_muxer.reset();
    m_encoder.reset();
    reset_input_frame();
}

bool MCOutputStream::add_stream(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCOutputStream::add_stream";
    const auto muxer = m_muxer.lock();
    if (!muxer)
        return KR_SET_ERRNO(err, 127, "muxer expired", kFunction);
    if (!m_encoder)
        return KR_SET_ERRNO(err, 22, "stream nothing", kFunction);
    muxer->add_stream(m_encoder, err);
    return err.IsOk();
}

bool MCOutputStream::start(int64_t, Rational rate, kr::IError& err) {
    err.Clear();
    m_frameRate = rate;
    return true;
}

bool MCOutputStream::write_frame(const AudioFrame&, kr::IError& err) {
    return KR_SET_ERROR(err, kr::E_NOTIMPL, "'write_frame' not impl", "Reelkit::MCOutputStream::write_frame");
}

bool MCOutputStream::write_frame(const VideoFrame&, kr::IError& err) {
    return KR_SET_ERROR(err, kr::E_NOTIMPL, "'write_frame' not impl", "Reelkit::MCOutputStream::write_frame");
}

// ---- audio ----

bool MCAudioOutStream::create(const AudioFormat& format, kr::SimpleView<char> codec,
                              AVDictionary* codecOptions, AVDictionary* streamOptions, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCAudioOutStream::create";
    if (m_muxer.expired())
        return KR_SET_ERRNO(err, 22, "muxer expired", kFunction);
    m_format = format;
    auto encoder = encoder_audio::create(format, codec, codecOptions, streamOptions, m_callbacks, err);
    if (!err.IsOk())
        return false;
    if (!encoder)
        return KR_SET_ERRNO(err, 12, "encoder_audio::create failed", kFunction);
    m_encoder = encoder;
    m_audioEncoder = encoder;
    return add_stream(err);
}

void MCAudioOutStream::close() {
    MCOutputStream::close();
    m_audioEncoder.reset();
}

bool MCAudioOutStream::write_chunk(const BitstreamPacket*, kr::IError& err) {
    return KR_SET_ERROR(err, kr::E_NOTIMPL, "'write_chunk' not impl",
                        "Reelkit::MCAudioOutStream::write_chunk");
}

bool MCAudioOutStream::init_input_frame(kr::SimpleView<unsigned char> bytes, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCAudioOutStream::init_input_frame";
    clear_input_frame();
    m_inputFrame.status = kFrameNone;
    const int64_t bytes_per_sample = (m_format.BitsPerSample() + 7) / 8;
    const int64_t divisor = int64_t{m_format.channels} * bytes_per_sample;
    // A format without whole samples cannot be cut into samples.
    if (bytes.size == 0 || divisor <= 0 || bytes.size > INT32_MAX)
        return KR_SET_ERRNO(err, 22, "Error audio frame size", kFunction);
    if (m_format.channels != 1 && !(m_format.sampleFormat >= 0 && m_format.sampleFormat <= 5))
        return KR_SET_ERRNO(err, 22, "Planar format is not supported", kFunction);
    m_inputFrame.planes[0] = const_cast<uint8_t*>(bytes.data);
    m_inputFrame.planeSizes[0] = static_cast<int32_t>(bytes.size);
    m_inputFrame.format = m_format;
    m_inputFrame.status = 0;  // samples
    m_inputFrame.samples = static_cast<int32_t>(static_cast<int64_t>(bytes.size) / divisor);
    return true;
}

bool MCAudioOutStream::write_chunk(kr::SimpleView<unsigned char> bytes, kr::IError& err) {
    err.Clear();
    if (m_muxer.expired() || !m_audioEncoder)
        return KR_SET_ERRNO(err, 127, "muxer expired or stream is null",
                            "Reelkit::MCAudioOutStream::write_chunk");
    if (init_input_frame(bytes, err))
        m_audioEncoder->put_frame(m_inputFrame, err);
    return err.IsOk();
}

bool MCAudioOutStream::start(int64_t startTime, Rational rate, kr::IError& err) {
    MCOutputStream::start(startTime, rate, err);
    return err.IsOk();
}

bool MCAudioOutStream::flush(kr::IError& err) {
    err.Clear();
    if (m_audioEncoder)
        m_audioEncoder->flush();
    return true;
}

bool MCAudioOutStream::write_frame(const AudioFrame& frame, kr::IError& err) {
    err.Clear();
    if (m_muxer.expired() || !m_audioEncoder)
        return KR_SET_ERRNO(err, 127, "muxer expired or stream is null",
                            "Reelkit::MCAudioOutStream::write_frame");
    m_audioEncoder->put_frame(frame, err);
    return err.IsOk();
}

// ---- video ----

bool MCVideoOutStream::create(const VideoFormat& format, kr::SimpleView<char> codec, int32_t,
                              AVDictionary* codecOptions, AVDictionary* streamOptions, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCVideoOutStream::create";
    if (m_muxer.expired())
        return KR_SET_ERRNO(err, 22, "muxer expired", kFunction);
    m_fourcc = FourccOfPixelFormat(format.pixelFormat);
    if (m_fourcc == -1)
        return KR_SET_ERRNO(err, 22, "Pixel format not supported", kFunction);
    if (GetColorspaceInfo(&m_layout, static_cast<uint32_t>(format.width),
                          static_cast<uint32_t>(format.height), static_cast<uint32_t>(m_fourcc)) != 0)
        return KR_SET_ERRNO(err, 22, "Failed to get colorspace info", kFunction);
    m_layoutWidth = format.width;
    m_layoutHeight = format.height;
    auto encoder = encoder_video::create(format, codec, codecOptions, streamOptions, m_callbacks, err);
    if (!err.IsOk())
        return false;
    if (!encoder)
        return KR_SET_ERRNO(err, 12, "encoder_video::create failed", kFunction);
    m_frameRate = encoder->frame_rate();
    m_encoder = encoder;
    m_videoEncoder = encoder;
    return add_stream(err);
}

bool MCVideoOutStream::init_input_frame(const VideoFrame& frame, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCVideoOutStream::init_input_frame";
    const int32_t fourcc = FourccOfPixelFormat(frame.format.pixelFormat);
    if (fourcc != m_fourcc) {
        ColorspaceInfo layout{};
        // A failed renewal keeps the layout of the frames before.
        if (GetColorspaceInfo(&layout, static_cast<uint32_t>(frame.format.width),
                              static_cast<uint32_t>(frame.format.height), static_cast<uint32_t>(fourcc)) != 0)
            return KR_SET_ERRNO(err, 22, "Failed to get colorspace info", kFunction);
        m_layout = layout;
        m_fourcc = fourcc;
        m_layoutWidth = frame.format.width;
        m_layoutHeight = frame.format.height;
    }
    // A smaller picture than the layout would make the encoder read past the caller's buffer.
    if (frame.format.width < m_layoutWidth || frame.format.height < m_layoutHeight)
        return KR_SET_ERRNO(err, 22, "Error video frame size", kFunction);
    for (int p = 0; p < 4; ++p) {
        m_frame.planes[p].data = frame.planes[p];
        m_frame.planes[p].stride = frame.strides[p];
        m_frame.planes[p].width = m_layout.samples[p];
        m_frame.planes[p].lines = m_layout.lines[p];
    }
    m_frame.fourcc = m_fourcc;
    m_frame.frameNumber = static_cast<int32_t>(m_frameCount++);
    m_frame.planeCount = m_layout.planes;
    return true;
}

bool MCVideoOutStream::init_input_frame(kr::SimpleView<unsigned char> bytes, kr::IError& err) {
    clear_input_frame();
    if (bytes.size == 0 || bytes.size != static_cast<uint64_t>(m_layout.total))
        return KR_SET_ERRNO(err, 22, "Error video frame size", "Reelkit::MCVideoOutStream::init_input_frame");
    uint8_t* base = const_cast<uint8_t*>(bytes.data);
    for (int p = 0; p < m_layout.planes; ++p) {
        m_frame.planes[p].data = base + m_layout.offsets[p];
        m_frame.planes[p].stride = m_layout.strides[p];
        m_frame.planes[p].width = m_layout.samples[p];
        m_frame.planes[p].lines = m_layout.lines[p];
    }
    m_frame.fourcc = m_fourcc;
    m_frame.frameNumber = static_cast<int32_t>(m_frameCount++);
    m_frame.planeCount = m_layout.planes;
    return true;
}

bool MCVideoOutStream::write_frame(const VideoFrame& frame, kr::IError& err) {
    err.Clear();
    const auto muxer = m_muxer.lock();
    if (!muxer || !m_videoEncoder)
        return KR_SET_ERRNO(err, 127, "muxer expired or stream is null",
                            "Reelkit::MCVideoOutStream::write_frame");
    if (!init_input_frame(frame, err))
        return false;
    const EncoderFrameRecord record = m_frame;
    m_videoEncoder->put_frame(record, err);
    if (muxer->write_index_enabled() && m_frameRate.den != 0) {
        // Once per second of pictures; a rate below one picture a second never writes the index.
        const int64_t per_second =
            static_cast<int64_t>(static_cast<double>(m_frameRate.num) / m_frameRate.den);
        if (per_second > 0 && m_frameCount % per_second == 0)
            muxer->write_index();
    }
    return err.IsOk();
}

bool MCVideoOutStream::write_chunk(const BitstreamPacket*, kr::IError& err) {
    return KR_SET_ERROR(err, kr::E_NOTIMPL, "'write_chunk' not impl",
                        "Reelkit::MCVideoOutStream::write_chunk");
}

bool MCVideoOutStream::write_chunk(kr::SimpleView<unsigned char> bytes, kr::IError& err) {
    err.Clear();
    if (m_muxer.expired() || !m_videoEncoder)
        return KR_SET_ERRNO(err, 127, "muxer expired or stream is null",
                            "Reelkit::MCVideoOutStream::write_chunk");
    if (init_input_frame(bytes, err)) {
        const EncoderFrameRecord record = m_frame;
        m_videoEncoder->put_frame(record, err);
    }
    return err.IsOk();
}

bool MCVideoOutStream::flush(kr::IError& err) {
    err.Clear();
    if (m_videoEncoder)
        m_videoEncoder->flush();
    return true;
}

}  // namespace Reelkit
