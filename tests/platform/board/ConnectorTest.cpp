// The board's connectors against real files: what an output renders is encoded to a file that
// ffmpeg reads back frame by frame, and an input shows a clip decoded from a file.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoardFixture.h"
#include "StalledTcpReceiver.h"
#include "TestBoardOptions.h"
#include "TestFolder.h"
#include "hbsdk/VirtualBoard.h"
#include "os/DebugOutput.h"

namespace hbsdk {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 36;
constexpr size_t kPictureBytes = kWidth * kHeight * 2;

std::string RunCommand(const std::string& command) {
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

// Every picture of a video file as UYVY at the test size.
std::vector<std::string> DecodePictures(const std::string& path) {
    const std::string bytes =
        RunCommand("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt uyvy422 -s " +
                   std::to_string(kWidth) + "x" + std::to_string(kHeight) + " - 2>/dev/null");
    std::vector<std::string> pictures;
    for (size_t at = 0; at + kPictureBytes <= bytes.size(); at += kPictureBytes) {
        pictures.push_back(bytes.substr(at, kPictureBytes));
    }
    return pictures;
}

std::string BoardJson(const std::string& output, const std::string& input,
                      const std::string& format = "nut") {
    std::string json = R"({"titleTargets": [{"name": "Main", "width": 64, "height": 36,
        "fieldOrder": "progressive", "liveRegions": [{"name": "Input1", "input": "Input1", "layer": 101}])";
    if (!output.empty()) {
        json += R"(, "connector": {"url": ")" + output + R"(", "format": ")" + format +
                R"(", "videoCodec": "rawvideo", "audioCodec": "pcm_f32le"})";
    }
    json +=
        R"(}], "videoSources": [{"name": "Input1", "width": 64, "height": 36, "fieldOrder": "progressive")";
    if (!input.empty()) {
        json += R"(, "connector": ")" + input + R"(")";
    }
    return json + "}]}";
}

// Into a container that is written straight through (NUT) and one that goes back to finish its
// header (Matroska).
TEST(BoardConnector, AnOutputsRenderedFramesReachItsFileInOrder) {
    for (const std::string format : {"nut", "matroska"}) {
        SCOPED_TRACE(format);
        TestFolder folder;
        const std::string out = folder / ("main." + format);
        int64_t firstFrame = 0;
        {
            VirtualBoard board(BoardConfig::Parse(BoardJson(out, "", format)),
                               std::make_shared<SteppedClock>());
            firstFrame = board.RenderFrame("Main");
            board.StepFrames(12);
            const auto counts = board.DrainConnector("Main");
            EXPECT_EQ(counts.written, board.RenderFrame("Main") - firstFrame);
            EXPECT_EQ(counts.dropped, 0);
        }
        const auto pictures = DecodePictures(out);
        ASSERT_GE(pictures.size(), 12u);
        // The output shows its live input, whose pictures carry their frame numbers.
        int64_t previous = -1;
        for (const std::string& picture : pictures) {
            VideoStamp stamp{};
            std::memcpy(&stamp, picture.data(), sizeof stamp);
            ASSERT_EQ(stamp.magic, VideoStamp::kMagic);
            EXPECT_EQ(stamp.source, 1);
            if (previous >= 0) {
                EXPECT_EQ(stamp.frame, previous + 1);
            }
            previous = stamp.frame;
        }
        if (format == "matroska") {
            const std::string duration =
                RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + out + "'");
            EXPECT_NEAR(std::atof(duration.c_str()), 0.48, 0.05) << duration;
        }
    }
}

