#include <strings.h>
#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>

#include "BoardCore.h"
#include "Connectors.h"
#include "FfmpegHandles.h"
#include "OutputSink.h"
#include "Scte35Cues.h"
#include "SoundMixer.h"
#include "TransportPackets.h"
#include "os/DebugOutput.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace hbsdk {

namespace {

constexpr int32_t kOutputSampleRate = 48'000;
constexpr int32_t kOutputChannels = 2;
// Sound missing for at most this long (frames dropped, a stalled clock) is filled with silence, so
// the sound runs on unbroken; after a longer gap it starts again at its own time.
constexpr int64_t kLongestSilence = 10 * kOutputSampleRate;

// Where each stream of an MPEG-TS output goes: fixed, so the cues' own PID stays clear of them.
constexpr int kProgramMapPid = 0x1000;
constexpr int kVideoPid = 0x100;
constexpr int kSoundPid = 0x101;
constexpr int kTeletextPid = 0x102;
constexpr uint16_t kCuePid = 0x1F0;
constexpr AVRational kTsClock{1, 90'000};
// Bytes handed on at a time: seven transport packets, the payload of one UDP datagram; a file
// takes larger pieces.
constexpr int kTsChunk = 7 * static_cast<int>(kTsPacketSize);
constexpr int kFileChunk = 32 * 1024;

// The teletext pages the stream's descriptor announces: the channel's start page and its
// subtitle page (teletext_type 1 initial page, 2 subtitle page; magazine 8 is written as 0).
constexpr uint8_t kTeletextPages[] = {(1 << 3) | 1, 0x00, (2 << 3) | 0, 0x88};

void Say(const std::string& target, const std::string& text) {
    os::OutputDebugText("VirtualBoard connector " + target + ": " + text + "\n");
}

bool IsType(const CustomDataView& data, const char* name) {
    return strcasecmp(data.typeName.c_str(), name) == 0;
}

bool IsScte104(const CustomDataView& data) {
    return IsType(data, "SCTE104") && !data.isText;
}

// The SCTE-104 messages a frame carries: those of the frames dropped before it, then its own.
std::vector<FrameCue> CuesOf(const ConnectorFrame& frame) {
    std::vector<FrameCue> cues = frame.cuesOfDroppedFrames;
    for (const CustomDataView& data : frame.customData) {
        if (IsScte104(data)) {
            cues.push_back({frame.frame, data.data});
        }
    }
    return cues;
}

void SayCueLost(const std::string& target, const FrameCue& cue, const std::string& why) {
    Say(target, "SCTE-104 message of frame " + std::to_string(cue.frame) + " lost (" +
                    DescribeScte104(cue.message) + "): " + why);
}

// Sound in an encoder's sample format: `samples` samples of each output channel.
class SoundBuffer {
public:
    SoundBuffer(AVSampleFormat format, int samples) {
        if (av_samples_alloc_array_and_samples(&m_data, nullptr, kOutputChannels, samples, format, 0) < 0) {
            throw std::runtime_error("no memory for sound");
        }
    }
    ~SoundBuffer() {
        av_freep(&m_data[0]);
        av_freep(&m_data);
    }
    SoundBuffer(const SoundBuffer&) = delete;
    SoundBuffer& operator=(const SoundBuffer&) = delete;
    uint8_t** Data() const { return m_data; }

private:
    uint8_t** m_data = nullptr;
};

bool IsNetworkAddress(const std::string& url) {
    return url.rfind("udp://", 0) == 0 || url.rfind("rtp://", 0) == 0 || url.rfind("srt://", 0) == 0;
}

}  // namespace

// Encodes an output's frames into its connector's container: opened with the first frame,
// finished (encoders flushed, trailer written) when destroyed. The container's bytes go to the
// sink, which loses them rather than failing the encoder when the destination refuses. An
// MPEG-TS container also carries the frames' SCTE-104 messages as SCTE-35 sections on a PID of
// their own and their teletext as a DVB teletext stream.
class OutputEncoder {
public:
    OutputEncoder(const TitleTargetConfig& target, OutputSink& sink) : m_target(target), m_sink(sink) {
        Open();
    }
    ~OutputEncoder() { Finish(); }
    OutputEncoder(const OutputEncoder&) = delete;
    OutputEncoder& operator=(const OutputEncoder&) = delete;

