#pragma once
// The built service as an operator runs it: its own registry and folders, a board.json whose
// program output goes to a file, a channel on a free loopback port, and automation clients
// that talk to it over TCP the way a playout automation does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TestFolder.h"

namespace e2e {

using namespace std::chrono_literals;
using nlohmann::json;

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command and gives its standard output.
inline std::string Shell(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        return output;
    }
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        output.append(buffer, got);
    }
    return output;
}

// A loopback port nobody uses now, for TCP or (with SOCK_DGRAM) UDP.
inline uint16_t FreePort(int type = SOCK_STREAM) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// An automation client: sends one JSON object per command and collects the answers, which
// it cuts out of the byte stream by brace depth as the service's own reader does.
class Client {
public:
    explicit Client(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Client() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return m_fd >= 0; }

    void Send(const json& command) { SendText(command.dump()); }

    // Bytes as a client writes them, in one piece.
    void SendText(const std::string& text) { ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL); }

    // The answer with `id`, waiting at most `limit`; answers to other ids are kept.
    std::optional<json> Answer(const std::string& id, std::chrono::milliseconds limit = 20s) {
        return AnswerWith("_id", json(id), limit);
    }

    // The first answer whose member `key` is `value` (a subtitle controller's answers carry their
    // "Command", not an "_id"), waiting at most `limit`; the others are kept.
    std::optional<json> AnswerWith(const std::string& key, const json& value,
                                   std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = m_answers.begin(); it != m_answers.end(); ++it) {
                if (it->value(key, json()) == value) {
                    json found = std::move(*it);
                    m_answers.erase(it);
                    return found;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Receive(left)) {
                return std::nullopt;
            }
        }
    }

    // Sends a command with `id` and waits for its answer.
    std::optional<json> Request(const std::string& id, const std::string& type, json params = json::object(),
                                std::chrono::milliseconds limit = 20s) {
        Send({{"_id", id}, {"type", type}, {"params", std::move(params)}});
        return Answer(id, limit);
    }

private:
    bool Receive(std::chrono::milliseconds limit) {
        pollfd wanted{m_fd, POLLIN, 0};
        if (::poll(&wanted, 1, static_cast<int>(limit.count())) <= 0) {
            return false;
        }
        char buffer[65536];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        for (ssize_t i = 0; i < got; ++i) {
            Take(buffer[i]);
        }
        return true;
    }

    void Take(char c) {
        if (m_depth == 0 && c != '{') {
            return;
        }
        m_pending += c;
        if (m_inString) {
            if (m_escaped) {
                m_escaped = false;
            } else if (c == '\\') {
                m_escaped = true;
            } else if (c == '"') {
                m_inString = false;
            }
            return;
        }
        if (c == '"') {
            m_inString = true;
        } else if (c == '{') {
            ++m_depth;
        } else if (c == '}' && --m_depth == 0) {
            m_answers.push_back(json::parse(m_pending, nullptr, false));
            m_pending.clear();
        }
    }

    int m_fd = -1;
    std::string m_pending;
    int m_depth = 0;
    bool m_inString = false;
    bool m_escaped = false;
    std::vector<json> m_answers;
};

// Collects the datagrams sent to a loopback UDP port of its own, as a viewer of a network
// output (ffplay udp://...) receives them.
class UdpReceiver {
public:
    UdpReceiver() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int buffer = 8 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~UdpReceiver() {
        Stop();
        ::close(m_fd);
    }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    uint16_t Port() const { return m_port; }

    // Takes what is still queued on the socket, stops, and gives everything received.
    std::string Stop() {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
        }
        return m_received;
    }

