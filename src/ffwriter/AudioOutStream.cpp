#include "ffwriter/AudioOutStream.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "ErrorReport.h"
#include "FfmpegErrorText.h"

namespace Reelkit {
namespace {

// An AudioFrame carries eight planes: a planar format cannot describe more channels.
constexpr int32_t kMaxPlanes = 8;

AVChannelLayout LayoutFromMask(uint64_t mask, int32_t channels) {
    AvLib& av = AvLib::Instance();
    AVChannelLayout layout{};
    if (mask != 0 && __builtin_popcountll(mask) == channels &&
        av.av_channel_layout_from_mask(&layout, mask) >= 0) {
        return layout;
    }
    av.av_channel_layout_default(&layout, channels);
    return layout;
}

// A copy of `layout` as FFmpeg's own layout record: by its mask, or by its count when it
// has none.
AVChannelLayout CopyLayout(const AVChannelLayout& layout) {
    const uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    return LayoutFromMask(mask, layout.nb_channels);
}

bool SameLayout(const AVChannelLayout& a, const AVChannelLayout& b) {
    if (a.order != b.order || a.nb_channels != b.nb_channels) {
        return false;
    }
    return a.order != AV_CHANNEL_ORDER_NATIVE || a.u.mask == b.u.mask;
}

}  // namespace

CAudioOutStream::CAudioOutStream(std::shared_ptr<AVFormatContext> formatContext)
    : COutputStream(std::move(formatContext), AVMEDIA_TYPE_AUDIO) {}

CAudioOutStream::~CAudioOutStream() {
    m_resampler.reset();
    m_fifo.reset();
}

void CAudioOutStream::FreeResampler(SwrContext* context) {
    AvLib::Instance().swr_free(&context);
}

void CAudioOutStream::FreeFifo(AVAudioFifo* fifo) {
    AvLib::Instance().av_audio_fifo_free(fifo);
}

CAudioOutStream::SamplesVector::~SamplesVector() {
    Free();
}

void CAudioOutStream::SamplesVector::Free() {
    if (!pointers.empty()) {
        AvLib::Instance().av_freep(&pointers[0]);
    }
    capacity = 0;
}

bool CAudioOutStream::SamplesVector::Init(const AVCodecContext* context, int32_t samples, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CAudioOutStream::SamplesVector::Init";
    err.Clear();
    AvLib& av = AvLib::Instance();
    const int channels = context->ch_layout.nb_channels;
    if (pointers.size() != static_cast<size_t>(channels)) {
        Free();
        pointers.assign(static_cast<size_t>(channels), nullptr);
        capacity = 0;
    }
    if (samples <= capacity) {
        return true;
    }
    Free();
    const int size = av.av_samples_alloc(pointers.data(), nullptr, channels, samples, context->sample_fmt, 0);
    if (size < 0) {
        Free();
        return KR_SET_ERRNO(
            err, kr::kErrnoNotEnoughMemory,
            fmt::format("Could not allocate converted input samples. {}", ffmpeg_error_text(size)).c_str(),
            kFunction);
    }
    capacity = size / (av.av_get_bytes_per_sample(context->sample_fmt) * channels);
    return true;
}

AVChannelLayout CAudioOutStream::InputLayout() const {
    return LayoutFromMask(static_cast<uint64_t>(static_cast<int64_t>(m_format.channelLayout)),
                          m_format.channels);
}

void CAudioOutStream::create(const AudioFormat& format, kr::SimpleView<char> codecName,
                             AVDictionary** codecOptions, AVDictionary** metadata, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CAudioOutStream::create";
    m_format = format;
    m_srcSampleFmt = format.ToAVSampleFormat();
    // No channel (a division by zero for every chunk), more planes than a frame carries,
    // or no rate cannot be written.
    const bool planarBeyondFrame = format.IsPlanar() && format.channels > kMaxPlanes;
    if (m_srcSampleFmt == -1 || format.channels < 1 || planarBeyondFrame || format.sampleRate <= 0) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Sample format not supported", kFunction);
        return;
    }
    const AVCodec* codec = nullptr;
    if (!add_stream(&codec, metadata, m_formatContext->oformat->audio_codec, codecName, err)) {
        return;
    }
    AVCodecContext* context = CodecContext();
    context->codec_id = codec->id;
    AVDictionary* options = codecOptions ? *codecOptions : nullptr;
    const int64_t bitRate = LeadingNumberOfPrefixedOption(options, "b");
    if (bitRate > 0) {
        context->bit_rate = bitRate;
    }
    context->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    context->sample_rate = format.sampleRate;
    if (codec->supported_samplerates) {
        context->sample_rate = codec->supported_samplerates[0];
        for (const int* rate = codec->supported_samplerates; *rate != 0; ++rate) {
            if (*rate == format.sampleRate) {
                context->sample_rate = format.sampleRate;
            }
        }
    }
    AVChannelLayout preferred = InputLayout();
    AVChannelLayout chosen = CopyLayout(preferred);
    if (codec->ch_layouts && codec->ch_layouts[0].nb_channels != 0) {
        chosen = CopyLayout(codec->ch_layouts[0]);
        for (const AVChannelLayout* layout = codec->ch_layouts; layout->nb_channels != 0; ++layout) {
            if (layout->nb_channels == format.channels) {
                AvLib::Instance().av_channel_layout_uninit(&chosen);
                chosen = CopyLayout(*layout);
                if (SameLayout(*layout, preferred)) {
                    break;
                }
            }
        }
    }
    AvLib::Instance().av_channel_layout_uninit(&context->ch_layout);
    context->ch_layout = chosen;
    AvLib::Instance().av_channel_layout_uninit(&preferred);
    m_stream->time_base = AVRational{1, context->sample_rate};
    context->time_base = m_stream->time_base;
    if (!init_resampler(err)) {
        return;
    }
    m_fifo.reset(init_fifo(context, err));
    if (m_fifo && err.IsOk()) {
        open_codec(codec, options, err);
    }
}

