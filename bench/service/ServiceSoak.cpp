// Soak run of the whole service: the built CorvaneW with the real library on the real-time
// virtual board, its program output sent as MPEG-TS over UDP to an ffmpeg that decodes it here.
// A 1080i25 clip whose pictures tell their number by their luma is cued and played again and
// again, as an automation client does, for ten minutes by default, while the recorder records
// the channel's input into an XDCAM HD file the whole time. Prints the command-to-air
// latency in frames (Player_Play sent until the board time at which the player put the clip on
// air, which the board keeps on the wall clock), the time the output's encoding, the network and
// ffmpeg's decoding add before the first picture arrives, the pictures repeated or left out on
// air, the frames recorded and dropped, and the service's memory at the start and at the end.
//
//   service_soak [--seconds=N | --minutes=N | --hour] [--clip-frames=N] [--keep]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceHarness.h"
#include "SoakLength.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFirstLuma = 40;  // the clip's ramp: 40, 45, 50, ...
constexpr int kLumaStep = 5;
constexpr double kFrameMs = 40.0;

struct Options {
    int64_t seconds = 600;
    int clipFrames = 40;
    bool keep = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (ParseSoakLength(arg, options.seconds)) {
            continue;
        }
        if (arg.rfind("--clip-frames=", 0) == 0) {
            options.clipFrames = std::clamp(std::stoi(arg.substr(14)), 10, 40);
        } else if (arg == "--keep") {
            options.keep = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds=N | --minutes=N | --hour] [--clip-frames=10..40] [--keep]\n",
                         argv[0]);
            return false;
        }
    }
    return options.seconds > 0;
}

// The resident memory of a process in KiB (0 when unknown).
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

// ffmpeg decoding the output's stream; every picture's centre luma with the time it arrived.
class OutputWatcher {
public:
    struct Picture {
        Clock::time_point arrived;
        int luma;
    };

