#pragma once
// Live feeds as a receiver gets them, for the board's inputs: a source's packets re-stamped stream
// by stream (pictures whose clock jumps, pictures that stop and return with stale times, a clock
// that wraps) and written in the order they would arrive, each packet at its own moment, not as a
// muxer reorders them by their stamps.
//
// Every whole second k from 1 on, the source carries a numbered flash in the upper half of its
// picture (luma 40 + 12k) and a beep of the same number in its sound (a cosine of 400 + 100k Hz,
// 40 ms), so that what a board shows can be measured: the offset of each beep from its flash. The
// lower half of each picture tells the picture's own number (luma 20 + 2 × (n mod 100)).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "FfmpegHandles.h"

namespace livefeed {

constexpr int kWidth = 160;
constexpr int kHeight = 90;
constexpr int kSampleRate = 48'000;
constexpr int kBeepSamples = kSampleRate / 25;

inline int FlashLuma(int number) {
    return 40 + 12 * number;
}
inline int PictureLuma(int64_t picture) {
    return 20 + 2 * static_cast<int>(picture % 100);
}
inline double BeepFrequency(int number) {
    return 400.0 + 100.0 * number;
}

// The codecs of a source.
struct Coding {
    const char* container;  // "nut" or "mpegts"
    const char* video;      // ffmpeg's options for the pictures
    const char* audio;      // and for the sound
};
// Lossless, every picture a key picture: times measured exactly.
inline const Coding kLossless{"nut", "-c:v ffv1 -g 1", "-c:a pcm_s16le"};
// A broadcast feed: MPEG-2 in groups of 50 with 2 B pictures, MP2 sound.
inline const Coding kBroadcast{"mpegts", "-c:v mpeg2video -q:v 2 -g 50 -bf 2 -sc_threshold 1000000000",
                               "-c:a mp2 -b:a 192k"};

// Writes `seconds` of the source at 25 fps with mono sound; answers ffmpeg's complaints.
inline std::string WriteSource(const std::string& path, const Coding& coding, int seconds) {
    const std::string duration = std::to_string(seconds);
    const std::string flash = "if(lt(Y,H/2),if(gt(N,0)*eq(mod(N,25),0),40+12*N/25,16),20+2*mod(N,100))";
    const std::string beep = "if(gte(t,1)*lt(t-floor(t),0.04),0.5*cos(2*PI*(400+100*floor(t))*t),0)";
    return CommandOutput("ffmpeg -v error -f lavfi -i \"color=c=black:s=" + std::to_string(kWidth) + "x" +
                         std::to_string(kHeight) + ":r=25:d=" + duration + ",format=yuv420p,geq=lum='" +
                         flash + "':cb=128:cr=128\" -f lavfi -i \"aevalsrc='" + beep +
                         "':s=48000:d=" + duration + "\" " + coding.video + " " + coding.audio + " -f " +
                         coding.container + " -y '" + path + "' 2>&1");
}

// How a feed re-stamps its source. Times are in seconds of the source; a packet arrives at its own
// time (a picture at its decoding time, sound at its presentation time).
struct Restamp {
    // The shift of a picture's stamps by its time; none: the picture never arrives.
    std::function<std::optional<double>(double)> pictures = [](double) { return 0.0; };
    // Added to every stamp of both streams (a clock that starts near its wrap).
    double clock = 0;
};

// Writes `source` again as `feed` (`container`), stamped by `restamp`, in arrival order.
inline void WriteInArrivalOrder(const std::string& source, const std::string& feed, const char* container,
                                const Restamp& restamp) {
    using namespace hbsdk;
    AVFormatContext* in = nullptr;
    ASSERT_GE(avformat_open_input(&in, source.c_str(), nullptr, nullptr), 0) << source;
    const InputFormatPtr input(in);
    ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
    AVFormatContext* out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, container, feed.c_str()), 0);
    const OutputFormatPtr output(out);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* stream = avformat_new_stream(out, nullptr);
        ASSERT_NE(stream, nullptr);
        ASSERT_GE(avcodec_parameters_copy(stream->codecpar, in->streams[i]->codecpar), 0);
        stream->codecpar->codec_tag = 0;
        stream->time_base = in->streams[i]->time_base;
    }
    // Both streams' times count from the source's start.
    const double origin =
        in->start_time != AV_NOPTS_VALUE ? static_cast<double>(in->start_time) / AV_TIME_BASE : 0;
    struct Arrival {
        double at = 0;
        PacketPtr packet;
    };
    std::vector<Arrival> arrivals;
    for (;;) {
        PacketPtr packet(av_packet_alloc());
        if (av_read_frame(in, packet.get()) < 0) {
            break;
        }
        const AVStream* stream = in->streams[packet->stream_index];
        const bool picture = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        const int64_t own = picture && packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        const double at = static_cast<double>(own) * av_q2d(stream->time_base) - origin;
        double shift = restamp.clock;
        if (picture) {
            const std::optional<double> moved = restamp.pictures(at);
            if (!moved) {
                continue;
            }
            shift += *moved;
        }
        const auto ticks = static_cast<int64_t>(std::llround(shift / av_q2d(stream->time_base)));
        for (int64_t* stamp : {&packet->pts, &packet->dts}) {
            if (*stamp != AV_NOPTS_VALUE) {
                *stamp += ticks;
            }
        }
        arrivals.push_back({at, std::move(packet)});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    ASSERT_GE(avio_open(&out->pb, feed.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out, nullptr), 0);
    for (Arrival& arrival : arrivals) {
        AVPacket* packet = arrival.packet.get();
        av_packet_rescale_ts(packet, in->streams[packet->stream_index]->time_base,
                             out->streams[packet->stream_index]->time_base);
        ASSERT_GE(av_write_frame(out, packet), 0) << "at " << arrival.at << " s";
    }
    ASSERT_GE(av_write_trailer(out), 0);
}

