#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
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

// Sound frames that are damaged beyond conversion: no samples, no rate, or no channels.
bool IsConvertible(const AVFrame& decoded) {
    return decoded.nb_samples > 0 && decoded.sample_rate > 0 && decoded.ch_layout.nb_channels > 0 &&
           decoded.extended_data && av_get_bytes_per_sample(static_cast<AVSampleFormat>(decoded.format)) > 0;
}

SharedPicture BlackPicture(const VideoSourceConfig& source) {
    auto picture =
        std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(source.width) * source.height * 2);
    FillUyvy(picture->data(), source.width, source.height, source.width * 2, 16, 128, 128);
    return picture;
}

}  // namespace

// Converts decoded sound, whatever its layout, rate and sample format, to the input's channels as
// 48 kHz interleaved float. A frame that changes any of the three gets a conversion made anew,
// after what the one before still held, so a feed that switches between 5.1 and stereo at a break,
// or two recordings joined, plays on. Mono goes to both sides of the first pair; more channels go
// to the input's in order.
class SoundConverter {
public:
    SoundConverter(std::string name, int32_t channels) : m_name(std::move(name)), m_channels(channels) {}
    ~SoundConverter() { av_channel_layout_uninit(&m_layout); }
    SoundConverter(const SoundConverter&) = delete;
    SoundConverter& operator=(const SoundConverter&) = delete;

    // Appends the sound of `decoded` to `out`.
    void Convert(const AVFrame& decoded, std::vector<float>& out) {
        if (!IsConvertible(decoded)) {
            return;
        }
        if (!Fits(decoded)) {
            if (m_resample) {
                Run(nullptr, 0, out);  // what the last conversion still holds comes first
            }
            Open(decoded);
        }
        if (m_resample) {
            Run(const_cast<const uint8_t**>(decoded.extended_data), decoded.nb_samples, out);
        }
    }

private:
    bool Fits(const AVFrame& decoded) const {
        return decoded.sample_rate == m_rate && decoded.format == m_format &&
               av_channel_layout_compare(&decoded.ch_layout, &m_layout) == 0;
    }

    void Open(const AVFrame& decoded) {
        const bool change = m_rate != 0;
        m_resample.reset();
        av_channel_layout_uninit(&m_layout);
        m_rate = decoded.sample_rate;
        m_format = decoded.format;
        m_sourceChannels = decoded.ch_layout.nb_channels;
        // A layout that names no channels is taken in the usual order of its count. Only the rate
        // and the sample format change here; the channels are placed on the input's afterwards.
        AVChannelLayout layout{};
        int result = av_channel_layout_copy(&m_layout, &decoded.ch_layout);
        if (result >= 0) {
            if (decoded.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
                av_channel_layout_default(&layout, m_sourceChannels);
            } else {
                result = av_channel_layout_copy(&layout, &decoded.ch_layout);
            }
        }
        SwrContext* resample = nullptr;
        if (result >= 0) {
            result = swr_alloc_set_opts2(&resample, &layout, AV_SAMPLE_FMT_FLT, kBoardSampleRate, &layout,
                                         static_cast<AVSampleFormat>(m_format), m_rate, 0, nullptr);
        }
        av_channel_layout_uninit(&layout);
        m_resample.reset(resample);
        if (result >= 0) {
            result = swr_init(m_resample.get());
        }
        const std::string format = std::to_string(m_sourceChannels) + " channels of " +
                                   av_get_sample_fmt_name(static_cast<AVSampleFormat>(m_format)) + " at " +
                                   std::to_string(m_rate) + " Hz";
        if (result < 0) {
            m_resample.reset();
            Say(m_name,
                "cannot convert sound of " + format + " (" + AvErrorText(result) + "); it is left out");
        } else if (change) {
            Say(m_name, "the sound changes to " + format + "; converted anew");
        }
    }