TEST(BoardConnector, AnInputShowsItsClipFrameByFrameAndLoops) {
    TestFolder folder;
    const std::string clip = folder / "clip.mkv";
    const std::string out = folder / "main.nut";
    // Ten pictures whose luma tells their number: 40, 48, ..., 112.
    RunCommand(
        "ffmpeg -v error -f lavfi -i "
        "\"color=c=black:s=64x36:r=25:d=0.4,format=yuv422p,geq=lum='40+N*8':cb=128:"
        "cr=128\" -c:v ffv1 -y '" +
        clip + "' 2>&1");
    {
        VirtualBoard board(BoardConfig::Parse(BoardJson(out, clip)), std::make_shared<SteppedClock>());
        // With a full queue of decoded frames, every rendered frame takes the next one.
        ASSERT_EQ(board.WaitForInputMedia("Input1", 25), 25u);
        for (int i = 0; i < 15; ++i) {
            board.StepFrames(1);
        }
        board.DrainConnector("Main");
    }
    const auto pictures = DecodePictures(out);
    ASSERT_GE(pictures.size(), 15u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const int level = static_cast<unsigned char>(pictures[i][(kHeight / 2) * kWidth * 2 + kWidth + 1]);
        EXPECT_NEAR(level, 40 + static_cast<int>(i % 10) * 8, 1) << "picture " << i;
    }
}

TEST(BoardConnector, ByDefaultAnOutputIsMpeg2WithMp2SoundThatFfprobeReadsAtTheSizeAsked) {
    TestFolder folder;
    const std::string out = folder / "main.ts";
    std::string json = BoardJson("", "");
    json.replace(json.find(R"("fieldOrder": "progressive", "liveRegions")"), 0,
                 R"("connector": {"url": ")" + out + R"(", "width": 32, "height": 18}, )");
    {
        VirtualBoard board(BoardConfig::Parse(json), std::make_shared<SteppedClock>());
        board.StepFrames(25);
        EXPECT_EQ(board.DrainConnector("Main").dropped, 0);
    }
    const std::string streams = RunCommand(
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_name,width,nb_read_frames -of csv=p=0 '" +
        out + "'");
    EXPECT_NE(streams.find("mpeg2video,32,"), std::string::npos) << streams;
    EXPECT_NE(streams.find("mp2"), std::string::npos) << streams;
}

TEST(BoardConnector, ADestinationThatFailsDropsFramesWithoutHoldingTheBoard) {
    TestFolder folder;
    VirtualBoard board(BoardConfig::Parse(BoardJson(folder / "no/such/folder/main.nut", "")),
                       std::make_shared<SteppedClock>());
    const int64_t first = board.RenderFrame("Main");
    board.StepFrames(30);
    const auto counts = board.DrainConnector("Main");
    EXPECT_EQ(counts.written, 0);
    EXPECT_EQ(counts.dropped, board.RenderFrame("Main") - first);
    // The board goes on rendering: the monitor holds the frames.
    EXPECT_TRUE(board.MonitorFrame("Main", board.RenderFrame("Main") - 1).has_value());
}

TEST(BoardConnector, AnInputWhoseMediaCannotBeOpenedShowsBlack) {
    TestFolder folder;
    const std::string out = folder / "main.nut";
    {
        VirtualBoard board(BoardConfig::Parse(BoardJson(out, folder / "missing.mkv")),
                           std::make_shared<SteppedClock>());
        EXPECT_EQ(board.WaitForInputMedia("Input1", 5), 0u);
        board.StepFrames(3);
        board.DrainConnector("Main");
    }
    const auto pictures = DecodePictures(out);
    ASSERT_GE(pictures.size(), 3u);
    for (const std::string& picture : pictures) {
        EXPECT_EQ(static_cast<unsigned char>(picture[1]), 16);
        EXPECT_EQ(static_cast<unsigned char>(picture[kPictureBytes / 2 + 1]), 16);
    }
}