// What one output frame showed and carried.
struct ShownFrame {
    int flash = 0;             // the number of the flash shown, 0 for none
    int picture = -1;          // the source picture's number (mod 100), -1 for black
    std::vector<float> sound;  // the first channel
};

// Reads a shown UYVY picture of the feed's size.
inline ShownFrame Shown(const std::vector<uint8_t>& uyvy, std::vector<float> sound) {
    ShownFrame shown;
    shown.sound = std::move(sound);
    if (uyvy.size() != static_cast<size_t>(kWidth * kHeight * 2)) {
        return shown;
    }
    auto luma = [&](int y) {
        return static_cast<int>(uyvy[static_cast<size_t>(y * kWidth * 2 + kWidth + 1)]);
    };
    const int top = luma(kHeight / 4);
    const int bottom = luma(3 * kHeight / 4);
    if (top >= FlashLuma(1) - 6) {
        shown.flash = static_cast<int>(std::lround((top - 40) / 12.0));
    }
    if (bottom >= 19) {
        shown.picture = static_cast<int>(std::lround((bottom - 20) / 2.0));
    }
    return shown;
}

// A beep heard: its number and the sample it starts at, counted from the first frame's.
struct Beep {
    int number = 0;
    int64_t at = 0;
};

// The beeps in a run of sound: each starts after at least half a second of quiet.
inline std::vector<Beep> Beeps(const std::vector<float>& sound) {
    std::vector<Beep> beeps;
    int64_t quiet = kSampleRate;  // samples since the last loud one
    for (size_t i = 0; i < sound.size(); ++i) {
        if (std::abs(sound[i]) < 0.1f) {
            ++quiet;
            continue;
        }
        if (quiet >= kSampleRate / 2 && i + kBeepSamples <= sound.size()) {
            // Its pitch over the middle of the beep tells its number.
            double crossings = 0;
            const size_t from = i + kBeepSamples / 8;
            const size_t to = i + kBeepSamples * 7 / 8;
            for (size_t j = from + 1; j < to; ++j) {
                crossings += (sound[j - 1] < 0) != (sound[j] < 0) ? 1 : 0;
            }
            const double frequency = crossings / 2.0 * kSampleRate / static_cast<double>(to - from);
            beeps.push_back(
                {static_cast<int>(std::lround((frequency - 400.0) / 100.0)), static_cast<int64_t>(i)});
        }
        quiet = 0;
    }
    return beeps;
}

}  // namespace livefeed