    // Converts `samples` samples of `in` (none: what the conversion still holds) and places them.
    void Run(const uint8_t** in, int samples, std::vector<float>& out) {
        const int capacity = swr_get_out_samples(m_resample.get(), samples);
        if (capacity <= 0) {
            return;
        }
        const auto sourceChannels = static_cast<size_t>(m_sourceChannels);
        std::vector<float> converted(static_cast<size_t>(capacity) * sourceChannels);
        uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(converted.data())};
        const int done = swr_convert(m_resample.get(), planes, capacity, in, samples);
        if (done <= 0) {
            return;
        }
        const auto channels = static_cast<size_t>(m_channels);
        const size_t first = out.size();
        out.resize(first + static_cast<size_t>(done) * channels, 0.0f);
        for (size_t i = 0; i < static_cast<size_t>(done); ++i) {
            const float* from = converted.data() + i * sourceChannels;
            float* to = out.data() + first + i * channels;
            if (sourceChannels == 1) {
                to[0] = from[0];
                if (channels > 1) {
                    to[1] = from[0];
                }
            } else {
                std::copy_n(from, std::min(sourceChannels, channels), to);
            }
        }
    }

    const std::string m_name;
    const int32_t m_channels;
    ResamplePtr m_resample;
    // What the conversion was made for.
    AVChannelLayout m_layout{};
    int m_rate = 0;
    int m_format = AV_SAMPLE_FMT_NONE;
    int m_sourceChannels = 0;
};

// Decodes an input's media file or stream into frames of the input's size, rate and channel
// count; starts again at the end of a file. A source at another frame rate is shown at its own
// speed: each input frame shows the source picture due at its time, so pictures are repeated
// (a slower source) or left out (a faster one); the sound runs on unbroken, cut into the input's
// frames, and is realigned with the pictures where a file starts again.
class InputDecoder {
    // How far ahead of its pictures the decoder looks for a frame's sound. The pictures decoded on
    // the way are held, so this bounds what a source whose sound ends early, is sparse or badly
    // interleaved costs; such a source gets silence where its sound lies further ahead.
    static constexpr int64_t kReadAheadSeconds = 2;
    // The fastest picture rate counted on, so that a misreported rate cannot lift the bound.
    static constexpr int64_t kFastestPictureRate = 240;
    // How far the sound may run on past a frame's start while the decoder looks for the frame's
    // picture. Further on with none, the pictures have stopped while the sound goes on (an
    // encoder fault upstream): the frame shows the last picture with its own sound, so the input
    // stays on air on a bounded queue, and the pictures that return come in at their time. With
    // no picture yet, the input starts on black with its sound.
    static constexpr int64_t kPictureWaitSamples = kBoardSampleRate;
    // The most sound held: what a long packet or the silence added where a file starts again
    // brings beyond it is let go, oldest first.
    static constexpr int kMostSoundHeld = static_cast<int>(kReadAheadSeconds) * kBoardSampleRate;
    // How far a picture may lie from where the sound read with it says it is due, and still be
    // taken at its own time: beyond the jitter of a feed's interleaving, below a jump of the
    // pictures' clock worth mending (a few frames). A picture that follows the last one by no more
    // than this is taken as it comes.
    static constexpr int64_t kAgreementSamples = kBoardSampleRate * 15 / 100;

public:
    InputDecoder(const VideoSourceConfig& source, const std::atomic<bool>& stopping)
        : m_source(source),
          m_channels(static_cast<size_t>(std::max(source.channels, 1))),
          m_stopping(stopping) {
        Open();
    }
    ~InputDecoder() {
        if (m_picturesLeftOut > 0 || m_picturesRepeated > 0) {
            Say(m_source.name, std::to_string(m_picturesLeftOut) + " source pictures left out and " +
                                   std::to_string(m_picturesRepeated) + " repeated to show them at " +
                                   RateText(m_source.rate.num, m_source.rate.den) + " fps");
        }
        if (m_framesWithoutPicture > 0) {
            Say(m_source.name, std::to_string(m_framesWithoutPicture) +
                                   " frames without a picture of their own showed the last one (black before "
                                   "the first)");
        }
        if (m_soundPadded > 0 || m_soundDropped > 0) {
            Say(m_source.name, std::to_string(m_soundPadded) + " samples of silence added and " +
                                   std::to_string(m_soundDropped) +
                                   " dropped to keep the sound with the pictures");
        }
    }
    InputDecoder(const InputDecoder&) = delete;
    InputDecoder& operator=(const InputDecoder&) = delete;