    void Write(const ConnectorFrame& frame) {
        // Picture and sound are timed by the board's frame number, counted from the first frame
        // written: a frame that never arrives (dropped, or left out by a stalled clock) leaves a
        // gap in the pictures and its silence in the sound, never a shift between them.
        if (!m_firstFrame) {
            m_firstFrame = frame.frame;
        }
        WriteVideo(*frame.picture, frame.frame - *m_firstFrame);
        WriteSound(frame.sound, FirstSampleOf(kOutputSampleRate, m_target.rate, frame.frame) -
                                    FirstSampleOf(kOutputSampleRate, m_target.rate, *m_firstFrame));
        WriteAncillary(frame);
    }

private:
    void Open() {
        const ConnectorConfig& connector = m_target.connector;
        const char* format = nullptr;
        if (!connector.format.empty()) {
            format = connector.format.c_str();
        } else if (IsNetworkAddress(connector.url)) {
            format = "mpegts";
        }
        AVFormatContext* context = nullptr;
        Check(avformat_alloc_output_context2(&context, nullptr, format, connector.url.c_str()),
              "no container for the address");
        m_format.reset(context);
        m_isTs = std::strcmp(m_format->oformat->name, "mpegts") == 0;
        if (m_isTs) {
            av_opt_set_int(m_format->priv_data, "mpegts_pmt_start_pid", kProgramMapPid, 0);
            // The teletext stream has packets only on frames that carry teletext: the muxer must
            // not hold the pictures and sound back waiting for it.
            m_format->max_interleave_delta =
                2 * av_rescale(AV_TIME_BASE, m_target.rate.den, m_target.rate.num);
        }
        OpenVideo();
        OpenSound();
        OpenTeletext();
        if (!(m_format->oformat->flags & AVFMT_NOFILE)) {
            OpenIo();
        }
        Check(avformat_write_header(m_format.get(), nullptr), "cannot write the header");
        m_headerWritten = true;
    }