// A board whose "Main" sends its frames to `url`, stepped a frame at a time with the encoder
// drained after each, so what the connector counts depends on the destination alone.
struct SendingBoard {
    explicit SendingBoard(const std::string& url) {
        std::string json = BoardJson("", "");
        json.replace(json.find(R"("fieldOrder": "progressive", "liveRegions")"), 0,
                     R"("connector": {"url": ")" + url + R"(", "format": "mpegts"}, )");
        board = std::make_unique<VirtualBoard>(BoardConfig::Parse(json), std::make_shared<SteppedClock>(),
                                               testboard::OptionsFromEnvironment());
        first = board->RenderFrame("Main");
    }
    VirtualBoard::ConnectorCounts Step(int frames) {
        for (int i = 0; i < frames; ++i) {
            board->StepFrames(1);
            board->DrainConnector("Main");
        }
        return board->DrainConnector("Main");
    }
    int64_t Rendered() { return board->RenderFrame("Main") - first; }

    std::unique_ptr<VirtualBoard> board;
    int64_t first = 0;
};

// A UDP socket bound to a port of the loopback; with `port` 0 the system picks one.
struct UdpListener {
    explicit UdpListener(uint16_t wanted) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wanted);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        int buffer = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    ~UdpListener() { ::close(fd); }
    // Every datagram waiting, joined.
    std::string Received() const {
        std::string bytes;
        char datagram[65536];
        ssize_t got = 0;
        while ((got = ::recv(fd, datagram, sizeof datagram, MSG_DONTWAIT)) > 0) {
            bytes.append(datagram, static_cast<size_t>(got));
        }
        return bytes;
    }

    int fd;
    bool bound = false;
    uint16_t port = 0;
};

TEST(BoardConnector, AUdpDestinationThatRefusesAndComesBackReceivesAgainWhileTheBoardRunsOn) {
    TestFolder folder;
    os::DebugOutputCapture said;
    uint16_t port = 0;
    {
        const UdpListener probe(0);
        port = probe.port;
    }
    // A connected UDP socket hears the refusals of a port nobody listens on.
    SendingBoard sending("udp://127.0.0.1:" + std::to_string(port) + "?connect=1&pkt_size=1316");
    const auto refused = sending.Step(25);
    EXPECT_EQ(sending.Rendered(), 25);
    EXPECT_GT(refused.dropped, 0);
    EXPECT_EQ(refused.written + refused.dropped, 25);
    const UdpListener listener(port);
    ASSERT_TRUE(listener.bound);
    const auto resumed = sending.Step(100);
    EXPECT_EQ(sending.Rendered(), 125);
    EXPECT_EQ(resumed.written + resumed.dropped, 125);
    // Tried again within its back-off, it takes every frame once it is back.
    EXPECT_GE(resumed.written - refused.written, 60);
    EXPECT_EQ(resumed.dropped - refused.dropped, 100 - (resumed.written - refused.written));
    const std::string bytes = listener.Received();
    ASSERT_GT(bytes.size(), 188u * 100);
    const std::string path = folder / "received.ts";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string frames = RunCommand(
        "ffprobe -v error -select_streams v -count_frames -show_entries "
        "stream=nb_read_frames -of csv=p=0 '" +
        path + "'");
    EXPECT_GE(std::atoi(frames.c_str()), 50) << frames;
    // One line when the refusals start and one when they end, however many writes failed.
    const std::string text = said.Text();
    size_t starts = 0;
    for (size_t at = text.find("encoding goes on"); at != std::string::npos;
         at = text.find("encoding goes on", at + 1)) {
        ++starts;
    }
    EXPECT_EQ(starts, 1u) << text;
    EXPECT_NE(text.find("takes the output again after"), std::string::npos) << text;
}

