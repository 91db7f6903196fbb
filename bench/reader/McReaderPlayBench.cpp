// Plays a 1080i25 MPEG-2 4:2:2 long-GOP file at 50 Mb/s with 8 PCM tracks (as XDCAM HD 422 has them)
// through CreateMCReader, asking what the service asks (UYVY pictures, 4 stereo pairs of 48 kHz float),
// and prints frames per second and the share of one core per real-time second; then lets ffmpeg decode
// the same file to the same formats and prints the same figures.
//
//   mc_reader_play_bench [--seconds N] [--file PATH]
//
// Without --file the file is made with the ffmpeg command line (N seconds, default 4) in a temporary folder.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "DynamicModule.h"
#include "reelkit/Exports.h"
#include "reelkit/Interfaces.h"

namespace {

constexpr int kPairs = 4;

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Report(const char* who, int frames, double wall, double cpu) {
    const double media = frames / 25.0;
    std::printf("%-10s %6d frames  %8.1f fps  %6.2fx real time  %5.1f%% of one core per real-time second\n",
                who, frames, frames / wall, media / wall, 100.0 * cpu / media);
}

std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

bool MakeFile(const std::string& path, int seconds) {
    std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=" +
        std::to_string(seconds);
    for (int i = 0; i < 8; ++i) {
        command += " -f lavfi -i sine=f=" + std::to_string(220 * (i + 1)) +
                   ":r=48000:duration=" + std::to_string(seconds);
    }
    command +=
        " -map 0:v -c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 17825792 -g "
        "12 "
        "-bf 2 -flags +ildct+ilme -top 1 -dc 10";
    for (int i = 0; i < 8; ++i) {
        command += " -map " + std::to_string(i + 1) + ":a";
    }
    command += " -c:a pcm_s24le -ac 1 -f mxf " + Quote(path);
    std::printf("making %s (%d s)\n", path.c_str(), seconds);
    return std::system(command.c_str()) == 0;
}

int PlayThroughReader(const std::string& path) {
    kr::DynamicModule library = kr::DynamicModule::Open(REELKIT_LIBRARY_PATH);
    if (!library.IsLoaded()) {
        std::fprintf(stderr, "cannot load the library: %s\n", library.LastError().c_str());
        return -1;
    }
    auto factory = library.SymbolAs<CreateObjectFunction>("CreateMCReader");
    kr::IKRUnknown* unknown = factory ? factory() : nullptr;
    IKRMovieReader* reader = nullptr;
    if (!unknown ||
        unknown->QueryInterface(IID_IKRMovieReader, reinterpret_cast<void**>(&reader)) != kr::S_OK) {
        std::fprintf(stderr, "no reader\n");
        return -1;
    }
    kr::Error err;
    MovieOpenParams open{};
    open.targetFrameRate = Rational{25, 1};
    open.timeBase = 10'000'000;
    open.channelsPerGroup = 2;
    open.demuxerKind = 1;
    PrepareParams params{};
    params.audioSampleRate = 48000;
    params.audioSampleFormat = 4;
    params.audioEntryCount = kPairs;
    for (int i = 0; i < kPairs; ++i) {
        params.audioEntries[i] = {2, 0, i};
    }
    params.fieldOrder = 10;
    params.preferredPixelFormats[0] = 0;
    params.preferredPixelFormats[1] = params.preferredPixelFormats[2] = params.preferredPixelFormats[3] = -1;
    const double wallStart = Now();
    const double cpuStart = CpuSeconds(RUSAGE_SELF);
    int frames = 0;
    if (!reader->Init(kr::MakeView(path), open, err) || !reader->Prepare(params, err)) {
        std::fprintf(stderr, "cannot play: %s\n", kr::ToString(err.GetFullText()).c_str());
        reader->Release();
        return -1;
    }
    for (;;) {
        const VideoFrame frame = reader->GetFrameAndNext(err);
        if (frame.status == kFrameNotReady) {
            continue;
        }
        if (frame.status != kFrameDelivered) {
            break;
        }
        for (int i = 0; i < kPairs; ++i) {
            reader->GetAudioFrameAndNext(i, err);
        }
        ++frames;
    }
    Report("reader", frames, Now() - wallStart, CpuSeconds(RUSAGE_SELF) - cpuStart);
    reader->Release();
    return frames;
}

void PlayThroughFfmpeg(const std::string& path, int frames) {
    std::string pairs;
    std::string maps;
    for (int i = 0; i < kPairs; ++i) {
        pairs += "[0:a:" + std::to_string(2 * i) + "][0:a:" + std::to_string(2 * i + 1) +
                 "]amerge=inputs=2,aformat=sample_fmts=flt[a" + std::to_string(i) + "];";
        maps += " -map [a" + std::to_string(i) + "]";
    }
    pairs.pop_back();
    const std::string command = "ffmpeg -nostdin -v error -i " + Quote(path) + " -filter_complex '" + pairs +
                                "' -map 0:v -pix_fmt uyvy422" + maps + " -f null -";
    const double wallStart = Now();
    const double cpuStart = CpuSeconds(RUSAGE_CHILDREN);
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return;
    }
    Report("ffmpeg", frames, Now() - wallStart, CpuSeconds(RUSAGE_CHILDREN) - cpuStart);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 4;
    std::string path;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--file") == 0) {
            path = argv[i + 1];
        }
    }
    std::filesystem::path folder;
    if (path.empty()) {
        folder = std::filesystem::temp_directory_path() / ("mc_reader_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        path = (folder / "xdcam_hd_50.mxf").string();
        if (!MakeFile(path, seconds)) {
            std::fprintf(stderr, "ffmpeg could not make the file\n");
            return 1;
        }
    }
    const int frames = PlayThroughReader(path);
    if (frames > 0) {
        PlayThroughFfmpeg(path, frames);
    }
    if (!folder.empty()) {
        std::filesystem::remove_all(folder);
    }
    return frames > 0 ? 0 : 1;
}