    // The next frame; false once the media ends (a stream) or cannot be read.
    bool Next(ConnectorFrame& frame) {
        if (!TakePictureFor(m_frames)) {
            return false;
        }
        frame.picture = m_pictures.front().bytes;
        const int32_t samples =
            static_cast<int32_t>(SamplesOfFrame(kBoardSampleRate, m_source.rate, m_frames));
        // The frame's sound may lie further on in the file than its picture.
        while (m_fifo && av_audio_fifo_size(m_fifo.get()) < samples && !m_ended &&
               m_pictures.size() < m_mostPicturesAhead) {
            if (!ReadPacket()) {
                m_ended = true;
            }
        }
        TakeSound(frame.sound, samples);
        ++m_frames;
        return true;
    }

    // The most pictures held at once so far.
    size_t MostPicturesHeld() const { return m_mostPicturesHeld; }
    // The most samples of sound held at once so far.
    int64_t MostSoundHeld() const { return m_mostSoundHeld; }

private:
    struct Picture {
        int64_t time = 0;  // stream time base, from the start of the input, loops added
        SharedPicture bytes;
        bool shown = false;
        bool black = false;  // stands in until the source's first picture
    };

    static std::string RateText(int64_t num, int64_t den) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3g", den != 0 ? static_cast<double>(num) / den : 0.0);
        return text;
    }

    // Leaves at the front the last picture due by input frame `frame`; false when none is left.
    bool TakePictureFor(int64_t frame) {
        const AVRational inputFrame{m_source.rate.den, m_source.rate.num};
        const int64_t soundWaited =
            SamplesOfFrame(kBoardSampleRate, m_source.rate, frame) + kPictureWaitSamples;
        // Decode until a picture later than the frame's time is known, or the media ends.
        while (m_pictures.empty() ||
               av_compare_ts(m_pictures.back().time, m_timeBase, frame, inputFrame) <= 0) {
            if (m_pictures.size() >= m_mostPicturesAhead) {
                break;  // never hold more than that, whatever the source's times say
            }
            if (SoundHeld() >= soundWaited) {
                if (m_pictures.empty()) {
                    StartWithoutPictures(frame);
                }
                PicturesMissing();
                break;
            }
            if (m_ended || !ReadPacket()) {
                m_ended = true;
                break;
            }
        }
        while (m_pictures.size() > 1 &&
               av_compare_ts(m_pictures[1].time, m_timeBase, frame, inputFrame) <= 0) {
            if (!m_pictures.front().shown) {
                ++m_picturesLeftOut;
            }
            m_pictures.pop_front();
        }
        if (m_pictures.empty()) {
            return false;
        }
        if (m_ended && m_pictures.size() == 1 && m_pictures.front().shown &&
            av_compare_ts(m_pictures.front().time + m_pictureDuration, m_timeBase, frame, inputFrame) <= 0) {
            return false;  // a stream that ended: its last picture has had its time
        }
        // A picture shown again within its own time is repeated for a source slower than the
        // input; once its time is over, no picture came to take its place.
        Picture& front = m_pictures.front();
        if (front.black || (front.shown && av_compare_ts(front.time + m_pictureDuration, m_timeBase, frame,
                                                         inputFrame) <= 0)) {
            ++m_framesWithoutPicture;
        } else if (front.shown) {
            ++m_picturesRepeated;
        }
        front.shown = true;
        return true;
    }

    // A source whose pictures are not there when the input starts: its sound plays over black and
    // sets the input's clock, so that its pictures come in at their own time once they start.
    void StartWithoutPictures(int64_t frame) {
        const AVRational inputFrame{m_source.rate.den, m_source.rate.num};
        Picture black;
        black.time = av_rescale_q(frame, inputFrame, m_timeBase);
        black.black = true;
        black.bytes = BlackPicture(m_source);
        m_started = true;
        const int64_t held = SoundHeld();
        m_soundQueued = FirstSampleOf(kBoardSampleRate, m_source.rate, frame) + held;
        if (m_soundEnd) {
            // What is held starts with the frame.
            const int64_t front = *m_soundEnd - held;
            m_firstTime = av_rescale_q(front, AVRational{1, kBoardSampleRate}, m_timeBase) - black.time;
            m_soundLead = m_firstSound ? *m_firstSound - front : 0;
        }
        m_pictures.push_back(std::move(black));
    }

    // The first picture starts the input. Sound read before it is placed against it by their
    // times: what lies before the picture is let go, and silence stands in where the sound starts
    // after it. Sound that starts later is placed when it starts.
    void StartWithPicture(int64_t timestamp) {
        m_started = true;
        if (!m_fifo || !m_soundStarted) {
            return;
        }
        if (m_soundEnd && timestamp != AV_NOPTS_VALUE) {
            const int64_t picture = av_rescale_q(timestamp, m_timeBase, AVRational{1, kBoardSampleRate});
            const int64_t held = SoundHeld();
            const int64_t front = *m_soundEnd - held;
            if (front < picture) {
                const int64_t drained = std::min(picture - front, held);
                av_audio_fifo_drain(m_fifo.get(), static_cast<int>(drained));
                m_soundDropped += drained;
                m_soundToSkip = picture - front - drained;
            } else if (front > picture) {
                PrependSilence(static_cast<int>(std::min<int64_t>(front - picture, kPictureWaitSamples)));
            }
            m_soundLead = m_firstSound ? *m_firstSound - picture : 0;
        }
        m_soundQueued = SoundHeld();
    }

    void TakeSound(std::vector<float>& sound, int32_t samples) {
        sound.assign(static_cast<size_t>(samples) * m_channels, 0.0f);
        if (!m_fifo) {
            return;
        }
        void* planes[1] = {sound.data()};
        const int available = av_audio_fifo_read(m_fifo.get(), planes, samples);
        if (available < samples) {
            m_soundPadded += samples - std::max(available, 0);
        }
    }

    int64_t SoundHeld() const { return m_fifo ? av_audio_fifo_size(m_fifo.get()) : 0; }

    // The time, on the pictures' clock, the sound read so far reaches: what is held follows on
    // from the start of the frame being made.
    int64_t SoundTime() const {
        return av_rescale_q(SoundSample(), AVRational{1, kBoardSampleRate}, m_timeBase);
    }
    int64_t SoundSample() const {
        return FirstSampleOf(kBoardSampleRate, m_source.rate, m_frames) + SoundHeld();
    }

    void PicturesMissing() {
        if (!m_picturesMissing) {
            m_picturesMissing = true;
            m_missingFrom = m_frames;
            // A source with a picture every few seconds (a still camera) says so once a minute.
            const int64_t minute = av_rescale(60, m_source.rate.num, m_source.rate.den);
            m_missingSaid = !m_lastMissingSaid || m_frames - *m_lastMissingSaid >= minute;
            if (m_missingSaid) {
                m_lastMissingSaid = m_frames;
                Say(m_source.name, std::string("the source sends sound but no pictures; ") +
                                       (m_anyPicture ? "the last picture stays" : "black until they come"));
            }
        }
    }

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
        const AVStream* video = m_format->streams[m_videoIndex];
        m_timeBase = video->time_base;
        AVRational rate = av_guess_frame_rate(m_format.get(), const_cast<AVStream*>(video), nullptr);
        // A source whose pictures start late may be probed from one or two of them; a rate no
        // source has is not believed.
        if (rate.num <= 0 || rate.den <= 0 || av_cmp_q(rate, AVRational{kFastestPictureRate, 1}) > 0) {
            rate = AVRational{m_source.rate.num, m_source.rate.den};
        }
        m_pictureDuration = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), m_timeBase));
        m_mostPicturesAhead = static_cast<size_t>(
            std::clamp<int64_t>(av_rescale_rnd(kReadAheadSeconds, rate.num, rate.den, AV_ROUND_UP), 2,
                                kReadAheadSeconds * kFastestPictureRate));
        if (av_cmp_q(rate, AVRational{m_source.rate.num, m_source.rate.den}) != 0) {
            Say(m_source.name, "the source runs at " + RateText(rate.num, rate.den) + " fps, the input at " +
                                   RateText(m_source.rate.num, m_source.rate.den) +
                                   " fps: pictures are repeated or left out to keep its speed");
        }
        m_soundIndex = av_find_best_stream(m_format.get(), AVMEDIA_TYPE_AUDIO, -1, m_videoIndex, nullptr, 0);
        if (m_soundIndex >= 0 && m_source.channels > 0) {
            m_sound = OpenDecoder(m_soundIndex);
            m_converter = std::make_unique<SoundConverter>(m_source.name, static_cast<int32_t>(m_channels));
            // The board's side of the queue is fixed, whatever the source's sound turns out to be.
            m_fifo.reset(
                av_audio_fifo_alloc(AV_SAMPLE_FMT_FLT, static_cast<int>(m_channels), kBoardSampleRate));
            if (!m_fifo) {
                throw std::runtime_error("no memory for the sound queue");
            }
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
        context->pkt_timebase = stream->time_base;
        context->thread_count = 2;
        Check(avcodec_open2(context.get(), codec, nullptr), "cannot open a decoder");
        return context;
    }

    bool ReadPacket() {
        int result = av_read_frame(m_format.get(), m_packet.get());
        if (result == AVERROR_EOF) {
            // What the decoders still hold belongs to this pass.
            Drain(m_video.get(), true);
            if (m_sound) {
                Drain(m_sound.get(), false);
            }
            // A file plays again from its start; an empty or unseekable one ends the input.
            if (m_framesThisLoop == 0 || av_seek_frame(m_format.get(), -1, 0, AVSEEK_FLAG_BACKWARD) < 0) {
                return false;
            }
            m_framesThisLoop = 0;
            m_loopOffset = m_lastTime + m_pictureDuration;
            if (m_picturesMissing) {
                m_loopOffset = std::max(m_loopOffset, SoundTime());  // the pass lasted as long as its sound
            }
            AlignSound(m_loopOffset);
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
            Decode(m_video.get(), m_packet.get(), true);
        } else if (m_packet->stream_index == m_soundIndex) {
            Decode(m_sound.get(), m_packet.get(), false);
        }
        av_packet_unref(m_packet.get());
        return true;
    }

    void Drain(AVCodecContext* codec, bool video) { Decode(codec, nullptr, video); }

    void Decode(AVCodecContext* codec, const AVPacket* packet, bool video) {
        if (avcodec_send_packet(codec, packet) < 0) {
            return;  // a damaged packet: the next one may decode
        }
        while (avcodec_receive_frame(codec, m_decoded.get()) >= 0) {
            if (video) {
                TakePicture(*m_decoded);
            } else {
                TakeSoundFrame(*m_decoded);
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
        auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(width) * height * 2);
        uint8_t* planes[1] = {bytes->data()};
        const int strides[1] = {width * 2};
        sws_scale(m_scale.get(), decoded.data, decoded.linesize, 0, decoded.height, planes, strides);
        Picture picture;
        picture.bytes = std::move(bytes);
        picture.time = PictureTime(decoded.best_effort_timestamp);
        if (m_picturesMissing) {
            m_picturesMissing = false;
            if (m_missingSaid) {
                Say(m_source.name,
                    "pictures again, " + std::to_string(m_frames - m_missingFrom) + " frames on");
            }
        }
        m_lastTime = picture.time;
        m_pictures.push_back(std::move(picture));
        m_mostPicturesHeld = std::max(m_mostPicturesHeld, m_pictures.size());
        ++m_framesThisLoop;
    }

    // A picture's time from the start of the input; a picture without one follows the last.
    // The sound is what a picture is held to: a picture whose time agrees with the sound read with
    // it keeps its time; one whose clock jumped (a wrap, a splice upstream) follows on from the last
    // picture; and pictures that return after a while without are placed where their sound is.
    int64_t PictureTime(int64_t timestamp) {
        const int64_t following = m_anyPicture ? m_lastTime + m_pictureDuration : m_loopOffset;
        if (!m_started) {
            StartWithPicture(timestamp);
        }
        const std::optional<int64_t> heard = Heard();
        int64_t time = following;
        if (timestamp != AV_NOPTS_VALUE) {
            if (!m_firstTime) {
                m_firstTime = timestamp - following + m_loopOffset;
            }
            time = timestamp - *m_firstTime + m_loopOffset;
        }
        if (timestamp == AV_NOPTS_VALUE || !Fits(time, following, heard)) {
            const int64_t placed = Placed(following, heard);
            m_loopOffset += placed - time;
            time = placed;
        }
        if (heard) {
            // How far ahead of its sound a picture comes out of the decoder: the feed's
            // interleaving and the decoder's delay.
            const int64_t ahead = ToSamples(time) - SoundSample();
            m_pictureLead = m_pictureLead ? *m_pictureLead + (ahead - *m_pictureLead) / 8 : ahead;
        }
        m_anyPicture = true;
        return time;
    }

    int64_t ToSamples(int64_t time) const {
        return av_rescale_q(time, m_timeBase, AVRational{1, kBoardSampleRate});
    }

    // Where the sound read so far says a picture read now is due, in samples of the input; none
    // while no sound is held.
    std::optional<int64_t> Heard() const {
        if (!m_fifo || !m_soundStarted || SoundHeld() == 0) {
            return std::nullopt;
        }
        return SoundSample() + m_pictureLead.value_or(0);
    }

    bool Fits(int64_t time, int64_t following, const std::optional<int64_t>& heard) const {
        if (m_anyPicture && time <= m_lastTime) {
            return false;  // never back
        }
        // Before the pictures have shown how far ahead of their sound they come, a second.
        const int64_t agreement = m_pictureLead ? kAgreementSamples : kBoardSampleRate;
        const bool agrees = heard && std::abs(ToSamples(time) - *heard) <= agreement;
        if (m_picturesMissing && heard) {
            return agrees;  // pictures that return after a while without
        }
        if (ToSamples(time) <= ToSamples(following) + kAgreementSamples) {
            return true;  // the next picture, or one a little later
        }
        // A gap in the pictures' times is theirs where the sound agrees; elsewhere their clock jumped.
        return heard ? agrees : ToSamples(time) <= ToSamples(following) + kBoardSampleRate;
    }

    // Where a picture whose time cannot be taken goes: where its sound is, after a while without
    // pictures, on the input frame nearest it; otherwise on from the last picture.
    int64_t Placed(int64_t following, const std::optional<int64_t>& heard) const {
        if (!m_picturesMissing || !heard) {
            return following;
        }
        const AVRational inputFrame{m_source.rate.den, m_source.rate.num};
        const int64_t frame =
            av_rescale_q_rnd(*heard, AVRational{1, kBoardSampleRate}, inputFrame, AV_ROUND_NEAR_INF);
        return std::max(following, av_rescale_q_rnd(frame, inputFrame, m_timeBase, AV_ROUND_DOWN));
    }

    // Brings the sound taken so far to the time a pass starts at, so it stays with the pictures
    // however long each pass's sound was.
    void AlignSound(int64_t time) {
        if (!m_fifo) {
            return;
        }
        const int64_t wanted = av_rescale_q(time, m_timeBase, AVRational{1, kBoardSampleRate}) + m_soundLead;
        const int64_t queued = m_soundQueued;
        if (queued < wanted) {
            AddSilence(static_cast<int>(std::min<int64_t>(wanted - queued, kBoardSampleRate)));
        } else if (queued > wanted) {
            m_soundToSkip = queued - wanted;
        }
    }

    // Silence before what is held, where the sound starts after the input.
    void PrependSilence(int samples) {
        const int held = av_audio_fifo_size(m_fifo.get());
        std::vector<float> sound(static_cast<size_t>(samples + held) * m_channels, 0.0f);
        void* planes[1] = {sound.data() + static_cast<size_t>(samples) * m_channels};
        av_audio_fifo_read(m_fifo.get(), planes, held);
        Queue(sound.data(), samples + held);
        m_soundPadded += samples;
    }

    void AddSilence(int samples) {
        const std::vector<float> silence(static_cast<size_t>(samples) * m_channels, 0.0f);
        Queue(silence.data(), samples);
        m_soundPadded += samples;
    }

    // Queues `samples` samples of the input's channels, holding no more than the queue's bound.
    void Queue(const float* sound, int samples) {
        void* planes[1] = {const_cast<float*>(sound)};
        const int written = av_audio_fifo_write(m_fifo.get(), planes, samples);
        if (written < samples) {
            Say(m_source.name,
                "no memory for " + std::to_string(samples) + " samples of sound; they are lost");
            m_soundDropped += samples;
            return;
        }
        m_soundQueued += samples;
        const int excess = av_audio_fifo_size(m_fifo.get()) - kMostSoundHeld;
        if (excess > 0) {
            av_audio_fifo_drain(m_fifo.get(), excess);
            m_soundDropped += excess;
        }
        m_mostSoundHeld = std::max(m_mostSoundHeld, SoundHeld());
    }

    void TakeSoundFrame(const AVFrame& decoded) {
        std::optional<int64_t> stamp;  // in board samples
        if (decoded.best_effort_timestamp != AV_NOPTS_VALUE) {
            stamp = av_rescale_q(decoded.best_effort_timestamp, m_sound->pkt_timebase,
                                 AVRational{1, kBoardSampleRate});
        }
        if (!m_soundStarted) {
            m_soundStarted = true;
            m_firstSound = stamp;
            // Sound that starts after the pictures starts after them on the input too.
            if (stamp && m_started && m_firstTime) {
                const int64_t lead = *stamp - ToSamples(*m_firstTime);
                m_soundLead = std::clamp<int64_t>(lead, -kBoardSampleRate, kBoardSampleRate);
                if (m_soundLead > 0) {
                    AddSilence(static_cast<int>(m_soundLead));
                } else {
                    m_soundToSkip = -m_soundLead;
                }
            }
        }
        std::vector<float> converted;
        m_converter->Convert(decoded, converted);
        const auto done = static_cast<int64_t>(converted.size() / m_channels);
        if (stamp) {
            m_soundEnd = *stamp + done;
        } else if (m_soundEnd) {
            *m_soundEnd += done;
        }
        const int64_t skipped = std::min(m_soundToSkip, done);
        m_soundToSkip -= skipped;
        m_soundDropped += skipped;
        if (done > skipped) {
            Queue(converted.data() + static_cast<size_t>(skipped) * m_channels,
                  static_cast<int>(done - skipped));
        }
    }

    const VideoSourceConfig& m_source;
    const size_t m_channels;  // of the sound handed on: the input's, at least one
    InputFormatPtr m_format;
    CodecContextPtr m_video;
    CodecContextPtr m_sound;
    int m_videoIndex = -1;
    int m_soundIndex = -1;
    AVRational m_timeBase{1, 1};
    int64_t m_pictureDuration = 1;
    ScalePtr m_scale;
    std::unique_ptr<SoundConverter> m_converter;
    AudioFifoPtr m_fifo;
    PacketPtr m_packet;
    FramePtr m_decoded;
    std::deque<Picture> m_pictures;
    size_t m_mostPicturesAhead = 2;
    size_t m_mostPicturesHeld = 0;
    bool m_started = false;              // by its first picture, or by its sound over black
    std::optional<int64_t> m_firstTime;  // the pictures' stamp at the input's start
    int64_t m_lastTime = 0;
    bool m_anyPicture = false;
    std::optional<int64_t> m_pictureLead;  // samples a picture comes ahead of the sound read with it
    int64_t m_loopOffset = 0;
    bool m_ended = false;
    int64_t m_frames = 0;
    int64_t m_framesThisLoop = 0;
    bool m_soundStarted = false;
    int64_t m_soundQueued = 0;  // samples the sound has advanced by since the start
    int64_t m_soundToSkip = 0;
    int64_t m_soundLead = 0;              // samples from the input's start to the first sound
    std::optional<int64_t> m_firstSound;  // the first sound's stamp, in board samples
    std::optional<int64_t> m_soundEnd;    // the stamp, in board samples, the sound read so far ends at
    int64_t m_soundPadded = 0;
    int64_t m_soundDropped = 0;
    int64_t m_mostSoundHeld = 0;
    bool m_picturesMissing = false;  // since the last picture, frames have gone on without one
    int64_t m_missingFrom = 0;       // the first of them
    bool m_missingSaid = false;
    std::optional<int64_t> m_lastMissingSaid;  // the frame the last while without pictures was logged at
    int64_t m_framesWithoutPicture = 0;
    int64_t m_picturesLeftOut = 0;
    int64_t m_picturesRepeated = 0;
    const std::atomic<bool>& m_stopping;
};

