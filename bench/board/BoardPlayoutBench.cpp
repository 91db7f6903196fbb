// Plays a 1080i25 XDCAM HD movie through a board player to the real-time virtual board for a
// minute and reports the frames that went on air late (a picture repeated because the next was
// not queued in time) and the share of one core the process used.
//
//   board_playout_bench [--seconds N] [--file movie.mxf | --synthetic]
//
// Without --file the movie is an XDCAM HD 422 1080i25 file made once by the ffmpeg command
// line in the temporary folder and read by the media library's reader. --synthetic plays a
// scripted reader's pictures of full size with stereo sound instead, so that the figure is the
// player's own, without decoding.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "ScriptedReader.h"
#include "board/HBOutputPlayer.h"
#include "hbsdk/VirtualBoard.h"
#include "os/DebugOutput.h"

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Options {
    int seconds = 60;
    std::string file;
    bool synthetic = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--seconds") == 0 && hasValue) {
            options.seconds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--file") == 0 && hasValue) {
            options.file = argv[++i];
        } else if (std::strcmp(argv[i], "--synthetic") == 0) {
            options.synthetic = true;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--file movie.mxf | --synthetic]\n", argv[0]);
            return false;
        }
    }
    return true;
}

// An XDCAM HD 422 1080i25 file (MPEG-2 4:2:2 long GOP at 50 Mb/s, 4 mono sound tracks) at
// least `seconds` long, made by the ffmpeg command line unless an earlier run left one.
std::filesystem::path XdcamHdMovie(int seconds) {
    const std::filesystem::path movie = std::filesystem::temp_directory_path() /
                                        ("board_playout_bench_xdcamhd_" + std::to_string(seconds) + "s.mxf");
    std::error_code error;
    if (std::filesystem::file_size(movie, error) > 0 && !error) {
        return movie;
    }
    const std::filesystem::path part = movie.string() + ".part";
    std::printf("making %s with ffmpeg\n", movie.string().c_str());
    std::fflush(stdout);
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
        "sine=frequency=1000:"
        "sample_rate=48000 -t " +
        std::to_string(seconds) +
        " -map 0:v -map 1:a -map 1:a -map 1:a -map 1:a -c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate "
        "50M "
        "-maxrate 50M -bufsize 17825792 -g 12 -bf 2 -flags +ildct+ilme -top 1 -c:a pcm_s24le -f mxf '" +
        part.string() + "'";
    // Made under another name first, so a run cut short never leaves a half file to reuse.
    if (std::system(command.c_str()) != 0) {
        std::filesystem::remove(part, error);
        return {};
    }
    std::filesystem::rename(part, movie, error);
    return error ? std::filesystem::path() : movie;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 1;
    }
    os::DebugOutputCapture quiet;  // the player's lines would only slow the run down

    hbsdk::VirtualBoard board(hbsdk::BoardConfig::Default(), std::make_shared<hbsdk::RealTimeClock>());
    const auto registrations = board.Register();
    board.StartTicking();

    scripted::ScriptedLibrary library;
    std::filesystem::path movie = options.file;
    MovieReaderSource readers = LibraryReaderSource();
    if (movie.empty() && !options.synthetic) {
        movie = XdcamHdMovie(options.seconds + 10);
        if (movie.empty()) {
            std::fprintf(stderr, "ffmpeg could not make the XDCAM HD movie\n");
            return 1;
        }
    }
    if (options.synthetic) {
        movie = std::filesystem::temp_directory_path() / "board_playout_bench.mxf";
        std::ofstream(movie) << "scripted";
        scripted::MovieScript script;
        script.width = 1920;
        script.height = 1080;
        script.frames = (options.seconds + 10) * 25;
        library.Add(movie.string(), script);
        readers = library.Source();
    }

    auto player = HBOutputPlayer::Create(0, "Player1", "Main", L"Player1", 1, -32000, 2, true, 2000, 200,
                                         nullptr, readers);
    if (!player) {
        std::fprintf(stderr, "no player on the board\n");
        return 1;
    }
    int storage = 0;
    int64_t timecode = 0;
    if (player->PrepareFile(0, movie, {}, storage, 0, 0, false, timecode) != 0) {
        std::fprintf(stderr, "cannot load %s\n", movie.string().c_str());
        return 1;
    }
    while (player->GetHeadState(0) == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int64_t start = player->GetRenderTime() + 10'000'000;
    if (player->Show(0, start, nullptr) != 0) {
        std::fprintf(stderr, "the player refused the start\n");
        return 1;
    }

    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::map<int64_t, std::pair<int64_t, int64_t>> shown;  // board frame -> region frame, shot frame
    const auto end = wallBefore + std::chrono::seconds(options.seconds + 1);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (const hbsdk::OutputFrameView& frame : board.Monitor("Main")) {
            const hbsdk::RegionView* region = frame.Region("Player1_Head1");
            if (region && region->runState == hbsdk::HBRunState_Running && region->shot) {
                shown[frame.frame] = {region->regionFrame, region->shot->frame};
            }
        }
    }
    const double cpu = CpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();

    int64_t late = 0;
    for (const auto& [frame, view] : shown) {
        late += view.second != view.first ? 1 : 0;
    }
    std::printf("frames on air: %zu\nframes late or repeated: %lld\nshare of one core: %.1f %%\n",
                shown.size(), static_cast<long long>(late), 100.0 * cpu / wall);
    player.reset();
    return late == 0 ? 0 : 2;
}