bool CAudioOutStream::open_codec(const AVCodec* codec, AVDictionary* options, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CAudioOutStream::open_codec";
    AvLib& av = AvLib::Instance();
    AVDictionary* own = nullptr;
    av.av_dict_copy(&own, options, 0);
    if (CodecContext()->codec_id == AV_CODEC_ID_AAC) {
        av.av_dict_set(&own, "aac_coder", "twoloop", 0);
    }
    int result = av.avcodec_open2(CodecContext(), codec, &own);
    av.av_dict_free(&own);
    if (result < 0) {
        return KR_SET_ERROR(err, kr::E_FAIL,
                            fmt::format("Could not open audio codec: {}", ffmpeg_error_text(result)).c_str(),
                            kFunction);
    }
    result = av.avcodec_parameters_from_context(m_stream->codecpar, CodecContext());
    if (result < 0) {
        return KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("Could not copy the audio stream parameters: {}", ffmpeg_error_text(result)).c_str(),
            kFunction);
    }
    return true;
}

bool CAudioOutStream::init_resampler(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CAudioOutStream::init_resampler";
    err.Clear();
    if (m_resampler) {
        return true;
    }
    AvLib& av = AvLib::Instance();
    m_resampler.reset(av.swr_alloc());
    if (!m_resampler) {
        return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not allocate resampler context",
                            kFunction);
    }
    const AVCodecContext* context = CodecContext();
    SwrContext* resampler = m_resampler.get();
    AVChannelLayout input = InputLayout();
    av.av_opt_set_chlayout(resampler, "in_chlayout", &input, 0);
    av.av_channel_layout_uninit(&input);
    av.av_opt_set_int(resampler, "in_sample_rate", m_format.sampleRate, 0);
    av.av_opt_set_sample_fmt(resampler, "in_sample_fmt", static_cast<AVSampleFormat>(m_srcSampleFmt), 0);
    av.av_opt_set_chlayout(resampler, "out_chlayout", &context->ch_layout, 0);
    av.av_opt_set_int(resampler, "out_sample_rate", context->sample_rate, 0);
    av.av_opt_set_sample_fmt(resampler, "out_sample_fmt", context->sample_fmt, 0);
    const int result = av.swr_init(resampler);
    if (result < 0) {
        m_resampler.reset();
        return KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("Failed to initialize the resampling context. {}", ffmpeg_error_text(result)).c_str(),
            kFunction);
    }
    return true;
}

AVAudioFifo* CAudioOutStream::init_fifo(const AVCodecContext* context, kr::IError& err) {
    err.Clear();
    AVAudioFifo* fifo =
        AvLib::Instance().av_audio_fifo_alloc(context->sample_fmt, context->ch_layout.nb_channels, 1);
    if (!fifo) {
        KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not allocate FIFO",
                     "Reelkit::CAudioOutStream::init_fifo");
    }
    return fifo;
}

