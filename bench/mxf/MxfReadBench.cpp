// Reads every frame of a long file through our reader and through `ffmpeg -c copy -f null`, and prints
// the ratio of the two times. The file is made once by the ffmpeg command line (MPEG-2 long GOP + PCM).
// Our reader is timed twice: inside this process, and as a whole process of its own
// (`mxf_read_bench --read-file FILE`), started and waited for the way ffmpeg is, so that the start-up
// of a process counts on both sides of the second ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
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

// Every frame of the file through our reader; the bytes read, or -1 when it does not open.
int64_t ReadEveryFrame(const std::string& file) {
    mxfl::MXFFileReader reader;
    if (reader.Open(file) != mxfl::MXFFileReader::MXF_RESULT_SUCCESS)
        return -1;
    int64_t bytes = 0;
    while (reader.Read(1) == 1) {
        for (size_t i = 0; i < reader.GetNumTrackReaders(); ++i) {
            while (auto frame = reader.GetTrackReader(i)->GetFrameBuffer()->PopFrame())
                bytes += frame->GetSize();
        }
    }
    return bytes;
}

double ReadWithOurReader() {
    const auto start = std::chrono::steady_clock::now();
    const int64_t bytes = ReadEveryFrame(LongFile());
    if (bytes < 0)
        return -1;
    benchmark::DoNotOptimize(bytes);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds a shell command takes from start to exit; -1 when it fails.
double TimeCommand(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ReadWithOurReaderAsProcess() {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return TimeCommand("'" + self + "' --read-file '" + LongFile() + "' > /dev/null");
}

double ReadWithFfmpeg() {
    return TimeCommand("ffmpeg -nostdin -v error -i '" + LongFile() + "' -map 0 -c copy -f null -");
}

void BM_OurReaderEveryFrame(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadWithOurReader());
}
BENCHMARK(BM_OurReaderEveryFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OurReaderAsProcess(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadWithOurReaderAsProcess());
}
BENCHMARK(BM_OurReaderAsProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FfmpegCopyEveryFrame(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadWithFfmpeg());
}
BENCHMARK(BM_FfmpegCopyEveryFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read-file") {
        const int64_t bytes = ReadEveryFrame(argv[2]);
        std::printf("%lld bytes\n", static_cast<long long>(bytes));
        return bytes < 0 ? 1 : 0;
    }
    LongFile();  // made before the timing starts
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const double ours = ReadWithOurReader();
    const double oursAsProcess = ReadWithOurReaderAsProcess();
    const double theirs = ReadWithFfmpeg();
    std::printf("our reader %.3f s, ffmpeg -c copy %.3f s, ratio ffmpeg/ours %.2f\n", ours, theirs,
                ours > 0 ? theirs / ours : 0.0);
    std::printf("as whole processes: our reader %.3f s, ffmpeg -c copy %.3f s, ratio ffmpeg/ours %.2f\n",
                oursAsProcess, theirs, oursAsProcess > 0 ? theirs / oursAsProcess : 0.0);
    benchmark::Shutdown();
    return 0;
}
