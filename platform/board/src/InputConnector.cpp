#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "BoardCore.h"
#include "Connectors.h"
#include "FfmpegHandles.h"
#include "os/DebugOutput.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

namespace hbsdk {

namespace {

void Say(const std::string& source, const std::string& text) {
    os::OutputDebugText("VirtualBoard connector " + source + ": " + text + "\n");
}

void Check(int result, const char* what) {
    if (result < 0) {
        throw std::runtime_error(std::string(what) + " (" + AvErrorText(result) + ")");
    }
}


}  // namespace

// Decodes an input's media file or stream into frames of the input's size, with the sound of
// each frame at the input's rate and channel count; starts again at the end of a file.
class InputDecoder {
public:
    InputDecoder(const VideoSourceConfig& source, const std::atomic<bool>& stopping)
        : m_source(source), m_stopping(stopping) {
        Open();
    }
    InputDecoder(const InputDecoder&) = delete;
    InputDecoder& operator=(const InputDecoder&) = delete;

    // The next frame; false once the media ends (a stream) or cannot be read.
    bool Next(ConnectorFrame& frame) {
        while (m_pictures.empty()) {
            if (!ReadPacket()) {
                return false;
            }
        }
        frame.picture = std::move(m_pictures.front());
        m_pictures.pop_front();
        const int32_t samples = static_cast<int32_t>(SamplesOfFrame(m_source.sampleRate, m_source.rate, m_frames++));
        frame.sound.assign(static_cast<size_t>(samples) * std::max(m_source.channels, 0), 0.0f);
        if (m_fifo && m_source.channels > 0) {
            // Sound that has not arrived yet is silence; sound far ahead of the pictures is dropped.
            const int available = std::min(av_audio_fifo_size(m_fifo.get()), samples);
            void* planes[1] = {frame.sound.data()};
            av_audio_fifo_read(m_fifo.get(), planes, available);
            const int excess = av_audio_fifo_size(m_fifo.get()) - 4 * samples;
            if (excess > 0) {
                av_audio_fifo_drain(m_fifo.get(), excess);
            }
        }
        return true;
    }

private:
    void Open() {
        AVFormatContext* context = avformat_alloc_context();
        if (!context) {
            throw std::runtime_error("no memory");
        }
        // A stream that sends nothing must not keep the board from shutting down.
        context->interrupt_callback.callback = [](void* stopping) -> int {
            return static_cast<const std::atomic<bool>*>(stopping)->load() ? 1 : 0;
        };
        context->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&m_stopping);
        Check(avformat_open_input(&context, m_source.connector.url.c_str(), nullptr, nullptr),
              "cannot open the address");
        m_format.reset(context);
        Check(avformat_find_stream_info(m_format.get(), nullptr), "cannot read the streams");
        m_videoIndex = av_find_best_stream(m_format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (m_videoIndex < 0) {
            throw std::runtime_error("no video stream");
        }
        m_video = OpenDecoder(m_videoIndex);
        m_soundIndex = av_find_best_stream(m_format.get(), AVMEDIA_TYPE_AUDIO, -1, m_videoIndex, nullptr, 0);
        if (m_soundIndex >= 0 && m_source.channels > 0) {
            m_sound = OpenDecoder(m_soundIndex);
            SwrContext* resample = nullptr;
            AVChannelLayout layout;
            av_channel_layout_default(&layout, m_source.channels);
            Check(swr_alloc_set_opts2(&resample, &layout, AV_SAMPLE_FMT_FLT, m_source.sampleRate,
                                      &m_sound->ch_layout, m_sound->sample_fmt, m_sound->sample_rate, 0, nullptr),
                  "no sound conversion");
            m_resample.reset(resample);
            Check(swr_init(m_resample.get()), "no sound conversion");
            m_fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLT, m_source.channels, m_source.sampleRate));
        } else {
            m_soundIndex = -1;
        }
        m_packet.reset(av_packet_alloc());
        m_decoded.reset(av_frame_alloc());
    }

    CodecContextPtr OpenDecoder(int index) {
        const AVStream* stream = m_format->streams[index];
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!codec) {
            throw std::runtime_error("no decoder for stream " + std::to_string(index));
        }
        CodecContextPtr context(avcodec_alloc_context3(codec));
        Check(avcodec_parameters_to_context(context.get(), stream->codecpar), "bad stream parameters");
        context->thread_count = 2;
        Check(avcodec_open2(context.get(), codec, nullptr), "cannot open a decoder");
        return context;
    }

    bool ReadPacket() {
        int result = av_read_frame(m_format.get(), m_packet.get());
        if (result == AVERROR_EOF) {
            // A file plays again from its start; an empty or unseekable one ends the input.
            if (m_framesThisLoop == 0 || av_seek_frame(m_format.get(), -1, 0, AVSEEK_FLAG_BACKWARD) < 0) {
                return false;
            }
            m_framesThisLoop = 0;
            avcodec_flush_buffers(m_video.get());
            if (m_sound) {
                avcodec_flush_buffers(m_sound.get());
            }
            result = av_read_frame(m_format.get(), m_packet.get());
        }
        if (result < 0) {
            return false;
        }
        if (m_packet->stream_index == m_videoIndex) {
            Decode(m_video.get(), true);
        } else if (m_packet->stream_index == m_soundIndex) {
            Decode(m_sound.get(), false);
        }
        av_packet_unref(m_packet.get());
        return true;
    }

    void Decode(AVCodecContext* codec, bool video) {
        if (avcodec_send_packet(codec, m_packet.get()) < 0) {
            return;  // a damaged packet: the next one may decode
        }
        while (avcodec_receive_frame(codec, m_decoded.get()) >= 0) {
            if (video) {
                TakePicture(*m_decoded);
            } else {
                TakeSound(*m_decoded);
            }
            av_frame_unref(m_decoded.get());
        }
    }

    void TakePicture(const AVFrame& decoded) {
        const int32_t width = m_source.width;
        const int32_t height = m_source.height;
        m_scale.reset(sws_getCachedContext(m_scale.release(), decoded.width, decoded.height,
                                           static_cast<AVPixelFormat>(decoded.format), width, height,
                                           AV_PIX_FMT_UYVY422, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!m_scale) {
            return;
        }
        std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 2);
        uint8_t* planes[1] = {picture.data()};
        const int strides[1] = {width * 2};
        sws_scale(m_scale.get(), decoded.data, decoded.linesize, 0, decoded.height, planes, strides);
        m_pictures.push_back(std::move(picture));
        ++m_framesThisLoop;
    }

    void TakeSound(const AVFrame& decoded) {
        const int capacity = swr_get_out_samples(m_resample.get(), decoded.nb_samples);
        if (capacity <= 0) {
            return;
        }
        std::vector<float> converted(static_cast<size_t>(capacity) * m_source.channels);
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(converted.data())};
        const int done = swr_convert(m_resample.get(), out, capacity,
                                     const_cast<const uint8_t**>(decoded.extended_data), decoded.nb_samples);
        if (done > 0) {
            void* planes[1] = {converted.data()};
            av_audio_fifo_write(m_fifo.get(), planes, done);
        }
    }

    const VideoSourceConfig& m_source;
    InputFormatPtr m_format;
    CodecContextPtr m_video;
    CodecContextPtr m_sound;
    int m_videoIndex = -1;
    int m_soundIndex = -1;
    ScalePtr m_scale;
    ResamplePtr m_resample;
    AudioFifoPtr m_fifo;
    PacketPtr m_packet;
    FramePtr m_decoded;
    std::deque<std::vector<uint8_t>> m_pictures;
    int64_t m_frames = 0;
    int64_t m_framesThisLoop = 0;
    const std::atomic<bool>& m_stopping;
};