TEST(BoardConnector, AFileOnAFullDiskStopsCleanlyKeepingWhatItWrote) {
    TestFolder folder;
    os::DebugOutputCapture said;
    const std::string path = folder / "main.ts";
    constexpr rlim_t kRoom = 24 * 1024;
    // The size limit stands in for a full disk: writes past it fail with EFBIG, not a signal.
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limited = previous;
    limited.rlim_cur = kRoom;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    VirtualBoard::ConnectorCounts counts;
    int64_t rendered = 0;
    {
        SendingBoard sending(path);
        counts = sending.Step(150);
        rendered = sending.Rendered();
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousSignal);

    EXPECT_EQ(rendered, 150);
    EXPECT_GT(counts.written, 0);
    EXPECT_GT(counts.dropped, 0);
    EXPECT_EQ(counts.written + counts.dropped, 150);
    EXPECT_EQ(std::filesystem::file_size(path), kRoom);
    const std::string text = said.Text();
    EXPECT_NE(text.find("is full (File too large); the output stops"), std::string::npos) << text;
    // What the file holds still plays.
    const std::string frames = RunCommand(
        "ffprobe -v error -select_streams v -count_frames -show_entries "
        "stream=nb_read_frames -of csv=p=0 '" +
        path + "'");
    EXPECT_GE(std::atoi(frames.c_str()), counts.written / 2) << frames;
}

// Stopping never waits on a receiver: the output's waits on the network end with the stop.
TEST(BoardConnector, AnOutputStopsAtOnceWhileItsTcpReceiverReadsNothing) {
    os::DebugOutputCapture said;
    StalledTcpReceiver receiver;
    // Raw pictures of 810 KB, with a small send buffer: more than both ends hold, so the encoder
    // waits in its first write for as long as the receiver reads nothing.
    const std::string url = "tcp://127.0.0.1:" + std::to_string(receiver.Port()) + "?send_buffer_size=8192";
    std::string json = BoardJson("", "");
    json.replace(json.find(R"("fieldOrder": "progressive", "liveRegions")"), 0,
                 R"("connector": {"url": ")" + url +
                     R"(", "format": "nut", "videoCodec": "rawvideo", "audioCodec": "pcm_f32le",
                       "width": 720, "height": 576, "queueFrames": 2}, )");
    auto board = std::make_unique<VirtualBoard>(BoardConfig::Parse(json), std::make_shared<SteppedClock>(),
                                                testboard::OptionsFromEnvironment());
    board->StepFrames(1);
    ASSERT_TRUE(receiver.Accept());
    board->StepFrames(10);
    EXPECT_NE(said.Text().find("does not keep up"), std::string::npos) << said.Text();

    const auto start = std::chrono::steady_clock::now();
    std::promise<void> stopped;
    std::thread stopping([&board, &stopped] {
        board.reset();
        stopped.set_value();
    });
    // A watchdog, not a timing: a stop that waits on the receiver waits for ever.
    const bool stoppedInTime =
        stopped.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (!stoppedInTime) {
        receiver.Close();  // lets the waiting write fail, so that the test can end
    }
    stopping.join();
    EXPECT_TRUE(stoppedInTime) << "the stop still waited on the receiver after 10 s";
    RecordProperty("stop_ms", std::to_string(took));
    std::printf("stopping took %lld ms\n", static_cast<long long>(took));
    EXPECT_NE(said.Text().find("the output stops; " + url + " took nothing more"), std::string::npos)
        << said.Text();
}