bool CAudioOutStream::HasVariableFrameSize() const {
    const AVCodecContext* context = CodecContext();
    return (context->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || context->frame_size == 0;
}

bool CAudioOutStream::start(int64_t startTime, const AVRational* rate, kr::IError& err) {
    err.Clear();
    COutputStream::start(startTime, rate, err);
    AvLib& av = AvLib::Instance();
    const AVCodecContext* context = CodecContext();
    const AVRational sample{1, context->sample_rate};
    const AVRational framePeriod{m_frameRate.den, m_frameRate.num};
    m_samplesWritten = av.av_rescale_q(m_nextPts, context->time_base, sample);
    m_frameCount = av.av_rescale_q_rnd(startTime, AVRational{1, 1000000}, framePeriod, AV_ROUND_DOWN);
    m_frameCapacity = (context->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0
                          ? static_cast<int32_t>(av.av_rescale_q_rnd(1, framePeriod, sample, AV_ROUND_UP))
                          : context->frame_size;
    return true;
}

bool CAudioOutStream::write_frame(const AudioFrame& frame, kr::IError& err) {
    err.Clear();
    if (!CodecContext()) {
        return true;
    }
    AVFramePtr input = init_input_frame(frame, err);
    if (!err.IsOk()) {
        return false;
    }
    return WriteInput(input, err);
}

bool CAudioOutStream::write_chunk(kr::SimpleView<unsigned char> bytes, kr::IError& err) {
    err.Clear();
    if (!CodecContext()) {
        return true;
    }
    AVFramePtr input = init_input_frame(bytes, err);
    if (!err.IsOk()) {
        return false;
    }
    return WriteInput(input, err);
}

bool CAudioOutStream::WriteInput(const AVFramePtr& input, kr::IError& err) {
    const bool stored = input && convert_and_store(m_fifo.get(), input.get(), err);
    unref_frame();
    if (stored) {
        while (load_encode_and_write(m_fifo.get(), false, err) && err.IsOk()) {
        }
    }
    return err.IsOk();
}

bool CAudioOutStream::write_chunk(const BitstreamPacket*, kr::IError& err) {
    err.Clear();
    return KR_SET_ERROR(err, kr::E_NOTIMPL, "'write_chunk' not impl",
                        "Reelkit::CAudioOutStream::write_chunk");
}

// A frame must match the stream's own format and carry every sample it counts: the
// resampler reads it by the stream's layout.
AVFramePtr CAudioOutStream::init_input_frame(const AudioFrame& frame, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CAudioOutStream::init_input_frame";
    err.Clear();
    if (frame.samples <= 0) {
        return {};
    }
    if (frame.format.channels != m_format.channels || frame.format.sampleFormat != m_format.sampleFormat) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Audio frame format differs from the stream's",
                     kFunction);
        return {};
    }
    // The resampler converts from the stream's rate only: a frame at another rate would be
    // heard at the wrong speed and pitch.
    if (frame.format.sampleRate != m_format.sampleRate) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument,
                     fmt::format("Audio frame sample rate {} Hz differs from the stream's {} Hz",
                                 frame.format.sampleRate, m_format.sampleRate)
                         .c_str(),
                     kFunction);
        return {};
    }
    const int64_t sampleBytes = (m_format.BitsPerSample() + 7) / 8;
    const bool planar = m_format.IsPlanar();
    const int32_t planes = planar ? m_format.channels : 1;
    const int64_t planeBytes = frame.samples * sampleBytes * (planar ? 1 : m_format.channels);
    for (int32_t plane = 0; plane < planes; ++plane) {
        if (!frame.planes[plane] || frame.planeSizes[plane] < planeBytes) {
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Audio frame holds fewer samples than it counts",
                         kFunction);
            return {};
        }
    }
    if (!m_inputFrame) {
        AVChannelLayout layout = LayoutFromMask(0, m_format.channels);
        m_inputFrame = alloc_audio_frame(m_srcSampleFmt, layout, m_format.sampleRate, 0, err);
        AvLib::Instance().av_channel_layout_uninit(&layout);
        if (!m_inputFrame) {
            KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Error allocation audio frame", kFunction);
            return {};
        }
    }
    AVFrame* input = m_inputFrame.get();
    input->extended_data = input->data;
    for (int plane = 0; plane < kMaxPlanes; ++plane) {
        input->data[plane] = frame.planes[plane];
        input->linesize[plane] = frame.planeSizes[plane];
    }
    AvLib::Instance().av_channel_layout_uninit(&input->ch_layout);
    input->ch_layout = LayoutFromMask(static_cast<uint64_t>(static_cast<int64_t>(frame.format.channelLayout)),
                                      frame.format.channels);
    input->format = frame.format.ToAVSampleFormat();
    input->nb_samples = frame.samples;
    return m_inputFrame;
}