InputConnector::InputConnector(const VideoSourceConfig& source, int32_t historyFrames)
    : m_source(source), m_keep(static_cast<size_t>(std::max(historyFrames, 1)) + 2) {
    m_thread = std::thread([this] { Run(); });
}

InputConnector::~InputConnector() {
    m_stopping = true;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

std::shared_ptr<const ConnectorFrame> InputConnector::Blank() const {
    auto blank = std::make_shared<ConnectorFrame>();
    blank->picture.resize(static_cast<size_t>(m_source.width) * m_source.height * 2);
    FillUyvy(blank->picture.data(), m_source.width, m_source.height, m_source.width * 2, 16, 128, 128);
    return blank;
}

std::shared_ptr<const ConnectorFrame> InputConnector::FrameFor(int64_t frame) {
    std::lock_guard lock(m_mutex);
    const auto known = m_shown.find(frame);
    if (known != m_shown.end()) {
        return known->second;
    }
    if (!m_shown.empty() && frame < m_shown.begin()->first) {
        return m_shown.begin()->second;  // older than anything held: the oldest stands in
    }
    if (!m_decoded.empty()) {
        m_last = std::move(m_decoded.front());
        m_decoded.pop_front();
        m_wake.notify_one();
    } else {
        ++m_repeated;
        if (!m_last) {
            m_last = Blank();
        }
    }
    m_shown.emplace(frame, m_last);
    while (m_shown.size() > m_keep) {
        m_shown.erase(m_shown.begin());
    }
    return m_last;
}

int64_t InputConnector::FramesDecoded() const {
    std::lock_guard lock(m_mutex);
    return m_framesDecoded;
}

int64_t InputConnector::FramesRepeated() const {
    std::lock_guard lock(m_mutex);
    return m_repeated;
}

size_t InputConnector::WaitForFrames(size_t count) {
    std::unique_lock lock(m_mutex);
    count = std::min(count, static_cast<size_t>(m_source.connector.queueFrames));
    m_ready.wait(lock, [&] { return m_ended || m_decoded.size() >= count; });
    return m_decoded.size();
}

void InputConnector::Run() {
    Decode();
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_ready.notify_all();
}

void InputConnector::Decode() {
    std::unique_ptr<InputDecoder> decoder;
    try {
        decoder = std::make_unique<InputDecoder>(m_source, m_stopping);
        Say(m_source.name, "showing " + m_source.connector.url);
    } catch (const std::exception& error) {
        Say(m_source.name, "cannot show " + m_source.connector.url + ": " + error.what());
        return;
    }
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] {
                return m_stop || m_decoded.size() < static_cast<size_t>(m_source.connector.queueFrames);
            });
            if (m_stop) {
                return;
            }
        }
        auto frame = std::make_shared<ConnectorFrame>();
        if (!decoder->Next(*frame)) {
            Say(m_source.name, "the media ended; the last picture stays");
            return;
        }
        std::lock_guard lock(m_mutex);
        m_decoded.push_back(std::move(frame));
        ++m_framesDecoded;
        m_ready.notify_all();
    }
}

}  // namespace hbsdk
