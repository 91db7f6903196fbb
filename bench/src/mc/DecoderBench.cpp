// Decodes a 1080i25 MPEG-2 4:2:2 50 Mb/s stream and an AVC-Intra 100-like stream
// through the library's decoders, as the movie reader drives them, and prints frames
// per second beside `ffmpeg -threads 1 -i FILE -f null -` on the same file.
//
// Usage: mc_decoder_bench [seconds of each stream, default 10]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "PixelFormats.h"
#include "TestDemuxer.h"
#include "mc/decoder_video.h"

namespace {

using Reelkit::test::CodedFrame;
using Reelkit::test::TestDemuxer;
using Clock = std::chrono::steady_clock;

// The fourcc text must hold at least four characters, because DecodeWithOurDecoder copies exactly
// four bytes from it. The file name is joined to the temporary folder, so two streams need
// different names.
struct BenchStream {
    const char* name;
    const char* fourcc;
    const char* file;
    std::string encode;  // ffmpeg arguments that make the file
};

// Returns the path, or an empty string when ffmpeg exits with an error. The main loop turns the
// empty string into a "no frames" row and goes on with the next stream.
std::string MakeFile(const BenchStream& stream, int seconds) {
    const std::string path = (std::filesystem::temp_directory_path() / stream.file).string();
    // At 25 frames per second the default 10 seconds give 250 frames. -y replaces the file of an
    // earlier run, and -nostdin keeps ffmpeg from waiting for input at the terminal.
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t " +
                                std::to_string(seconds) + " " + stream.encode + " '" + path + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "could not make %s\n", path.c_str());
        return {};
    }
    return path;
}

// The file's coded frames, as a demuxer hands them to the decoder.
std::vector<CodedFrame> ReadPackets(const std::string& path) {
    // The whole stream is held in memory before timing starts, so reading and demuxing the file
    // stay out of our decoder's figure.
    std::vector<CodedFrame> frames;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) {
        return frames;
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input, packet) >= 0) {
        CodedFrame frame;
        // The bytes must be copied here, since av_packet_unref below gives up the packet's data
        // before the next read reuses the packet.
        frame.bytes.assign(packet->data, packet->data + packet->size);
        frame.displayIndex = static_cast<int64_t>(frames.size());
        frame.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        frames.push_back(std::move(frame));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return frames;
}

// Frames per second through our decoder, or -1.
double DecodeWithOurDecoder(const BenchStream& stream, const std::vector<CodedFrame>& frames, uint32_t output) {
    const Rational rate{25, 1};
    uint32_t fourcc = 0;
    // Copies the characters in memory order, so on a little-endian machine "MPG2" becomes
    // 0x3247504D, with 'M' in the lowest byte.
    std::memcpy(&fourcc, stream.fourcc, 4);
    TestDemuxer demuxer(fourcc, rate, frames);
    demuxer.output_fourcc = output;
    kr::Error err;
    // The clock starts before the decoder is created, so setup and the first seek are part of the
    // measured time.
    const auto start = Clock::now();
    auto decoder = Reelkit::decoder_video::create(&demuxer, 0, rate, demuxer.logger, err);
    if (!decoder || !decoder->PrepareVideoStream(output, err) || !decoder->SetPos(0, 0, err)) {
        std::fprintf(stderr, "%s: %s\n", stream.name, kr::ToString(err.GetFullText()).c_str());
        return -1;
    }
    int64_t delivered = 0;
    // There is no upper bound here: the loop ends at the first request that does not deliver the
    // frame asked for. With 250 frames, indices 0 to 249 are counted and the request for 250 stops
    // it. Errors put in err are not looked at in the loop; a failure shows as a missing frame.
    for (int64_t index = 0;; ++index) {
        decoder->IncrementFrame(kr::FramesToHns(index, rate), err);
        decoder->DecodeUntilFrame(err);
        const VideoFrame frame = decoder->GetFrame(err);
        if (frame.status != kFrameDelivered || frame.frameNumber != index) {
            break;
        }
        ++delivered;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A short delivery is reported but still gives a rate, computed from the frames that did
    // arrive.
    if (delivered != static_cast<int64_t>(frames.size())) {
        std::fprintf(stderr, "%s: %lld of %zu frames delivered\n", stream.name, static_cast<long long>(delivered),
                     frames.size());
    }
    return delivered / seconds;
}

double DecodeWithFfmpeg(const std::string& path, size_t frames) {
    // The null muxer discards the decoded pictures. This time also covers starting the process,
    // opening the file and demuxing it, which our figure leaves out.
    const std::string command = "ffmpeg -nostdin -v error -threads 1 -i '" + path + "' -f null -";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        return -1;
    }
    return frames / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and the lower limit turns that into one second,
    // or 25 frames.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const BenchStream streams[] = {
        {"MPEG-2 422 1080i25 50 Mb/s", "MPG2", "mc_decoder_bench_mpeg2.m2v",
         "-c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 17825792 -g 12 -bf 2 "
         "-flags +ildct+ilme -top 1 -f mpeg2video"},
        {"AVC-Intra 100 class (x264 High 4:2:2 Intra 10-bit)", "ai12", "mc_decoder_bench_avci.h264",
         "-c:v libx264 -pix_fmt yuv422p10le -profile:v high422 -b:v 100M -x264-params "
         "keyint=1:interlaced=1:tff=1 -f h264"},
    };
    std::printf("%-52s %10s %10s %14s %8s\n", "stream", "own fps", "UYVY fps", "ffmpeg -t1 fps", "ratio");
    for (const BenchStream& stream : streams) {
        const std::string path = MakeFile(stream, seconds);
        const std::vector<CodedFrame> frames = path.empty() ? std::vector<CodedFrame>{} : ReadPackets(path);
        if (frames.empty()) {
            std::printf("%-52s no frames\n", stream.name);
            continue;
        }
        DecodeWithOurDecoder(stream, frames, 0xFFFFFFFFu);  // warms the caches and the allocator
        const double own = DecodeWithOurDecoder(stream, frames, 0xFFFFFFFFu);
        const double uyvy = DecodeWithOurDecoder(stream, frames, Reelkit::kFourccUyvy);
        const double ffmpeg = DecodeWithFfmpeg(path, frames.size());
        // With 300 fps of our own against 200 from ffmpeg the ratio is 1.50. A failed ffmpeg run
        // returns -1 and prints 0.00 instead of a negative ratio.
        std::printf("%-52s %10.1f %10.1f %14.1f %8.2f\n", stream.name, own, uyvy, ffmpeg,
                    ffmpeg > 0 ? own / ffmpeg : 0.0);
    }
    std::printf("ratio: frames per second in the decoder's own layout over ffmpeg's; above 1 is faster.\n");
    return 0;
}