AVFramePtr CAudioOutStream::init_input_frame(kr::SimpleView<unsigned char> bytes, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CAudioOutStream::init_input_frame";
    err.Clear();
    AvLib& av = AvLib::Instance();
    if (bytes.size == 0 || !bytes.data) {
        return {};
    }
    if (av.av_sample_fmt_is_planar(static_cast<AVSampleFormat>(m_srcSampleFmt))) {
        KR_SET_ERROR(err, kr::E_NOTIMPL, "Planar formats is not supported", kFunction);
        return {};
    }
    if (!m_inputFrame) {
        AVChannelLayout layout = LayoutFromMask(0, m_format.channels);
        m_inputFrame = alloc_audio_frame(m_srcSampleFmt, layout, m_format.sampleRate, 0, err);
        av.av_channel_layout_uninit(&layout);
        if (!m_inputFrame) {
            KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Error allocation audio frame", kFunction);
            return {};
        }
    }
    AVFrame* input = m_inputFrame.get();
    const int64_t frameBytes = static_cast<int64_t>(m_format.BytesPerFrame());
    const int64_t length =
        bytes.size > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int64_t>(bytes.size);
    input->nb_samples = length < 0 ? 0 : static_cast<int>(length / frameBytes);
    input->format = m_srcSampleFmt;
    input->extended_data = input->data;
    const int needed =
        av.av_samples_fill_arrays(input->data, input->linesize, bytes.data, m_format.channels,
                                  input->nb_samples, static_cast<AVSampleFormat>(m_srcSampleFmt), 1);
    if (needed < 0 || length < needed || input->nb_samples == 0) {
        input->extended_data = nullptr;
        av.av_frame_unref(input);
        m_inputFrame.reset();
        const int code = needed < 0 ? needed : AVERROR(EINVAL);
        KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory,
                     fmt::format("Error allocation audio frame data: {}", ffmpeg_error_text(code)).c_str(),
                     kFunction);
        return {};
    }
    return m_inputFrame;
}

AVFramePtr CAudioOutStream::alloc_audio_frame(int32_t sampleFormat, const AVChannelLayout& layout,
                                              int32_t sampleRate, int32_t samples, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CAudioOutStream::alloc_audio_frame";
    err.Clear();
    AVFramePtr frame = frame_alloc();
    if (!frame) {
        KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Error allocating an audio frame", kFunction);
        return {};
    }
    frame->format = sampleFormat;
    frame->ch_layout = CopyLayout(layout);
    frame->sample_rate = sampleRate;
    frame->nb_samples = samples;
    if (samples == 0) {
        return frame;
    }
    if (AvLib::Instance().av_frame_get_buffer(frame.get(), 0) < 0) {
        KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Error allocating an audio buffer", kFunction);
        return {};
    }
    return frame;
}

AVFramePtr CAudioOutStream::get_output_frame(kr::IError& err) {
    err.Clear();
    AvLib& av = AvLib::Instance();
    const AVCodecContext* context = CodecContext();
    int32_t size = context->frame_size;
    if (HasVariableFrameSize()) {
        const int64_t end =
            av.av_rescale_q_rnd(m_frameCount + 1, AVRational{m_frameRate.den, m_frameRate.num},
                                AVRational{1, context->sample_rate}, AV_ROUND_UP);
        size = static_cast<int32_t>(std::max<int64_t>(end - m_samplesWritten, 1));
    }
    if (m_frameCapacity < size) {
        m_frame.reset();
        m_frameCapacity = size;
    }
    if (!m_frame) {
        m_frame = alloc_audio_frame(context->sample_fmt, context->ch_layout, context->sample_rate,
                                    m_frameCapacity, err);
    }
    if (!m_frame) {
        return {};
    }
    // The encoder may still hold the previous frame's buffers.
    if (av.av_frame_make_writable(m_frame.get()) < 0) {
        KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Error allocating an audio buffer",
                     "Reelkit::CAudioOutStream::alloc_audio_frame");
        return {};
    }
    m_frame->nb_samples = size;
    const int planes = av.av_sample_fmt_is_planar(context->sample_fmt) ? 1 : context->ch_layout.nb_channels;
    m_frame->linesize[0] = av.av_get_bytes_per_sample(context->sample_fmt) * planes * size;
    return m_frame;
}