InputConnector::InputConnector(const VideoSourceConfig& source, int32_t historyFrames,
                               bool waitsForItsDecoder)
    : m_source(source),
      m_keep(static_cast<size_t>(std::max(historyFrames, 1)) + 2),
      m_waitsForItsDecoder(waitsForItsDecoder),
      m_sound(std::max(source.channels, 1), m_keep) {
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
    blank->picture = BlackPicture(m_source);
    return blank;
}

std::shared_ptr<const ConnectorFrame> InputConnector::FrameFor(int64_t frame) {
    std::unique_lock lock(m_mutex);
    TakeThrough(lock, frame, frame);
    const auto known = m_shown.find(frame);
    if (known != m_shown.end()) {
        return known->second;
    }
    return m_shown.begin()->second;  // older than anything held: the oldest stands in
}

std::vector<float> InputConnector::SoundAt(int64_t first, size_t count) {
    std::unique_lock lock(m_mutex);
    const int64_t end = first + static_cast<int64_t>(count);
    if (count > 0) {
        TakeThrough(lock, FrameOfSample(kBoardSampleRate, m_source.rate, first),
                    FrameOfSample(kBoardSampleRate, m_source.rate, end - 1));
        // The decoder's cut may leave a frame's last sample in the frame after it.
        while (m_sound.EndSample() < end) {
            Take(lock, *m_taken + 1);
        }
    }
    return m_sound.Samples(first, count);
}

