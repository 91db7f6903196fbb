#include "ffwriter/OutputStream.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ErrorReport.h"
#include "FfmpegErrorText.h"

namespace Reelkit {
namespace {

constexpr int32_t kMediaVideo = 0;

}  // namespace

COutputStream::COutputStream(std::shared_ptr<AVFormatContext> formatContext, int32_t mediaType)
    : m_formatContext(std::move(formatContext)), m_mediaType(mediaType) {}

COutputStream::~COutputStream() {
    m_inputFrame.reset();
    m_frame.reset();
    m_codecContext.reset();
}

void COutputStream::FreeCodecContext(AVCodecContext* context) {
    AvLib::Instance().avcodec_free_context(&context);
}

AVFramePtr COutputStream::frame_alloc() {
    AVFrame* frame = AvLib::Instance().av_frame_alloc();
    if (!frame) {
        return {};
    }
    return AVFramePtr(frame, [](AVFrame* owned) { AvLib::Instance().av_frame_free(&owned); });
}

bool COutputStream::add_stream(const AVCodec** codec, AVDictionary** metadata, int32_t codecId,
                               kr::SimpleView<char> codecName, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::COutputStream::add_stream";
    err.Clear();
    AvLib& av = AvLib::Instance();
    if (!codec) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid state", kFunction);
    }
    const AVCodec* found = nullptr;
    if (codecName.size != 0 && codecName.data && codecName.data[0] != 0) {
        const std::string name = kr::ToString(codecName);
        found = av.avcodec_find_encoder_by_name(name.c_str());
        if (!found) {
            return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument,
                                fmt::format("Could not find encoder '{}'", name).c_str(), kFunction);
        }
    } else {
        if (codecId == AV_CODEC_ID_NONE) {
            return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid codec", kFunction);
        }
        found = av.avcodec_find_encoder(static_cast<AVCodecID>(codecId));
        if (!found) {
            const std::string message = fmt::format("Could not find encoder for '{}'\n",
                                                    av.avcodec_get_name(static_cast<AVCodecID>(codecId)));
            return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, message.c_str(), kFunction);
        }
    }
    *codec = found;
    if (found->type != static_cast<AVMediaType>(m_mediaType)) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "codec not found", kFunction);
    }
    m_stream = av.avformat_new_stream(m_formatContext.get(), nullptr);
    if (!m_stream) {
        return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not allocate stream\n", kFunction);
    }
    m_streamIndex = static_cast<int32_t>(m_formatContext->nb_streams) - 1;
    m_stream->id = m_streamIndex;
    if (metadata) {
        m_stream->metadata = *metadata;
        *metadata = nullptr;
    }
    m_codecContext.reset(av.avcodec_alloc_context3(found));
    if (!m_codecContext) {
        return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not allocate an encoding context\n",
                            kFunction);
    }
    if ((m_formatContext->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
        m_codecContext->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    return true;
}

bool COutputStream::start(int64_t startTime, const AVRational* rate, kr::IError& err) {
    err.Clear();
    AvLib& av = AvLib::Instance();
    if (rate) {
        m_frameRate = *rate;
    }
    const AVRational timeBase = m_codecContext ? m_codecContext->time_base : m_stream->time_base;
    m_nextPts = av.av_rescale_q_rnd(startTime, AVRational{1, 1000000}, timeBase, AV_ROUND_DOWN);
    m_stream->start_time = av.av_rescale_q_rnd(m_nextPts, timeBase, m_stream->time_base, AV_ROUND_DOWN);
    return true;
}

bool COutputStream::write_frame(const AudioFrame&, kr::IError& err) {
    err.Clear();
    return KR_SET_ERROR(err, kr::E_NOTIMPL, "'write_frame' not impl", "Reelkit::COutputStream::write_frame");
}

bool COutputStream::write_frame(const VideoFrame&, kr::IError& err) {
    err.Clear();
    return KR_SET_ERROR(err, kr::E_NOTIMPL, "'write_frame' not impl", "Reelkit::COutputStream::write_frame");
}

bool COutputStream::ready(const AVPacket*) {
    return true;
}

bool COutputStream::encode(AVFramePtr frame, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::COutputStream::encode";
    err.Clear();
    AvLib& av = AvLib::Instance();
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(
        av.av_packet_alloc(), [](AVPacket* owned) { AvLib::Instance().av_packet_free(&owned); });
    if (!packet) {
        return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Could not allocate a packet", kFunction);
    }
    int result = av.avcodec_send_frame(m_codecContext.get(), frame.get());
    if (result < 0) {
        const std::string message =
            fmt::format("Error sending a frame for encoding: {}", ffmpeg_error_text(result));
        return KR_SET_ERROR(err, kr::E_FAIL, message.c_str(), kFunction);
    }
    while (err.IsOk()) {
        result = av.avcodec_receive_packet(m_codecContext.get(), packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return true;
        }
        if (result < 0) {
            const std::string message = fmt::format("Error during encoding: {}", ffmpeg_error_text(result));
            return KR_SET_ERROR(err, kr::E_FAIL, message.c_str(), kFunction);
        }
        write_packet(&m_codecContext->time_base, packet.get(), err);
        av.av_packet_unref(packet.get());
    }
    return false;
}

bool COutputStream::write_packet(const AVRational* timeBase, AVPacket* packet, kr::IError& err) {
    err.Clear();
    AvLib& av = AvLib::Instance();
    if (m_mediaType == kMediaVideo && packet->duration == 0 && m_frameRate.num > 0 && m_frameRate.den > 0) {
        packet->duration =
            av.av_rescale_q_rnd(1, AVRational{m_frameRate.den, m_frameRate.num}, *timeBase, AV_ROUND_DOWN);
    }
    av.av_packet_rescale_ts(packet, *timeBase, m_stream->time_base);
    packet->stream_index = m_stream->index;
    if (!ready(packet)) {
        return true;
    }
    const int result = av.av_interleaved_write_frame(m_formatContext.get(), packet);
    if (result < 0) {
        const std::string message = fmt::format("error write frame: {}", ffmpeg_error_text(result));
        return KR_SET_ERROR(err, kr::E_FAIL, message.c_str(), "Reelkit::COutputStream::write_packet");
    }
    return true;
}

void COutputStream::close() {
    m_stream = nullptr;
    m_formatContext.reset();
    m_streamIndex = -1;
    m_nextPts = 0;
    m_codecContext.reset();
    reset_frame();
}

int64_t LeadingNumberOfPrefixedOption(AVDictionary* options, const char* prefix) {
    const AVDictionaryEntry* entry =
        AvLib::Instance().av_dict_get(options, prefix, nullptr, AV_DICT_IGNORE_SUFFIX);
    if (!entry || !entry->value) {
        return 0;
    }
    return std::strtoll(entry->value, nullptr, 10);
}

}  // namespace Reelkit