    // The container writes into an I/O context of ours, which hands the bytes to the sink.
    void OpenIo() {
        if (!m_sink.Open() && m_sink.Stopped()) {
            throw std::runtime_error("cannot open the address");
        }
        // A network destination takes one datagram per chunk, whatever the container.
        const int size = m_isTs || !m_sink.IsFile() ? kTsChunk : kFileChunk;
        auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(size)));
        if (!buffer) {
            throw std::runtime_error("no memory for the output's buffer");
        }
        const bool seekable = !m_isTs && m_sink.Seekable();
        m_io.reset(avio_alloc_context(buffer, size, 1, this, nullptr, &OutputEncoder::TakeBytes,
                                      seekable ? &OutputEncoder::SeekBytes : nullptr));
        if (!m_io) {
            av_free(buffer);
            throw std::runtime_error("no memory for the output's I/O");
        }
        m_io->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
        m_format->pb = m_io.get();
        m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    }

    static int TakeBytes(void* opaque, uint8_t* data, int size) {
        auto* encoder = static_cast<OutputEncoder*>(opaque);
        if (encoder->m_isTs) {
            encoder->TakeTransportPackets(data, size);
        } else {
            encoder->m_sink.Write(data, size);
        }
        // Lost bytes are the sink's to count: the container goes on as if they were written.
        return size;
    }

    static int64_t SeekBytes(void* opaque, int64_t offset, int whence) {
        return static_cast<OutputEncoder*>(opaque)->m_sink.Seek(offset, whence);
    }

    // Tells the programme map of the cue stream and learns the muxer's time offset from the
    // first video PES, before the packets go out.
    void TakeTransportPackets(uint8_t* data, int size) {
        for (int at = 0; at + static_cast<int>(kTsPacketSize) <= size;
             at += static_cast<int>(kTsPacketSize)) {
            uint8_t* packet = data + at;
            const uint16_t pid = PidOf(packet);
            if (pid == kProgramMapPid && StartsPayload(packet) &&
                !AddCueStreamToProgramMap(packet, kCuePid)) {
                NotCarried("SCTE-35 cues: the programme map has no room to announce them");
            }
            if (pid == kVideoPid && !m_ptsOffset && m_firstVideoPts) {
                if (const auto pts = PesPresentationTime(packet)) {
                    m_ptsOffset = *pts - *m_firstVideoPts;
                }
            }
        }
        m_sink.Write(data, size);
    }

    void OpenVideo() {
        const ConnectorConfig& connector = m_target.connector;
        const AVCodec* codec = avcodec_find_encoder_by_name(connector.videoCodec.c_str());
        if (!codec) {
            throw std::runtime_error("no video encoder '" + connector.videoCodec + "'");
        }
        m_video.reset(avcodec_alloc_context3(codec));
        m_video->width = m_width;
        m_video->height = m_height;
        m_video->time_base = AVRational{m_target.rate.den, m_target.rate.num};
        m_video->framerate = AVRational{m_target.rate.num, m_target.rate.den};
        m_video->sample_aspect_ratio =
            av_div_q(AVRational{m_target.aspectX, m_target.aspectY}, AVRational{m_width, m_height});
        m_video->pix_fmt = ChooseFormat(codec);
        m_video->bit_rate = connector.videoBitRate;
        m_video->gop_size = 12;
        m_video->thread_count = 2;
        if (m_target.fieldOrder != FieldOrder::Progressive) {
            m_video->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
            m_video->field_order = m_target.fieldOrder == FieldOrder::TopFirst ? AV_FIELD_TT : AV_FIELD_BB;
        }
        if (m_format->oformat->flags & AVFMT_GLOBALHEADER) {
            m_video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        Check(avcodec_open2(m_video.get(), codec, nullptr), "cannot open the video encoder");
        m_videoStream = avformat_new_stream(m_format.get(), nullptr);
        if (!m_videoStream) {
            throw std::runtime_error("cannot add the video stream");
        }
        m_videoStream->id = kVideoPid;
        m_videoStream->time_base = m_video->time_base;
        Check(avcodec_parameters_from_context(m_videoStream->codecpar, m_video.get()),
              "cannot describe the video stream");
        if (m_video->pix_fmt != AV_PIX_FMT_UYVY422 || m_width != m_target.width ||
            m_height != m_target.height) {
            m_scale.reset(sws_getContext(m_target.width, m_target.height, AV_PIX_FMT_UYVY422, m_width,
                                         m_height, m_video->pix_fmt, SWS_BILINEAR, nullptr, nullptr,
                                         nullptr));
            if (!m_scale) {
                throw std::runtime_error("no conversion from UYVY to the encoder's pictures");
            }
        }
        m_picture.reset(av_frame_alloc());
        m_picture->format = m_video->pix_fmt;
        m_picture->width = m_width;
        m_picture->height = m_height;
        Check(av_frame_get_buffer(m_picture.get(), 0), "no memory for a picture");
    }

    // UYVY itself where the encoder takes it (no conversion, exact), else its first format.
    static AVPixelFormat ChooseFormat(const AVCodec* codec) {
        if (!codec->pix_fmts) {
            return AV_PIX_FMT_UYVY422;  // an encoder that takes anything (raw video)
        }
        for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; ++format) {
            if (*format == AV_PIX_FMT_UYVY422) {
                return *format;
            }
        }
        for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; ++format) {
            if (*format == AV_PIX_FMT_YUV422P) {
                return *format;
            }
        }
        return codec->pix_fmts[0];
    }

    void OpenTeletext() {
        if (!m_isTs) {
            return;
        }
        m_teletextStream = avformat_new_stream(m_format.get(), nullptr);
        if (!m_teletextStream) {
            throw std::runtime_error("cannot add the teletext stream");
        }
        m_teletextStream->id = kTeletextPid;
        m_teletextStream->time_base = kTsClock;
        AVCodecParameters* parameters = m_teletextStream->codecpar;
        parameters->codec_type = AVMEDIA_TYPE_SUBTITLE;
        parameters->codec_id = AV_CODEC_ID_DVB_TELETEXT;
        parameters->extradata =
            static_cast<uint8_t*>(av_mallocz(sizeof kTeletextPages + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!parameters->extradata) {
            throw std::runtime_error("no memory for the teletext descriptor");
        }
        std::memcpy(parameters->extradata, kTeletextPages, sizeof kTeletextPages);
        parameters->extradata_size = sizeof kTeletextPages;
        av_dict_set(&m_teletextStream->metadata, "language", "und,und", 0);
    }

    void OpenSound() {
        const ConnectorConfig& connector = m_target.connector;
        if (connector.audioCodec.empty() || connector.audioCodec == "none") {
            return;
        }
        const AVCodec* codec = avcodec_find_encoder_by_name(connector.audioCodec.c_str());
        if (!codec) {
            throw std::runtime_error("no audio encoder '" + connector.audioCodec + "'");
        }
        m_sound.reset(avcodec_alloc_context3(codec));
        m_sound->sample_rate = kOutputSampleRate;
        av_channel_layout_default(&m_sound->ch_layout, kOutputChannels);
        m_sound->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLT;
        m_sound->time_base = AVRational{1, kOutputSampleRate};
        m_sound->bit_rate = 192'000;
        if (m_format->oformat->flags & AVFMT_GLOBALHEADER) {
            m_sound->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        Check(avcodec_open2(m_sound.get(), codec, nullptr), "cannot open the audio encoder");
        m_soundStream = avformat_new_stream(m_format.get(), nullptr);
        if (!m_soundStream) {
            throw std::runtime_error("cannot add the audio stream");
        }
        m_soundStream->id = kSoundPid;
        m_soundStream->time_base = m_sound->time_base;
        Check(avcodec_parameters_from_context(m_soundStream->codecpar, m_sound.get()),
              "cannot describe the audio stream");
        SwrContext* resample = nullptr;
        AVChannelLayout stereo;
        av_channel_layout_default(&stereo, kOutputChannels);
        Check(swr_alloc_set_opts2(&resample, &m_sound->ch_layout, m_sound->sample_fmt, kOutputSampleRate,
                                  &stereo, AV_SAMPLE_FMT_FLT, kOutputSampleRate, 0, nullptr),
              "no sound conversion");
        m_resample.reset(resample);
        Check(swr_init(m_resample.get()), "no sound conversion");
        m_fifo.reset(av_audio_fifo_alloc(m_sound->sample_fmt, kOutputChannels, kOutputSampleRate));
        if (!m_fifo) {
            throw std::runtime_error("no memory for the sound queue");
        }
        // Encoders without a fixed frame size take a frame's worth at a time.
        m_soundFrameSize = m_sound->frame_size > 0 ? m_sound->frame_size : 1920;
    }

    void WriteVideo(const std::vector<uint8_t>& uyvy, int64_t pts) {
        const size_t stride = static_cast<size_t>(m_target.width) * 2;
        if (uyvy.size() < stride * static_cast<size_t>(m_target.height)) {
            throw std::runtime_error("a picture smaller than the output");
        }
        Check(av_frame_make_writable(m_picture.get()), "no writable picture");
        if (m_scale) {
            const uint8_t* source[1] = {uyvy.data()};
            const int sourceStride[1] = {static_cast<int>(stride)};
            sws_scale(m_scale.get(), source, sourceStride, 0, m_target.height, m_picture->data,
                      m_picture->linesize);
        } else {
            for (int32_t line = 0; line < m_target.height; ++line) {
                std::memcpy(m_picture->data[0] + static_cast<size_t>(line) * m_picture->linesize[0],
                            uyvy.data() + line * stride, stride);
            }
        }
        m_picture->pts = pts;
        m_picture->interlaced_frame = m_target.fieldOrder != FieldOrder::Progressive;
        m_picture->top_field_first = m_target.fieldOrder == FieldOrder::TopFirst;
        Encode(m_video.get(), m_videoStream, m_picture.get());
    }

    // Queues a frame's sound from `position`, its first sample's place on the output's sample
    // count, and encodes every whole sound frame.
    void WriteSound(const std::vector<float>& stereo, int64_t position) {
        if (!m_sound) {
            return;
        }
        const int64_t queuedEnd = m_queueStart + av_audio_fifo_size(m_fifo.get());
        if (position - queuedEnd > kLongestSilence) {
            StartSoundAgainAt(position);
        } else if (position > queuedEnd) {
            QueueSilence(position - queuedEnd);
        }
        // Sound where some is queued already would push what follows late: it is left out.
        const auto given = static_cast<int64_t>(stereo.size() / kOutputChannels);
        const int64_t skipped = std::clamp<int64_t>(queuedEnd - position, 0, given);
        const int samples = static_cast<int>(given - skipped);
        if (samples == 0) {
            return;
        }
        SoundBuffer converted(m_sound->sample_fmt, samples);
        const uint8_t* input[1] = {
            reinterpret_cast<const uint8_t*>(stereo.data() + skipped * kOutputChannels)};
        const int done = swr_convert(m_resample.get(), converted.Data(), samples, input, samples);
        Check(done, "sound conversion failed");
        av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(converted.Data()), done);
        EncodeWholeSoundFrames();
    }

    void QueueSilence(int64_t samples) {
        SoundBuffer silence(m_sound->sample_fmt, m_soundFrameSize);
        av_samples_set_silence(silence.Data(), 0, m_soundFrameSize, kOutputChannels, m_sound->sample_fmt);
        while (samples > 0) {
            const int now = static_cast<int>(std::min<int64_t>(samples, m_soundFrameSize));
            av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(silence.Data()), now);
            samples -= now;
            EncodeWholeSoundFrames();
        }
    }

    // Ends the sound before a long gap on a whole sound frame and goes on at `position`: the
    // gap is left in the sound's times as it is in the pictures'.
    void StartSoundAgainAt(int64_t position) {
        const int queued = av_audio_fifo_size(m_fifo.get());
        if (m_sound->frame_size > 0) {
            QueueSilence((m_soundFrameSize - queued % m_soundFrameSize) % m_soundFrameSize);
        } else if (queued > 0) {
            EncodeSoundFrame(queued);
        }
        m_queueStart = position;
    }

    void EncodeWholeSoundFrames() {
        while (av_audio_fifo_size(m_fifo.get()) >= m_soundFrameSize) {
            EncodeSoundFrame(m_soundFrameSize);
        }
    }

    void EncodeSoundFrame(int samples) {
        FramePtr frame(av_frame_alloc());
        frame->nb_samples = samples;
        frame->format = m_sound->sample_fmt;
        frame->sample_rate = kOutputSampleRate;
        av_channel_layout_copy(&frame->ch_layout, &m_sound->ch_layout);
        Check(av_frame_get_buffer(frame.get(), 0), "no memory for sound");
        av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(frame->data), samples);
        frame->pts = m_queueStart;
        m_queueStart += samples;
        Encode(m_sound.get(), m_soundStream, frame.get());
    }

    void Encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame) {
        Check(avcodec_send_frame(codec, frame), "the encoder refused a frame");
        PacketPtr packet(av_packet_alloc());
        for (;;) {
            const int result = avcodec_receive_packet(codec, packet.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
                return;
            }
            Check(result, "the encoder failed");
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (stream == m_videoStream && !m_firstVideoPts && packet->pts != AV_NOPTS_VALUE) {
                m_firstVideoPts = av_rescale_q(packet->pts, stream->time_base, kTsClock);
            }
            Check(av_interleaved_write_frame(m_format.get(), packet.get()), "cannot write");
        }
    }

    // The 90 kHz time of a frame, counted as the pictures are.
    int64_t PtsOfFrame(int64_t frame) const {
        return av_rescale_q(frame - *m_firstFrame, AVRational{m_target.rate.den, m_target.rate.num},
                            kTsClock);
    }

    void WriteAncillary(const ConnectorFrame& frame) {
        const int64_t framePts = PtsOfFrame(frame.frame);
        for (FrameCue& cue : CuesOf(frame)) {
            if (m_isTs) {
                m_waitingCues.push_back({std::move(cue), framePts});
            } else {
                NotCarried("SCTE-104 messages: the container is not MPEG-TS");
            }
        }
        for (const CustomDataView& data : frame.customData) {
            if (IsScte104(data)) {
                continue;
            }
            if (IsType(data, "Teletext DVB") && !data.isText) {
                if (m_isTs) {
                    WriteTeletext(data.data, framePts);
                } else {
                    NotCarried("teletext: the container is not MPEG-TS");
                }
            } else {
                NotCarried((data.typeName.empty() ? std::string("untyped") : data.typeName) +
                           " custom data: no form for it on this output");
            }
        }
        SendCues();
    }

    // An EN 300 472 data field (data identifier, units, stuffing) as one teletext PES.
    void WriteTeletext(const std::vector<uint8_t>& field, int64_t framePts) {
        std::vector<uint8_t> payload = field;
        if (!AsDataUnits(payload)) {
            NotCarried("teletext data that is not an EN 300 472 data field");
            return;
        }
        PacketPtr packet(av_packet_alloc());
        Check(av_new_packet(packet.get(), static_cast<int>(payload.size())), "no memory for teletext");
        std::memcpy(packet->data, payload.data(), payload.size());
        packet->pts = framePts;
        packet->dts = framePts;
        packet->duration = av_rescale_q(1, AVRational{m_target.rate.den, m_target.rate.num}, kTsClock);
        packet->stream_index = m_teletextStream->index;
        Check(av_interleaved_write_frame(m_format.get(), packet.get()), "cannot write teletext");
    }

    // Checks that a data field is whole data units, and writes the stuffing after the last one
    // as stuffing units (identifier and length 0xFF, 0x2C), which is how receivers skip it.
    static bool AsDataUnits(std::vector<uint8_t>& field) {
        constexpr size_t kUnit = 46;
        if (field.empty() || field[0] < 0x10 || field[0] > 0x1F) {
            return false;
        }
        size_t at = 1;
        while (at + 2 <= field.size()) {
            if (field[at] == 0xFF && field[at + 1] == 0xFF) {
                if ((field.size() - at) % kUnit != 0) {
                    return false;
                }
                for (; at < field.size(); at += kUnit) {
                    field[at + 1] = kUnit - 2;
                }
                return true;
            }
            at += 2 + field[at + 1];
        }
        return at == field.size();
    }

    // Cues wait until the muxer's first video PES shows how its clock relates to the frames.
    void SendCues() {
        if (!m_ptsOffset || m_waitingCues.empty()) {
            return;
        }
        for (const WaitingCue& waiting : m_waitingCues) {
            CueTiming timing;
            timing.messagePts = PtsOfFrame(waiting.cue.frame) + *m_ptsOffset;
            timing.carriedPts = waiting.carriedPts + *m_ptsOffset;
            timing.rate = m_target.rate;
            const Scte35Translation translation = TranslateScte104(waiting.cue.message, timing);
            for (const std::string& part : translation.notCarried) {
                NotCarried(part);
            }
            if (translation.sections.empty()) {
                continue;
            }
            // The muxer's bytes go first, so that a loss counted below is the cue's own.
            avio_flush(m_format->pb);
            const int64_t lostBefore = m_sink.BytesLost();
            for (const auto& section : translation.sections) {
                const std::vector<uint8_t> packets = m_cuePackets.Packets(section);
                avio_write(m_format->pb, packets.data(), static_cast<int>(packets.size()));
            }
            avio_flush(m_format->pb);
            if (m_sink.BytesLost() > lostBefore) {
                SayCueLost(m_target.name, waiting.cue, m_target.connector.url + " did not take it");
            }
        }
        m_waitingCues.clear();
    }

    // Said once for each kind of thing, so the log tells what the output leaves out.
    void NotCarried(const std::string& what) {
        if (m_notCarried.insert(what).second) {
            Say(m_target.name, "not carried: " + what);
        }
    }

    void Finish() noexcept {
        try {
            if (m_headerWritten) {
                if (m_sound && m_fifo && av_audio_fifo_size(m_fifo.get()) > 0 && m_sound->frame_size == 0) {
                    EncodeSoundFrame(av_audio_fifo_size(m_fifo.get()));
                }
                Encode(m_video.get(), m_videoStream, nullptr);
                if (m_sound) {
                    Encode(m_sound.get(), m_soundStream, nullptr);
                }
                SendCues();
                for (const WaitingCue& waiting : m_waitingCues) {
                    SayCueLost(m_target.name, waiting.cue, "the output ended before its time was known");
                }
                Check(av_write_trailer(m_format.get()), "cannot write the trailer");
            }
        } catch (const std::exception& error) {
            Say(m_target.name, std::string("finishing: ") + error.what());
        }
    }

    static void Check(int result, const char* what) {
        if (result < 0) {
            throw std::runtime_error(std::string(what) + " (" + AvErrorText(result) + ")");
        }
    }

    struct WaitingCue {
        FrameCue cue;
        int64_t carriedPts = 0;  // of the frame written with it
    };

    const TitleTargetConfig& m_target;
    OutputSink& m_sink;
    // The size sent: the output's own unless the connector asks for a smaller one.
    const int32_t m_width = m_target.connector.width > 0 ? m_target.connector.width : m_target.width;
    const int32_t m_height = m_target.connector.height > 0 ? m_target.connector.height : m_target.height;
    CustomIoPtr m_io;  // outlives the container that writes into it
    OutputFormatPtr m_format;
    bool m_isTs = false;
    CodecContextPtr m_video;
    CodecContextPtr m_sound;
    AVStream* m_videoStream = nullptr;
    AVStream* m_soundStream = nullptr;
    ScalePtr m_scale;
    ResamplePtr m_resample;
    FramePtr m_picture;
    AudioFifoPtr m_fifo;
    int m_soundFrameSize = 0;
    std::optional<int64_t> m_firstFrame;
    // Where the first sound sample queued falls, in samples from the first frame's first.
    int64_t m_queueStart = 0;
    bool m_headerWritten = false;
    AVStream* m_teletextStream = nullptr;
    SectionPacketizer m_cuePackets{kCuePid};
    std::vector<WaitingCue> m_waitingCues;
    std::optional<int64_t> m_firstVideoPts;  // 90 kHz, as handed to the muxer
    std::optional<int64_t> m_ptsOffset;      // what the muxer adds to it
    std::set<std::string> m_notCarried;
};