private:
    void Run() {
        char datagram[65536];
        for (;;) {
            pollfd wanted{m_fd, POLLIN, 0};
            if (::poll(&wanted, 1, 50) <= 0) {
                if (m_stop) {
                    return;
                }
                continue;
            }
            const ssize_t got = ::recv(m_fd, datagram, sizeof datagram, 0);
            if (got > 0) {
                m_received.append(datagram, static_cast<size_t>(got));
            }
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::string m_received;
    std::thread m_thread;
};

// The status data of `port` (`command` asks for it) once `done` says so, asking every 100 ms for
// at most two minutes; nullopt when the service does not answer or `done` never holds.
inline std::optional<json> AwaitStatus(Client& client, const std::string& command, const std::string& port,
                                       const std::function<bool(const json& data)>& done) {
    static int asked = 0;
    for (int poll = 0; poll < 1200; ++poll) {
        const auto status =
            client.Request("status" + std::to_string(++asked), command, {{"port_id", port}, {"head_id", 1}});
        if (!status) {
            return std::nullopt;
        }
        if (done((*status)["data"])) {
            return (*status)["data"];
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

inline std::optional<json> AwaitPlayer(Client& client, const std::function<bool(const json& data)>& done) {
    return AwaitStatus(client, "Player_GetStatus", "Player1", done);
}
inline std::optional<json> AwaitRecorder(Client& client, const std::function<bool(const json& data)>& done) {
    return AwaitStatus(client, "Recorder_GetStatus", "Rec1", done);
}

// The picture of a board port, and of the clips made for it.
struct PictureFormat {
    int width = 0;
    int height = 0;
    bool interlaced = false;
};

// What the tests' boards run at: small pictures, so that the real-time board of an instrumented
// build on a busy machine keeps up with its clock.
inline constexpr PictureFormat kSmallPicture{320, 180, false};
// The smallest picture a recording profile takes (XDCAM_HD_422_1280).
inline constexpr PictureFormat kRecordablePicture{1280, 720, false};
inline constexpr PictureFormat kHdPicture{1920, 1080, true};

// The service with one channel "E2E" on a free port, its folders in a test folder, its board's
// ports at kSmallPicture.
class Service {
public:
    // In a test folder of the running test.
    Service() : m_testFolder(std::make_unique<TestFolder>()), m_root(m_testFolder->Path()) { Prepare(); }
    // In `root`, which the caller owns (a benchmark's folder).
    explicit Service(std::filesystem::path root) : m_root(std::move(root)) { Prepare(); }

    ~Service() { Stop(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

private:
    void Prepare() {
        std::filesystem::create_directories(Settings());
        std::filesystem::create_directories(Media());
        std::filesystem::create_directories(Recordings());
        std::filesystem::create_directories(m_root / "lock");
        std::filesystem::create_directories(m_root / "data");
        json registry;
        registry["HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwell-VRD\\KRCommon"] = {
            {"DefaultDir", (m_root / "data").string()}, {"SettingsDir", (m_root / "settings").string()}};
        registry["HKEY_CLASSES_ROOT\\AppID\\{375e207b-1095-45e4-9937-f05dbb19101c}_CorvaneW"] =
            json::object();
        WriteFile(m_root / "registry.json", registry.dump(2));

        channel = {{"name", "E2E"},
                   {"interface", "127.0.0.1"},
                   {"port", m_port},
                   // The last part of the folder lends every movie its extension.
                   {"media", (Media() / "*.mxf").string()},
                   {"Main", "Main"},
                   {"PST", "Preview"},
                   {"PGM", "Main"},
                   {"delay4play_in_sec", 1},
                   {"delay4rec_in_sec", 1},
                   {"rec_folder", Recordings().string() + "/"},
                   {"rec_profile_name", "XDCAM_HD_422_1920"},
                   {"teletext_folder", (m_root / "teletext").string() + "/"},
                   {"subtitle_folder", (m_root / "subtitles").string() + "/"}};
        const json live = json::array({{{"name", "Input1"}, {"input", "Input1"}, {"layer", 101}},
                                       {{"name", "Input2"}, {"input", "Input2"}, {"layer", 102}}});
        board = {
            {"titleTargets",
             json::array({{{"name", "Main"},
                           {"location", {0, 0}},
                           {"liveRegions", live},
                           {"connector",
                            {{"url", ProgramFile().string()},
                             {"format", "mpegts"},
                             {"width", 320},
                             {"height", 180}}}},
                          {{"name", "Preview"}, {"location", {0, 1}}, {"liveRegions", live}}})},
            // The recorders capture the input at the program output's place, Input1.
            {"videoSources",
             json::array({{{"name", "Input1"}, {"location", {0, 0}}},
                          {{"name", "Input2"}, {"location", {1, 1}}},
                          {{"name", "Main Loopback"}, {"location", {2, 0}}, {"loopback", "Main"}},
                          {{"name", "Preview Loopback"}, {"location", {0, 1}}, {"loopback", "Preview"}}})}};
        SetPictures(kSmallPicture);
    }

public:
    // Every port of the board at `format`.
    void SetPictures(const PictureFormat& format) {
        for (const char* ports : {"titleTargets", "videoSources"}) {
            for (json& port : board[ports]) {
                SetPortPicture(port, format);
            }
        }
    }
    // The port named `name` at `format`, and the loopback of an output with it.
    void SetPicture(const std::string& name, const PictureFormat& format) {
        for (const char* ports : {"titleTargets", "videoSources"}) {
            for (json& port : board[ports]) {
                if (port["name"] == name || port.value("loopback", std::string()) == name) {
                    SetPortPicture(port, format);
                }
            }
        }
    }
    // The recorder's input at the smallest picture a recording profile takes, and the channel
    // recording with that profile.
    void RecordSmallest() {
        SetPicture("Input1", kRecordablePicture);
        channel["rec_profile_name"] = "XDCAM_HD_422_1280";
    }

private:
    static void SetPortPicture(json& port, const PictureFormat& format) {
        port["width"] = format.width;
        port["height"] = format.height;
        port["fieldOrder"] = format.interlaced ? "tff" : "progressive";
    }

public:
    // Writes the configuration and starts the program; true once the channel's port answers.
    bool Start() {
        WriteFile(Settings() / "config.json", json{{"ChannelBox", json::array({channel})}}.dump(2));
        WriteFile(Settings() / "board.json", board.dump(2));
        m_process = std::make_unique<ChildProcess>(
            std::vector<std::string>{},
            std::map<std::string, std::string>{{"CORVANEW_REGISTRY", (m_root / "registry.json").string()},
                                               {"CORVANEW_LOCK_DIR", (m_root / "lock").string()},
                                               // The tests read the board's and players' debugger lines.
                                               {"CORVANEW_DEBUG_OUTPUT", "1"},
                                               {"CORVANEW_ENGINE_PORT_BASE", std::to_string(m_enginePort)}},
            m_root / "stderr.txt");
        // Generous: an instrumented build on a loaded machine starts its channel slowly.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            Client probe(m_port);
            if (probe.Connected()) {
                return true;
            }
            if (m_process->WaitExit(0ms)) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // SIGTERM, then the exit code (nothing when the program did not end in time).
    std::optional<int> Stop() {
        if (!m_process) {
            return std::nullopt;
        }
        m_process->Signal(SIGTERM);
        auto code = m_process->WaitExit(60s);
        m_process.reset();
        return code;
    }

    uint16_t Port() const { return m_port; }
    // Where the graphics engine of the channel connects: a free port of this run, not the
    // service's default 5565, which a service running on the machine may hold.
    uint16_t EnginePort() const { return m_enginePort; }
    // The running program's process id (0 when it does not run).
    pid_t Pid() const { return m_process ? m_process->Pid() : 0; }
    std::filesystem::path Settings() const { return m_root / "settings" / "CorvaneW"; }
    std::filesystem::path Media() const { return m_root / "media"; }
    std::filesystem::path Recordings() const { return m_root / "recordings"; }
    std::filesystem::path ProgramFile() const { return m_root / "program.ts"; }
    std::filesystem::path LogFile() const { return m_root / "data" / "CorvaneW" / "Logs" / "CorvaneW.log"; }
    std::string Errors() const { return ReadFile(m_root / "stderr.txt"); }
    // What the service said, for a failed expectation.
    std::string Diagnostics() const {
        return "--- stderr\n" + Errors() + "\n--- log\n" + ReadFile(LogFile());
    }

    json channel;
    json board;

private:
    std::unique_ptr<TestFolder> m_testFolder;
    std::filesystem::path m_root;
    uint16_t m_port = FreePort();
    uint16_t m_enginePort = FreePort();
    std::unique_ptr<ChildProcess> m_process;
};

// A clip whose pictures tell their number by their luma (40, 40 + step, ...), at the board's
// `format`: MPEG-2 4:2:2 long GOP 25 fps with two sound channels in MXF, as ffmpeg writes it.
inline void MakeRampClip(const std::filesystem::path& path, int frames, int step = 3,
                         const PictureFormat& format = kSmallPicture) {
    const std::string size = std::to_string(format.width) + "x" + std::to_string(format.height);
    const std::string fields = format.interlaced ? ",setfield=tff" : "";
    const std::string coding = format.interlaced ? "-b:v 30M -flags +ildct+ilme -top 1" : "-b:v 4M";
    Shell("ffmpeg -v error -y -f lavfi -i \"color=c=black:s=" + size +
          ":r=25:d=" + std::to_string(frames / 25.0) + ",format=yuv422p,geq=lum='40+N*" +
          std::to_string(step) + "':cb=128:cr=128" + fields +
          "\" -f lavfi -i \"sine=frequency=1000:sample_rate=48000\" -shortest -c:v mpeg2video -g 12 -bf 2 " +
          coding + " -c:a pcm_s16le -ac 2 '" + path.string() + "' 2>&1");
}

// The centre luma of every picture of a video file, in order, on the video scale (16 black).
inline std::vector<int> CentreLumas(const std::filesystem::path& file) {
    constexpr size_t kFrameBytes = 16 * 8 * 3 / 2;  // 16x8 4:2:0
    const std::string bytes = Shell("ffmpeg -v error -i '" + file.string() +
                                    "' -vf scale=16:8 -pix_fmt yuv420p -f rawvideo - 2>/dev/null");
    std::vector<int> lumas;
    for (size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) {
        lumas.push_back(static_cast<unsigned char>(bytes[at + 4 * 16 + 8]));
    }
    return lumas;
}

}  // namespace e2e