    explicit OutputWatcher(uint16_t port) {
        const std::string url =
            "udp://127.0.0.1:" + std::to_string(port) + "?fifo_size=100000&overrun_nonfatal=1";
        std::vector<std::string> args = {"ffmpeg",   "-nostdin", "-v", "error",    "-fflags",
                                         "nobuffer", "-i",       url,  "-vf",      "scale=16:8",
                                         "-pix_fmt", "yuv420p",  "-f", "rawvideo", "-"};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const bool spawned = posix_spawnp(&m_pid, "ffmpeg", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (!spawned) {
            ::close(fds[0]);
            m_pid = -1;
            return;
        }
        m_pipe = ::fdopen(fds[0], "r");
        m_thread = std::thread([this] { Run(); });
    }
    ~OutputWatcher() {
        if (m_pid > 0) {
            // A UDP stream has no end of its own, and ffmpeg waiting on one may not see SIGTERM.
            ::kill(m_pid, SIGKILL);
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_pipe) {
            std::fclose(m_pipe);
        }
        if (m_pid > 0) {
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    OutputWatcher(const OutputWatcher&) = delete;
    OutputWatcher& operator=(const OutputWatcher&) = delete;

    bool Running() const { return m_pipe != nullptr; }

    std::vector<Picture> Since(size_t first) {
        std::lock_guard lock(m_mutex);
        return first < m_pictures.size() ? std::vector<Picture>(m_pictures.begin() + first, m_pictures.end())
                                         : std::vector<Picture>();
    }
    size_t Count() {
        std::lock_guard lock(m_mutex);
        return m_pictures.size();
    }

private:
    void Run() {
        constexpr size_t kFrameBytes = 16 * 8 * 3 / 2;
        std::vector<unsigned char> frame(kFrameBytes);
        while (std::fread(frame.data(), 1, frame.size(), m_pipe) == frame.size()) {
            const Picture picture{Clock::now(), frame[4 * 16 + 8]};
            std::lock_guard lock(m_mutex);
            m_pictures.push_back(picture);
        }
    }

    pid_t m_pid = -1;
    FILE* m_pipe = nullptr;
    std::mutex m_mutex;
    std::vector<Picture> m_pictures;
    std::thread m_thread;
};

// What one play of the clip looked like on air.
struct PlayResult {
    bool seen = false;
    double latencyMs = 0;
    int repeated = 0;  // pictures shown again in place of the next one
    int missing = 0;   // pictures of the clip never shown
};

// The clip's picture number that a decoded luma shows (coding moves a luma by up to two levels).
int PictureOf(int luma) {
    return (luma - kFirstLuma + kLumaStep / 2) / kLumaStep;
}

PlayResult Analyse(const std::vector<OutputWatcher::Picture>& pictures, Clock::time_point sent,
                   int clipFrames) {
    PlayResult result;
    size_t at = 0;
    while (at < pictures.size() && std::abs(pictures[at].luma - kFirstLuma) > 2) {
        ++at;
    }
    if (at == pictures.size()) {
        return result;
    }
    result.seen = true;
    result.latencyMs = std::chrono::duration<double, std::milli>(pictures[at].arrived - sent).count();
    int shown = 0;
    for (size_t i = at + 1; i < pictures.size() && shown < clipFrames - 1; ++i) {
        const int step = PictureOf(pictures[i].luma) - shown;
        if (step <= 0) {
            ++result.repeated;
        } else {
            result.missing += step - 1;
            shown += step;
        }
    }
    result.missing += clipFrames - 1 - std::min(shown, clipFrames - 1);
    return result;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    char pattern[] = "/tmp/corvane_service_soak_XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("service_soak: no folder");
        return 1;
    }
    const std::filesystem::path root = pattern;
    int exitCode = 0;
    {
        e2e::Service service(root);
        service.SetPictures(e2e::kHdPicture);
        e2e::MakeRampClip(service.Media() / "soak.mxf", options.clipFrames, kLumaStep, e2e::kHdPicture);
        const uint16_t outputPort = e2e::FreePort(SOCK_DGRAM);
        service.board["titleTargets"][0]["connector"] = {
            {"url", "udp://127.0.0.1:" + std::to_string(outputPort) + "?pkt_size=1316"},
            {"format", "mpegts"},
            {"videoBitRate", 2'000'000},
            {"width", 320},
            {"height", 180}};
        OutputWatcher watcher(outputPort);
        if (!watcher.Running() || !service.Start()) {
            std::fprintf(stderr, "service_soak: the service did not start\n%s\n",
                         service.Diagnostics().c_str());
            return 1;
        }
        e2e::Client client(service.Port());
        // ffmpeg needs a moment of the stream before it decodes the first picture.
        for (int wait = 0; wait < 600 && watcher.Count() == 0; ++wait) {
            std::this_thread::sleep_for(50ms);
        }
        const long rssStart = ResidentKiB(service.Pid());
        std::printf("service_soak: %lld s of plays of a %d-frame 1080i25 clip, folder %s\n",
                    static_cast<long long>(options.seconds), options.clipFrames, root.c_str());

        // The recording runs beside the plays from the first to the last.
        const nlohmann::json recorder = {{"port_id", "Rec1"}, {"head_id", 1}};
        nlohmann::json recordCue = recorder;
        recordCue["media_id"] = "soak_recording";
        recordCue["duration"] = 0;
        const auto recordCued = client.Request("rcue", "Recorder_Cue", recordCue, 60s);
        nlohmann::json recordStart = recorder;
        recordStart["time"] = 0;
        const auto recordStarted = recordCued && (*recordCued)["status"] == "Ok"
                                       ? client.Request("rstart", "Recorder_Start", recordStart)
                                       : std::nullopt;
        const bool recording = recordStarted && (*recordStarted)["status"] == "Ok";
        if (!recording) {
            std::fprintf(stderr, "service_soak: the recording did not start: %s\n",
                         (recordStarted ? *recordStarted
                          : recordCued  ? *recordCued
                                        : nlohmann::json())
                             .dump()
                             .c_str());
        }

        long rssWarm = 0;                  // after the first play, with the player's buffers taken
        std::vector<double> latencies;     // until the first picture arrives decoded, ms
        std::vector<double> airFrames;     // until the board shows it, frames
        std::vector<double> outputDelays;  // from the board to the decoded picture, ms
        int64_t lastPlayStart = 0;
        int plays = 0;
        int unseen = 0;
        int repeated = 0;
        int missing = 0;
        int failures = 0;
        const auto end = Clock::now() + std::chrono::seconds(options.seconds);
        while (Clock::now() < end) {
            const auto cue = client.Request("cue" + std::to_string(plays), "Player_CueFile",
                                            {{"port_id", "Player1"},
                                             {"head_id", 1},
                                             {"media_id", "soak"},
                                             {"mark_in", 0},
                                             {"mark_out", -1},
                                             {"in_transition_type", "Cut"},
                                             {"in_transition_duration", 0},
                                             {"out_transition_type", "Cut"},
                                             {"out_transition_duration", 0}},
                                            60s);
            if (!cue || (*cue)["status"] != "Ok") {
                ++failures;
                std::fprintf(stderr, "service_soak: cue failed: %s\n",
                             cue ? cue->dump().c_str() : "no answer");
                std::this_thread::sleep_for(1s);
                continue;
            }
            const size_t before = watcher.Count();
            const auto sent = Clock::now();
            const auto sentWall = std::chrono::system_clock::now();
            const auto play = client.Request("play" + std::to_string(plays), "Player_Play",
                                             {{"port_id", "Player1"}, {"head_id", 1}, {"time", 0}});
            if (!play || (*play)["status"] != "Ok") {
                ++failures;
                std::fprintf(stderr, "service_soak: play failed: %s\n",
                             play ? play->dump().c_str() : "no answer");
                continue;
            }
            // The board time the play went on air at, in 100 ns units since 1970 like the wall clock;
            // until the player takes the new play, its status still shows the last one.
            int64_t playStart = 0;
            e2e::AwaitPlayer(client, [&playStart, lastPlayStart](const nlohmann::json& data) {
                playStart = data.value("play_start", int64_t{0});
                return (playStart != 0 && playStart != lastPlayStart) ||
                       data.value("status", std::string()) == "Stop";
            });
            if (playStart == lastPlayStart) {
                playStart = 0;
            }
            lastPlayStart = playStart != 0 ? playStart : lastPlayStart;
            const bool stopped = e2e::AwaitPlayer(client, [](const nlohmann::json& data) {
                                     return data.value("status", std::string()) == "Stop";
                                 }).has_value();
            // The last pictures still travel through the encoder and ffmpeg.
            std::this_thread::sleep_for(500ms);
            ++plays;
            if (!stopped) {
                ++failures;
            }
            const PlayResult result = Analyse(watcher.Since(before), sent, options.clipFrames);
            if (!result.seen) {
                ++unseen;
                continue;
            }
            if (latencies.empty()) {
                rssWarm = ResidentKiB(service.Pid());
            }
            latencies.push_back(result.latencyMs);
            if (playStart != 0) {
                const double startMs =
                    static_cast<double>(playStart) / 10'000.0 -
                    std::chrono::duration<double, std::milli>(sentWall.time_since_epoch()).count();
                airFrames.push_back(startMs / kFrameMs);
                outputDelays.push_back(result.latencyMs - startMs);
            }
            repeated += result.repeated;
            missing += result.missing;
        }
        const long rssEnd = ResidentKiB(service.Pid());
        constexpr int64_t kFrameHns = 400'000;
        int64_t recordedFrames = 0;
        int64_t droppedFrames = 0;
        if (recording) {
            if (const auto status = client.Request("rstatus", "Recorder_GetStatus", recorder)) {
                recordedFrames = (*status)["data"].value("actual_duration", int64_t{0}) / kFrameHns;
                droppedFrames = (*status)["data"].value("drop_duration", int64_t{0}) / kFrameHns;
            }
            nlohmann::json recordStop = recorder;
            recordStop["time"] = 0;
            const auto stopped = client.Request("rstop", "Recorder_Stop", recordStop, 60s);
            if (!stopped || (*stopped)["status"] != "Ok") {
                ++failures;
            }
        }
        const std::optional<int> exit = service.Stop();

        std::printf("plays:                 %d (%d not seen on the output, %d commands failed)\n", plays,
                    unseen, failures);
        std::printf(
            "command to air, frames: min %.1f  median %.1f  95%% %.1f  max %.1f (the board renders %d "
            "ahead)\n",
            Percentile(airFrames, 0), Percentile(airFrames, 0.5), Percentile(airFrames, 0.95),
            Percentile(airFrames, 1), service.board.value("renderLead", 2));
        std::printf("then output to decoded picture, ms: median %.0f  95%% %.0f\n",
                    Percentile(outputDelays, 0.5), Percentile(outputDelays, 0.95));
        std::printf("command to decoded picture, ms: min %.0f  median %.0f  95%% %.0f  max %.0f\n",
                    Percentile(latencies, 0), Percentile(latencies, 0.5), Percentile(latencies, 0.95),
                    Percentile(latencies, 1));
        std::printf("pictures repeated:     %d of %lld\n", repeated,
                    static_cast<long long>(latencies.size()) * options.clipFrames);
        std::printf("pictures left out:     %d\n", missing);
        std::printf("recording:             %s, %lld frames captured, %lld dropped\n",
                    recording ? "XDCAM HD 1080i25" : "did not start", static_cast<long long>(recordedFrames),
                    static_cast<long long>(droppedFrames));
        std::printf("service memory, MiB:   %.1f at the start, %.1f after the first play, %.1f at the end\n",
                    rssStart / 1024.0, rssWarm / 1024.0, rssEnd / 1024.0);
        std::printf("service exit code:     %s\n", exit ? std::to_string(*exit).c_str() : "did not end");
        exitCode = exit == 0 && failures == 0 && recording ? 0 : 1;
    }
    if (!options.keep) {
        std::filesystem::remove_all(root);
    }
    return exitCode;
}