OutputConnector::OutputConnector(const TitleTargetConfig& target) : m_target(target) {
    m_thread = std::thread([this] { Run(); });
}

OutputConnector::~OutputConnector() {
    // A network destination that takes nothing (a receiver that stopped reading) must not hold
    // up the stop: its waits end now. A file is still finished.
    m_stopping = true;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    for (const FrameCue& cue : m_cuesOfDroppedFrames) {
        SayCueLost(m_target.name, cue, "the output stopped before another frame could carry it");
    }
    if (m_dropped > 0) {
        Say(m_target.name,
            std::to_string(m_dropped) + " frames dropped, " + std::to_string(m_written) + " written");
    }
}

void OutputConnector::Push(ConnectorFrame frame) {
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.size() >= static_cast<size_t>(m_target.connector.queueFrames)) {
            // The destination does not keep up: the board's clock must not wait for it. The
            // frame's cues still go out, with the next frame taken.
            if (m_dropped++ % 100 == 0) {
                Say(m_target.name, "the destination does not keep up, " + std::to_string(m_dropped) +
                                       " frames dropped so far");
            }
            for (FrameCue& cue : CuesOf(frame)) {
                m_cuesOfDroppedFrames.push_back(std::move(cue));
            }
            return;
        }
        frame.cuesOfDroppedFrames = std::move(m_cuesOfDroppedFrames);
        m_cuesOfDroppedFrames.clear();
        m_queue.push_back(std::move(frame));
    }
    m_wake.notify_one();
}

