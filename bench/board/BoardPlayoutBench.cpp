// Plays a 1080i25 movie through a board player to the real-time virtual board and reports the
// frames that went on air late (a picture repeated because the next was not queued in time)
// and the share of one core the process used.
//
//   board_playout_bench [--seconds N] [--file movie.mxf]
//
// Without --file the movie is a synthetic one from a scripted reader (pictures of full size,
// stereo sound), so that the figure is the player's own; with --file it is read by the media
// library's reader.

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
    int seconds = 5;
    std::string file;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            options.seconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--file") == 0) {
            options.file = argv[i + 1];
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    os::DebugOutputCapture quiet;  // the player's lines would only slow the run down

    hbsdk::VirtualBoard board(hbsdk::BoardConfig::Default(), std::make_shared<hbsdk::RealTimeClock>());
    const auto registrations = board.Register();
    board.StartTicking();

    scripted::ScriptedLibrary library;
    std::filesystem::path movie = options.file;
    MovieReaderSource readers = LibraryReaderSource();
    if (movie.empty()) {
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
