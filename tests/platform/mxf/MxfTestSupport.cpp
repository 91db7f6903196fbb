#include "MxfTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/md5.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace mxftest {

std::vector<EncodedFrame> EncodeVideo(const VideoProfile& profile, int count, mxfl::Rational rate) {
    const AVCodec* codec = avcodec_find_encoder_by_name(profile.codec);
    if (!codec)
        throw std::runtime_error(std::string("no encoder ") + profile.codec);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = profile.width;
    context->height = profile.height;
    context->pix_fmt = av_get_pix_fmt(profile.pixelFormat);
    context->time_base = AVRational{rate.denominator, rate.numerator};
    context->framerate = AVRational{rate.numerator, rate.denominator};
    context->thread_count = 1;
    if (profile.interlaced)
        context->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    AVDictionary* options = nullptr;
    av_dict_parse_string(&options, profile.options, "=", ":", 0);
    if (avcodec_open2(context, codec, &options) < 0) {
        av_dict_free(&options);
        avcodec_free_context(&context);
        throw std::runtime_error(std::string("cannot open encoder ") + profile.codec);
    }
    av_dict_free(&options);
    AVFrame* frame = av_frame_alloc();
    frame->format = context->pix_fmt;
    frame->width = context->width;
    frame->height = context->height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    std::vector<EncodedFrame> out;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(context->pix_fmt);
    const int bytes = desc->comp[0].depth > 8 ? 2 : 1;
    auto drain = [&] {
        while (avcodec_receive_packet(context, packet) == 0) {
            EncodedFrame encoded;
            encoded.data.assign(packet->data, packet->data + packet->size);
            encoded.pts = packet->pts;
            encoded.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            out.push_back(std::move(encoded));
            av_packet_unref(packet);
        }
    };
    for (int i = 0; i < count; ++i) {
        av_frame_make_writable(frame);
        for (int plane = 0; plane < 3; ++plane) {
            const int h = plane == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
            const int w = plane == 0 ? frame->width : AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w);
            for (int y = 0; y < h; ++y) {
                uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
                for (int x = 0; x < w; ++x) {
                    const int value = plane == 0 ? ((x + y + i * 7) & 0xff) : 128 + ((x / 8 + i) & 15);
                    if (bytes == 2) {
                        reinterpret_cast<uint16_t*>(row)[x] =
                            static_cast<uint16_t>(std::clamp(value * 4, 64, 940));
                    } else {
                        row[x] = static_cast<uint8_t>(std::clamp(value, 16, 235));
                    }
                }
            }
        }
        frame->pts = i;
        frame->interlaced_frame = profile.interlaced ? 1 : 0;
        frame->top_field_first = profile.interlaced ? 1 : 0;
        avcodec_send_frame(context, frame);
        drain();
    }
    avcodec_send_frame(context, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return out;
}

std::vector<mxfl::PictureUnitInfo> IndexInfo(const std::vector<EncodedFrame>& frames) {
    std::map<int64_t, int64_t> stored_of_display;
    for (size_t s = 0; s < frames.size(); ++s)
        stored_of_display[frames[s].pts] = static_cast<int64_t>(s);
    std::vector<mxfl::PictureUnitInfo> info(frames.size());
    int64_t last_key = 0;
    for (size_t s = 0; s < frames.size(); ++s) {
        if (frames[s].key)
            last_key = static_cast<int64_t>(s);
        info[s].flags = frames[s].key ? mxfl::kRandomAccessFlag : 0x20;
        info[s].keyFrameOffset = static_cast<int8_t>(last_key - static_cast<int64_t>(s));
        auto stored = stored_of_display.find(static_cast<int64_t>(s));
        if (stored != stored_of_display.end()) {
            info[s].temporalOffset = static_cast<int8_t>(stored->second - static_cast<int64_t>(s));
        }
    }
    return info;
}

std::vector<uint8_t> MakePcm(uint32_t samples, uint32_t channels, uint32_t bits, int seed) {
    std::vector<uint8_t> pcm(samples * channels * bits / 8);
    uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (auto& byte : pcm) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return pcm;
}

void WriteFile(mxfl::File& file, const mxfl::OP1aWriterSettings& settings, const Fixture& fixture,
               int partition_interval) {
    mxfl::OP1aWriter writer(file, settings);
    writer.Prepare();
    const std::vector<mxfl::PictureUnitInfo> info = IndexInfo(fixture.video);
    const size_t count = std::max(fixture.video.size(), fixture.sound.size());
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && partition_interval > 0 && i % partition_interval == 0 &&
            (i >= fixture.video.size() || fixture.video[i].key)) {
            writer.StartBodyPartition();
        }
        const uint8_t* picture = i < fixture.video.size() ? fixture.video[i].data.data() : nullptr;
        const uint32_t size =
            i < fixture.video.size() ? static_cast<uint32_t>(fixture.video[i].data.size()) : 0;
        writer.WriteContentPackage(
            picture, size, i < info.size() ? info[i] : mxfl::PictureUnitInfo{},
            i < fixture.sound.size() ? fixture.sound[i] : std::vector<std::vector<uint8_t>>{});
    }
    writer.Complete();
}

std::filesystem::path TempDir() {
    static const std::filesystem::path dir = [] {
        auto path = std::filesystem::temp_directory_path() / ("mxf_tests_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

int Run(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        text.append(buffer, got);
    const int status = ::pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Md5Hex(const uint8_t* data, size_t size) {
    uint8_t digest[16];
    av_md5_sum(digest, data, static_cast<int>(size));
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + i * 2, 3, "%02x", digest[i]);
    return hex;
}

}  // namespace mxftest
