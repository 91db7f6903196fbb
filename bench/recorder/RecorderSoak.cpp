// Soak run of the recorder: a real-time 1080i25 input of the virtual board recorded with the
// XDCAM HD profile through the media library's writer, for ten minutes by default, an hour or
// any other length on request. Prints the frames lost, the share of one core the process used and
// its memory at the start and at the end of the recording.
//
//   recorder_soak [--seconds=N | --minutes=N | --hour] [--folder=DIR] [--keep] [--discard]
//
// --discard records through a writer that drops what it is given, which measures the capture
// path alone (and lets the run go on where the library has no movie writer).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SoakLength.h"
#include "board/HBRecorder.h"
#include "board/MovieLibrary.h"
#include "board/RecorderProfiles.h"
#include "common/Logging.h"
#include "hbsdk/VirtualBoard.h"
#include "logservice/LogService.h"

namespace {

// Records from a virtual board that ticks in real time and measures what that costs. main sets up
// logging, board and recorder, prepares a file with a duration limit, starts the capture and polls
// until the recorder stops by itself or a deadline passes. Times exchanged with the recorder are
// in 100 ns units, ten million to a second. CPU time and memory are sampled just before the start
// and again once the capture is over, so the cost of setting up stays out of the figures. The exit
// code is 0 for a run without loss, 1 for a failed one and 2 for refused options.
constexpr int64_t kUnitsPerSecond = 10'000'000;

struct Options {
    int64_t seconds = 600;
    std::filesystem::path folder;
    bool keep = false;
    bool discard = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The length options are tried first; an argument accepted here has already updated the
        // seconds and needs no further matching.
        if (ParseSoakLength(arg, options.seconds)) {
            continue;
        }
        if (arg.rfind("--folder=", 0) == 0) {
            // The prefix is 9 characters long, so "--folder=/tmp/a" yields "/tmp/a". With nothing
            // after the equals sign the path stays empty, and main picks a temporary folder as if
            // the option were absent.
            options.folder = arg.substr(9);
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--discard") {
            options.discard = true;
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--seconds=N | --minutes=N | --hour] [--folder=DIR] [--keep] [--discard]\n",
                argv[0]);
            return false;
        }
    }
    // A length that is not above zero is refused as well, but without the usage text.
    return options.seconds > 0;
}

