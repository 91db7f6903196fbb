#include "StampedStreams.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace Reelkit::test {
namespace {

struct ContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

void PaintPicture(AVFrame& frame, int index, int stampTop) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    const bool wide = desc->comp[0].depth > 8;
    const int shift = wide ? desc->comp[0].depth - 8 : 0;
    auto put = [&](int plane, int x, int y, int value) {
        uint8_t* line = frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane];
        if (wide) {
            reinterpret_cast<uint16_t*>(line)[x] = static_cast<uint16_t>(value << shift);
        } else {
            line[x] = static_cast<uint8_t>(value);
        }
    };
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            // A moving texture, so that the encoder has motion to code.
            int luma = 100 + ((x + 3 * index) / 8 + y / 8) % 2 * 40;
            if (y >= stampTop && y < stampTop + kStampBlock && x < kStampBits * kStampBlock) {
                luma = (index >> (x / kStampBlock)) & 1 ? 235 : 16;
            }
            put(0, x, y, luma);
        }
    }
    const int chromaWidth = AV_CEIL_RSHIFT(frame.width, desc->log2_chroma_w);
    const int chromaHeight = AV_CEIL_RSHIFT(frame.height, desc->log2_chroma_h);
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < chromaHeight; ++y) {
            for (int x = 0; x < chromaWidth; ++x) {
                put(plane, x, y, 128);
            }
        }
    }
}

void Drain(AVCodecContext* context, AVPacket* packet, std::vector<CodedFrame>& out) {
    while (avcodec_receive_packet(context, packet) >= 0) {
        CodedFrame coded;
        coded.bytes.assign(packet->data, packet->data + packet->size);
        coded.displayIndex = packet->pts;
        coded.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(coded));
        av_packet_unref(packet);
    }
}

}  // namespace

bool EncoderAvailable(const std::string& name) {
    return avcodec_find_encoder_by_name(name.c_str()) != nullptr;
}

std::vector<CodedFrame> EncodeStampedStream(const StreamRecipe& recipe) {
    std::vector<CodedFrame> out;
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name(recipe.encoder.c_str());
    if (!codec) {
        return out;
    }
    std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
    context->width = recipe.width;
    context->height = recipe.height;
    context->pix_fmt = av_get_pix_fmt(recipe.pixelFormat.c_str());
    context->time_base = AVRational{recipe.rate.den, recipe.rate.num};
    context->framerate = AVRational{recipe.rate.num, recipe.rate.den};
    context->gop_size = recipe.gop;
    context->max_b_frames = recipe.bFrames;
    context->thread_count = 1;
    if (recipe.interlaced) {
        context->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        context->field_order = AV_FIELD_TT;
    }
    if (recipe.closedGop) {
        context->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    }
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : recipe.options) {
        av_dict_set(&options, key.c_str(), value.c_str(), 0);
    }
    const int opened = avcodec_open2(context.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return out;
    }
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    for (int index = 0; index < recipe.frames; ++index) {
        frame->format = context->pix_fmt;
        frame->width = recipe.width;
        frame->height = recipe.height;
        if (av_frame_get_buffer(frame.get(), 0) < 0) {
            return {};
        }
        PaintPicture(*frame, index, recipe.stampTop);
        frame->pts = index;
        frame->interlaced_frame = recipe.interlaced ? 1 : 0;
        frame->top_field_first = recipe.interlaced ? 1 : 0;
        if (avcodec_send_frame(context.get(), frame.get()) < 0) {
            return {};
        }
        av_frame_unref(frame.get());
        Drain(context.get(), packet.get(), out);
    }
    avcodec_send_frame(context.get(), nullptr);
    Drain(context.get(), packet.get(), out);
    return out;
}

int ReadStamp(const uint8_t* plane, int stride, int step, int offset, int stampTop) {
    int stamp = 0;
    for (int bit = 0; bit < kStampBits; ++bit) {
        int sum = 0;
        for (int y = 12; y < 20; ++y) {
            for (int x = 12; x < 20; ++x) {
                sum += plane[static_cast<ptrdiff_t>(stampTop + y) * stride + (bit * kStampBlock + x) * step + offset];
            }
        }
        const int mean = sum / 64;
        if (mean > 180) {
            stamp |= 1 << bit;
        } else if (mean > 70) {
            return -1;
        }
    }
    return stamp;
}

}  // namespace Reelkit::test