void InputConnector::TakeThrough(std::unique_lock<std::mutex>& lock, int64_t from, int64_t frame) {
    if (m_taken && frame <= *m_taken) {
        return;
    }
    int64_t next = m_taken ? *m_taken + 1 : std::min(from, frame);
    // After a jump (a board that skipped frames) only what can still be held is taken.
    const auto most = static_cast<int64_t>(m_keep) + m_source.connector.queueFrames;
    next = std::max(next, frame - most + 1);
    for (; next <= frame; ++next) {
        Take(lock, next);
    }
}

void InputConnector::AwaitDecoder(std::unique_lock<std::mutex>& lock) {
    // Far longer than any test clip's frame takes to decode, even on a loaded machine: a decoder
    // that needs more is stuck, and its frames go on as late ones would on air, without a wait,
    // until it makes one again.
    constexpr auto kPatience = std::chrono::seconds(30);
    if (m_ready.wait_for(lock, kPatience, [this] { return m_ended || !m_decoded.empty(); })) {
        return;
    }
    m_decoderStuck = true;
    Say(m_source.name, "the decoder made no frame in 30 s of a stepped board's wait; its frames repeat");
}

void InputConnector::Take(std::unique_lock<std::mutex>& lock, int64_t frame) {
    const int64_t first = FirstSampleOf(kBoardSampleRate, m_source.rate, frame);
    const int64_t end = FirstSampleOf(kBoardSampleRate, m_source.rate, frame + 1);
    // The frames' sound follows on sample for sample: the decoder cuts it by its own count of
    // frames, which is out of step with the board's by up to a sample at a time.
    const bool follows = !m_sound.Empty() && m_taken && frame == *m_taken + 1;
    const int64_t at = follows ? m_sound.EndSample() : first;
    if (m_decoded.empty() && m_waitsForItsDecoder && !m_ended && !m_decoderStuck) {
        AwaitDecoder(lock);
    }
    std::vector<float> sound;
    if (!m_decoded.empty()) {
        m_last = std::move(m_decoded.front());
        m_decoded.pop_front();
        m_wake.notify_one();
        sound = m_last->sound;
    } else {
        // Too late: the last picture again, and silence to the frame's end.
        ++m_repeated;
        if (!m_last) {
            m_last = Blank();
        }
        sound.assign(static_cast<size_t>(std::max<int64_t>(end - at, 0)) * m_sound.Channels(), 0.0f);
    }
    m_sound.Add(at, std::move(sound));
    m_taken = frame;
    m_shown.insert_or_assign(frame, m_last);
    while (m_shown.size() > m_keep) {
        m_shown.erase(m_shown.begin());
    }
}

int64_t InputConnector::FramesDecoded() const {
    std::lock_guard lock(m_mutex);
    return m_framesDecoded;
}

int64_t InputConnector::FramesRepeated() const {
    std::lock_guard lock(m_mutex);
    return m_repeated;
}

size_t InputConnector::MostPicturesAhead() const {
    std::lock_guard lock(m_mutex);
    return m_mostPicturesAhead;
}

int64_t InputConnector::MostSoundHeld() const {
    std::lock_guard lock(m_mutex);
    return m_mostSoundHeld;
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
        m_decoderStuck = false;
        ++m_framesDecoded;
        m_mostPicturesAhead = decoder->MostPicturesHeld();
        m_mostSoundHeld = decoder->MostSoundHeld();
        m_ready.notify_all();
    }
}

}  // namespace hbsdk