// Resident memory of the process in MiB.
double ResidentMiB() {
    // The first two fields of statm are the total and the resident size, both counted in pages.
    // With 4096-byte pages, 25,600 resident pages come out as 100 MiB. If the file cannot be read,
    // the result is 0.
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// CPU seconds the process has used, user and system.
double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are summed separately, so no carry is needed: 2 s 300,000 us of
    // user time and 1 s 900,000 us of system time give 3 + 1.2 = 4.2 s.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes every frame and keeps nothing.
class DiscardingWriter final : public IKRMovieWriter {
public:
    kr::HRESULT QueryInterface(const kr::GUID& iid, void** out) override {
        // A successful query hands out a counted reference, which the caller has to give back with
        // Release.
        if (iid == IID_IKRMovieWriter || iid == kr::IID_IUnknown) {
            *out = this;
            AddRef();
            return kr::S_OK;
        }
        *out = nullptr;
        return kr::E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++m_count; }
    uint32_t Release() override {
        const uint32_t left = --m_count;
        if (left == 0) {
            // The object frees itself with its last reference, so it must live on the heap, and
            // the count is copied to a local first because no member may be read after this.
            delete this;
        }
        return left;
    }
    bool Create(kr::SimpleView<char> name, kr::SimpleView<char>, kr::SimpleView<char>, kr::SimpleView<char>,
                kr::IError& err) override {
        err.Clear();
        // Leaves a small text file under the requested name, so a file exists there although no
        // media is ever written.
        std::ofstream(kr::ToString(name)) << "discarded";
        return true;
    }
    int32_t CreateStreamVideo(const VideoFormat&, kr::SimpleView<char>, int32_t, kr::SimpleView<char>,
                              kr::SimpleView<char>, kr::IError& err) override {
        err.Clear();
        // Video and audio streams draw on the same counter, so each stream of a writer gets its
        // own index: 0 for the first one created, 1 for the next, whichever kind it is.
        return m_streams++;
    }
    int32_t CreateStreamAudio(const AudioFormat&, kr::SimpleView<char>, kr::SimpleView<char>,
                              kr::SimpleView<char>, kr::IError& err) override {
        err.Clear();
        return m_streams++;
    }
    bool BeginWrite(kr::IError& err) override { return Done(err); }
    bool WriteChunkVideo(int32_t, kr::SimpleView<unsigned char>, int64_t, kr::IError& err) override {
        return Done(err);
    }
    bool WriteChunkAudio(int32_t, kr::SimpleView<unsigned char>, int64_t, kr::IError& err) override {
        return Done(err);
    }
    bool WriteFrameVideo(int32_t, const VideoFrame&, kr::IError& err) override { return Done(err); }
    bool WriteFrameAudio(int32_t, const AudioFrame&, kr::IError& err) override { return Done(err); }
    bool CompleteWrite(kr::IError& err) override { return Done(err); }
    bool SetStartTimeCodeSec(double, kr::IError& err) override { return Done(err); }
    bool BeginWriteSetFile(kr::SimpleView<char>, kr::IError& err) override { return Done(err); }

private:
    // Shared answer of the calls that have nothing to do: it clears the caller's error object, so
    // an earlier error is not taken for one of this call, and reports success.
    static bool Done(kr::IError& err) {
        err.Clear();
        return true;
    }
    // Starts at 0, not 1: whoever creates the writer must call AddRef before passing it on.
    uint32_t m_count = 0;
    int32_t m_streams = 0;
};

// "Main" at 1920x1080 interlaced 25 fps recorded from "Camera" with 16 sound channels.
hbsdk::BoardConfig SoakBoard() {
    hbsdk::BoardConfig config = hbsdk::BoardConfig::Default();
    // 50 frames are two seconds at 25 frames per second.
    config.historyFrames = 50;
    // The default sources go first, which leaves "Camera" as the only one.
    config.videoSources.clear();
    hbsdk::VideoSourceConfig camera;
    camera.name = "Camera";
    camera.locationFirst = 0;
    camera.locationSecond = 0;
    camera.channels = 16;
    config.videoSources.push_back(camera);
    for (auto& target : config.titleTargets) {
        target.liveRegions.clear();
    }
    // The index relies on the default configuration having at least two title targets.
    config.titleTargets[1].locationFirst = 9;
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    // Noted before the path is filled in, because the clean-up at the end may delete a whole
    // folder only if this run chose it. A folder given by the user loses just the movie.
    const bool ownFolder = options.folder.empty();
    if (ownFolder) {
        options.folder =
            std::filesystem::temp_directory_path() / ("recorder_soak_" + std::to_string(::getpid()));
    }
    std::filesystem::create_directories(options.folder);

    // Declared before the log owner and the logger, so it is destroyed after both of them. The log
    // goes into the run's folder, which the early returns below leave in place so that it can be
    // read.
    logservice::ScopedService service(std::make_shared<logservice::FileLogSink>(options.folder.string()));
    std::unique_ptr<CLogOwner> owner = CreateLogOwner("RecorderSoak");
    std::shared_ptr<ILogger> logger = owner ? owner->CreateLogger("Soak") : nullptr;

    hbsdk::VirtualBoard board(SoakBoard(), std::make_shared<hbsdk::RealTimeClock>());
    // The result is held until main ends and, being declared after the board, is destroyed before
    // it.
    const auto registrations = board.Register();
    board.StartTicking();

    MovieWriterFactory writers = [] { return CreateMovieWriter({}); };
    if (options.discard) {
        writers = [] {
            auto* writer = new DiscardingWriter;
            // Raises the count from 0 to 1, so the receiver gets one reference and its matching
            // Release deletes the writer.
            writer->AddRef();
            return static_cast<IKRMovieWriter*>(writer);
        };
    }
    sRecorderSettings settings;
    settings.inputName = "Main";
    settings.profileIndex = static_cast<uint16_t>(GetRecProfileIndex("XDCAM_HD_422_1920"));
    settings.stereoCount = 4;
    settings.fifoMs = 2000;
    std::shared_ptr<IRecorder> recorder = HBRecorder::Create(settings, writers, logger);
    if (!recorder) {
        std::fprintf(stderr,
                     "recorder_soak: no recorder (see the log in %s); without a movie writer in the library, "
                     "--discard measures the capture path alone\n",
                     options.folder.c_str());
        return 1;
    }
    const std::filesystem::path movie = options.folder / "soak.mxf";
    // The limit for the default run is 600 * 10,000,000 = 6,000,000,000 units, which does not fit
    // 32 bits. A result other than 0 means failure.
    if (recorder->PrepareFile(movie, options.seconds * kUnitsPerSecond) != 0) {
        std::fprintf(stderr, "recorder_soak: the file could not be prepared (see the log in %s)\n",
                     options.folder.c_str());
        return 1;
    }
    const double memoryAtStart = ResidentMiB();
    const double cpuAtStart = CpuSeconds();
    const auto wallAtStart = std::chrono::steady_clock::now();
    // The start lies 2,000,000 units, or 200 ms, ahead of the recorder's current time, which is
    // five frames at 25 frames per second.
    recorder->Start(recorder->GetCurrentTime() + kUnitsPerSecond / 5, 0);
    std::printf("recording %lld s of 1080i25 (%s) into %s\n", static_cast<long long>(options.seconds),
                options.discard ? "discarded" : "XDCAM_HD_422_1920", movie.c_str());

    // The recording ends by its own frame limit; a stop waits at most a minute beyond it.
    const auto deadline = wallAtStart + std::chrono::seconds(options.seconds + 60);
    int64_t lastReport = 0;
    while (recorder->IsCapturing() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int64_t dropped = 0;
        const int64_t recorded = recorder->GetDuration(dropped) / kUnitsPerSecond;
        // Counts recorded time, not wall time. The next report is due a minute after the last one
        // printed: if a poll first sees 61 s, the following line comes at 121 s or later.
        if (recorded >= lastReport + 60) {
            lastReport = recorded;
            std::printf("  %lld s recorded, %.1f MiB\n", static_cast<long long>(recorded), ResidentMiB());
            std::fflush(stdout);
        }
    }
    // Kept before any forced stop, so that the summary can tell the two endings apart.
    const bool ended = !recorder->IsCapturing();
    if (!ended) {
        recorder->Stop(0);
    }
    const double memoryAtEnd = ResidentMiB();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallAtStart).count();
    const double cpu = CpuSeconds() - cpuAtStart;
    // Duration, loss and state are read while the recorder is still open.
    int64_t dropped = 0;
    const int64_t recorded = recorder->GetDuration(dropped);
    const int32_t state = recorder->GetState();
    recorder->Close();

    // A frame at 25 per second lasts 40 ms, or 400,000 units, so 6,000,000,000 units are 15,000
    // frames.
    std::printf("frames recorded: %lld\n", static_cast<long long>(recorded / 400'000));
    std::printf("frames lost:     %lld\n", static_cast<long long>(dropped / 400'000));
    std::printf("end state:       %d%s\n", state, ended ? "" : " (did not end by itself)");
    // CPU time over wall time: 150 s used in 600 s is 25 %. Several busy threads can take it above
    // 100 %.
    std::printf("core share:      %.1f %% of one core (the virtual board's input included)\n",
                100.0 * cpu / wall);
    std::printf("memory:          %.1f MiB at the start, %.1f MiB at the end\n", memoryAtStart, memoryAtEnd);
    std::error_code error;
    if (!options.keep) {
        // With the error code passed in, a failed removal neither throws nor changes the exit
        // code.
        std::filesystem::remove(movie, error);
        if (ownFolder) {
            std::filesystem::remove_all(options.folder, error);
        }
    }
    // The loss is compared in units, so even less than one frame, printed above as 0, fails the
    // run.
    return dropped == 0 && state == 7 ? 0 : 1;
}