bool CAudioOutStream::convert_and_store(AVAudioFifo* fifo, const AVFrame* frame, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CAudioOutStream::convert_and_store";
    err.Clear();
    AvLib& av = AvLib::Instance();
    const AVCodecContext* context = CodecContext();
    const int inputSamples = frame ? frame->nb_samples : 0;
    const int64_t capacity =
        av.av_rescale_rnd(av.swr_get_delay(m_resampler.get(), m_format.sampleRate) + inputSamples,
                          context->sample_rate, m_format.sampleRate, AV_ROUND_UP);
    if (capacity <= 0) {
        return false;
    }
    if (!m_converted.Init(context, static_cast<int32_t>(capacity), err)) {
        return false;
    }
    const int converted =
        av.swr_convert(m_resampler.get(), m_converted.pointers.data(), static_cast<int>(capacity),
                       frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, inputSamples);
    if (converted < 0) {
        return KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("Could not convert input samples. {}", ffmpeg_error_text(converted)).c_str(),
            kFunction);
    }
    return add_samples_to_fifo(fifo, m_converted.pointers.data(), converted, err);
}

bool CAudioOutStream::add_samples_to_fifo(AVAudioFifo* fifo, uint8_t** samples, int32_t count,
                                          kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::CAudioOutStream::add_samples_to_fifo";
    err.Clear();
    AvLib& av = AvLib::Instance();
    int result = av.av_audio_fifo_realloc(fifo, av.av_audio_fifo_size(fifo) + count);
    if (result < 0) {
        return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory,
                            fmt::format("Could not reallocate FIFO. {}", ffmpeg_error_text(result)).c_str(),
                            kFunction);
    }
    result = av.av_audio_fifo_write(fifo, reinterpret_cast<void**>(samples), count);
    if (result < count) {
        return KR_SET_ERRNO(
            err, kr::kErrnoNotEnoughMemory,
            fmt::format("Could not write data to FIFO. {}", ffmpeg_error_text(result)).c_str(), kFunction);
    }
    return true;
}

bool CAudioOutStream::load_encode_and_write(AVAudioFifo* fifo, bool flush, kr::IError& err) {
    err.Clear();
    AvLib& av = AvLib::Instance();
    AVFramePtr frame = get_output_frame(err);
    if (!frame) {
        return err.IsOk();
    }
    const int available = std::min(frame->nb_samples, av.av_audio_fifo_size(fifo));
    if (available < frame->nb_samples && !flush) {
        return false;
    }
    if (available == 0) {
        encode(nullptr, err);
        return false;
    }
    if (av.av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), available) < available) {
        return KR_SET_ERROR(err, kr::E_FAIL, "Could not read data from FIFO",
                            "Reelkit::CAudioOutStream::load_encode_and_write");
    }
    const AVCodecContext* context = CodecContext();
    if (available < frame->nb_samples) {
        av.av_samples_set_silence(frame->data, available, frame->nb_samples - available,
                                  context->ch_layout.nb_channels, context->sample_fmt);
    }
    frame->pts = av.av_rescale_q(m_samplesWritten, AVRational{1, context->sample_rate}, context->time_base);
    m_samplesWritten += frame->nb_samples;
    ++m_frameCount;
    encode(frame, err);
    return err.IsOk();
}

// What the resampler still holds is taken out first, so the end of the sound reaches
// the file.
bool CAudioOutStream::flush(kr::IError& err) {
    err.Clear();
    if (!CodecContext() || !m_fifo) {
        return true;
    }
    convert_and_store(m_fifo.get(), nullptr, err);
    if (!err.IsOk()) {
        return false;
    }
    while (load_encode_and_write(m_fifo.get(), true, err) && err.IsOk()) {
    }
    return err.IsOk();
}

void CAudioOutStream::unref_frame() {
    if (m_inputFrame) {
        m_inputFrame->extended_data = nullptr;
        AvLib::Instance().av_frame_unref(m_inputFrame.get());
    }
}

void CAudioOutStream::reset_frame() {
    unref_frame();
    m_inputFrame.reset();
    m_frame.reset();
}

bool CAudioOutStream::ready(const AVPacket*) {
    return true;
}

void CAudioOutStream::close() {
    COutputStream::close();
    m_resampler.reset();
    m_samplesWritten = 0;
    m_frameCount = 0;
    m_fifo.reset();
    m_converted.Free();
    m_converted.pointers.clear();
    m_frameCapacity = 0;
}

}  // namespace Reelkit