// The interleaved float stereo sound of a media file at 48 kHz.
std::vector<float> DecodeSound(const std::string& path) {
    const std::string bytes =
        RunCommand("ffmpeg -v error -i '" + path + "' -f f32le -ac 2 -ar 48000 - 2>/dev/null");
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Clips at 50 and 29.97 fps into a 25 fps input: each frame shows the picture due at its time
// (every other one at 50 fps, five of six at 29.97), and the sound goes on sample for sample in
// step with the pictures. A mono clip is heard on both sides of the first pair, a stereo one on
// its own sides.
TEST(BoardConnector, AnInputShowsASourceOfAnotherRateAtItsOwnSpeedWithItsSoundUnbroken) {
    struct Case {
        const char* rate;
        int64_t rateNum;
        int64_t rateDen;
        int pictures;
        bool stereo;
    };
    const std::vector<Case> cases = {{"50", 50, 1, 100, false}, {"30000/1001", 30000, 1001, 60, true}};
    constexpr int kFrames = 40;
    constexpr double kAmplitude = 0.125;  // lavfi's sine
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        TestFolder folder;
        const std::string clip = folder / "clip.nut";
        const std::string out = folder / "main.nut";
        // Pictures whose luma tells their number (16, 18, 20, ...); 1 kHz on the left (or only)
        // channel, 2 kHz on the right.
        const std::string sound =
            c.stereo ? "-f lavfi -i sine=f=1000:r=48000:d=2.5 -f lavfi -i sine=f=2000:r=48000:d=2.5 "
                       "-filter_complex '[1:a][2:a]amerge=inputs=2[a]' -map 0:v -map '[a]' "
                     : "-f lavfi -i sine=f=1000:r=48000:d=2.5 ";
        RunCommand("ffmpeg -v error -f lavfi -i \"color=c=black:s=64x36:r=" + std::string(c.rate) +
                   ",trim=end_frame=" + std::to_string(c.pictures) +
                   ",format=yuv422p,geq=lum='16+N*2':cb=128:cr=128\" " + sound +
                   "-c:v ffv1 -c:a pcm_s16le -shortest -y '" + clip + "' 2>&1");
        {
            VirtualBoard board(BoardConfig::Parse(BoardJson(out, clip)), std::make_shared<SteppedClock>());
            ASSERT_EQ(board.WaitForInputMedia("Input1", 25), 25u);
            for (int i = 0; i < kFrames; ++i) {
                board.StepFrames(1);
                board.WaitForInputMedia("Input1", 25);
                board.DrainConnector("Main");
            }
        }
        const auto pictures = DecodePictures(out);
        ASSERT_GE(pictures.size(), static_cast<size_t>(kFrames));
        for (int64_t k = 0; k < kFrames; ++k) {
            const int level =
                static_cast<unsigned char>(pictures[k][(kHeight / 2) * kWidth * 2 + kWidth + 1]);
            // The picture shown at k / 25 s is the last one of the source's due by then.
            const int64_t due = k * c.rateNum / (25 * c.rateDen);
            EXPECT_NEAR(level, 16 + 2 * static_cast<int>(due), 1) << "frame " << k;
        }
        const std::vector<float> samples = DecodeSound(out);
        ASSERT_GE(samples.size(), static_cast<size_t>(kFrames) * 1920 * 2);
        int wrong = 0;
        for (size_t n = 0; n < static_cast<size_t>(kFrames) * 1920; ++n) {
            const double left = kAmplitude * std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / 48000.0);
            const double right =
                c.stereo ? kAmplitude * std::sin(2 * M_PI * 2000.0 * static_cast<double>(n) / 48000.0) : left;
            if (std::abs(samples[2 * n] - left) > 1e-3 || std::abs(samples[2 * n + 1] - right) > 1e-3) {
                if (wrong++ < 5) {
                    ADD_FAILURE() << "sample " << n << ": " << samples[2 * n] << ", " << samples[2 * n + 1]
                                  << " instead of " << left << ", " << right;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// A stream whose clock jumps (two recordings joined, a wrap) goes on picture after picture.
TEST(BoardConnector, AnInputWhoseSourceClockJumpsGoesOnPictureByPicture) {
    TestFolder folder;
    const std::string first = folder / "first.ts";
    const std::string second = folder / "second.ts";
    const std::string joined = folder / "joined.ts";
    const std::string out = folder / "main.nut";
    const std::string pictures =
        "-f lavfi -i \"color=c=black:s=64x36:r=25,trim=end_frame=20,format=yuv422p,geq=lum='";
    RunCommand("ffmpeg -v error " + pictures + "16+N*2':cb=128:cr=128\" -c:v mpeg2video -q:v 2 -y '" + first +
               "' 2>&1");
    RunCommand("ffmpeg -v error " + pictures +
               "56+N*2':cb=128:cr=128\" -c:v mpeg2video -q:v 2 -output_ts_offset 1000 -y '" + second +
               "' 2>&1");
    RunCommand("cat '" + first + "' '" + second + "' > '" + joined + "'");
    {
        VirtualBoard board(BoardConfig::Parse(BoardJson(out, joined)), std::make_shared<SteppedClock>());
        ASSERT_EQ(board.WaitForInputMedia("Input1", 25), 25u);
        for (int i = 0; i < 36; ++i) {
            board.StepFrames(1);
            board.WaitForInputMedia("Input1", 25);
            board.DrainConnector("Main");
        }
    }
    const auto shown = DecodePictures(out);
    ASSERT_GE(shown.size(), 36u);
    for (size_t k = 0; k < 36; ++k) {
        const int level = static_cast<unsigned char>(shown[k][(kHeight / 2) * kWidth * 2 + kWidth + 1]);
        EXPECT_NEAR(level, 16 + 2 * static_cast<int>(k), 2) << "frame " << k;
    }
}

// A stepped board whose six-channel input shows a clip, read back through the input's capture
// interface as the recorder reads it.
class InputChannels : public testing::BoardTest {
protected:
    void SetUp() override {}

    void Show(const std::string& clip) {
        const std::string json = R"({"titleTargets": [{"name": "PGM", "width": 64, "height": 36}],
            "videoSources": [{"name": "Input1", "width": 64, "height": 36, "channels": 6,
                              "connector": ")" +
                                 clip + R"("}]})";
        m_clock = std::make_shared<SteppedClock>();
        m_board = std::make_unique<VirtualBoard>(BoardConfig::Parse(json), m_clock,
                                                 testboard::OptionsFromEnvironment());
        m_registrations = m_board->Register();
        ASSERT_GT(m_board->WaitForInputMedia("Input1", 5), 0u);
        m_board->StepFrames(3);
    }

    // The six channels of the input's frame 2, as the first sample of each.
    std::vector<float> Channels() {
        std::vector<float> samples(1920 * 6);
        int64_t frame = 2;
        uint32_t bytes = 0;
        EXPECT_EQ(Capture("Input1")->HBReadSoundData(
                      samples.data(), static_cast<uint32_t>(samples.size() * 4), &frame, &bytes, 2, 0b111111),
                  com::S_OK);
        return {samples.begin() + 6 * 960, samples.begin() + 6 * 961};
    }
};

// Mono on both sides of the first pair, stereo on channels 1 and 2, more channels in order, as
// far as the input has channels.
TEST_F(InputChannels, ASourcesChannelsLandOnTheInputsAsAnEngineerExpects) {
    struct Case {
        const char* levels;
        std::vector<float> heard;
    };
    const std::vector<Case> cases = {
        {"0.25", {0.25f, 0.25f, 0, 0, 0, 0}},
        {"0.1|0.2", {0.1f, 0.2f, 0, 0, 0, 0}},
        {"0.1|0.2|0.3|0.4", {0.1f, 0.2f, 0.3f, 0.4f, 0, 0}},
        {"0.1|0.2|0.3|0.4|0.5|0.6|0.7|0.8", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        TestFolder folder;
        const std::string clip = folder / "clip.nut";
        RunCommand("ffmpeg -v error -f lavfi -i color=c=black:s=64x36:r=25:d=1 -f lavfi -i 'aevalsrc=" +
                   std::string(c.levels) + ":s=48000:d=1' -c:v ffv1 -c:a pcm_f32le -y '" + clip + "' 2>&1");
        Show(clip);
        const std::vector<float> heard = Channels();
        ASSERT_EQ(heard.size(), c.heard.size());
        for (size_t channel = 0; channel < heard.size(); ++channel) {
            EXPECT_NEAR(heard[channel], c.heard[channel], 1e-6) << "channel " << channel + 1;
        }
        m_registrations.clear();
        m_board.reset();
    }
}

}  // namespace
}  // namespace hbsdk