int64_t OutputConnector::FramesWritten() const {
    std::lock_guard lock(m_mutex);
    return m_written;
}

int64_t OutputConnector::FramesDropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void OutputConnector::Drain() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return (m_queue.empty() && !m_busy) || m_stop; });
}

void OutputConnector::Run() {
    OutputSink sink(m_target.connector.url, m_target.name, m_stopping);
    std::unique_ptr<OutputEncoder> encoder;
    bool failed = false;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) {
            break;  // stopping with nothing left to write
        }
        ConnectorFrame frame = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        lock.unlock();
        bool written = false;
        bool encoded = false;
        if (!failed) {
            try {
                sink.BeginFrame();
                if (!encoder) {
                    encoder = std::make_unique<OutputEncoder>(m_target, sink);
                    Say(m_target.name, "sending to " + m_target.connector.url);
                }
                encoder->Write(frame);
                encoded = true;
                written = !sink.FrameLost();
                if (sink.Stopped()) {
                    // A file that takes no more ends the output; what it holds stays readable.
                    failed = true;
                    encoder.reset();
                }
            } catch (const std::exception& error) {
                // The encoder itself failed: the frames that follow are counted as dropped.
                Say(m_target.name, std::string("stopped: ") + error.what());
                failed = true;
                encoder.reset();
            }
        }
        if (!encoded) {
            for (const FrameCue& cue : CuesOf(frame)) {
                SayCueLost(m_target.name, cue, "the output has stopped");
            }
        }
        lock.lock();
        m_busy = false;
        (written ? m_written : m_dropped) += 1;
        if (m_queue.empty()) {
            m_idle.notify_all();
        }
    }
    lock.unlock();
    encoder.reset();
    lock.lock();
    m_idle.notify_all();
}

}  // namespace hbsdk
