// Reads every frame of a long file through our reader and through `ffmpeg -c copy -f null`, and prints
// the ratio of the two times. The file is made once by the ffmpeg command line (MPEG-2 long GOP + PCM).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mxfl/Reader.h"

namespace {

const std::string& LongFile() {
    static const std::string path = [] {
        const std::string file = (std::filesystem::temp_directory_path() / "mxf_read_bench.mxf").string();
        if (!std::filesystem::exists(file)) {
            const std::string command =
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                "sine=r=48000 "
                "-t 240 -c:v mpeg2video -pix_fmt yuv422p -b:v 8M -g 12 -bf 2 -c:a pcm_s16le -f mxf '" +
                file + "'";
            if (std::system(command.c_str()) != 0)
                std::fprintf(stderr, "could not make %s\n", file.c_str());
        }
        return file;
    }();
    return path;
}

double ReadWithOurReader() {
    const auto start = std::chrono::steady_clock::now();
    mxfl::MXFFileReader reader;
    if (reader.Open(LongFile()) != mxfl::MXFFileReader::MXF_RESULT_SUCCESS)
        return -1;
    size_t bytes = 0;
    while (reader.Read(1) == 1) {
        for (size_t i = 0; i < reader.GetNumTrackReaders(); ++i) {
            while (auto frame = reader.GetTrackReader(i)->GetFrameBuffer()->PopFrame())
                bytes += frame->GetSize();
        }
    }
    benchmark::DoNotOptimize(bytes);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ReadWithFfmpeg() {
    const auto start = std::chrono::steady_clock::now();
    const std::string command = "ffmpeg -nostdin -v error -i '" + LongFile() + "' -map 0 -c copy -f null -";
    if (std::system(command.c_str()) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_OurReaderEveryFrame(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadWithOurReader());
}
BENCHMARK(BM_OurReaderEveryFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FfmpegCopyEveryFrame(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadWithFfmpeg());
}
BENCHMARK(BM_FfmpegCopyEveryFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    LongFile();  // made before the timing starts
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const double ours = ReadWithOurReader();
    const double theirs = ReadWithFfmpeg();
    std::printf("our reader %.3f s, ffmpeg -c copy %.3f s, ratio ffmpeg/ours %.2f\n", ours, theirs,
                ours > 0 ? theirs / ours : 0.0);
    benchmark::Shutdown();
    return 0;
}
