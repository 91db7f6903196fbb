// Recordings through the channel's commands into real files, read back through our own movie
// reader: the output's pictures carry their number as a row of black and white blocks, which
// survives the profile's coding, and its loopback input is recorded. Every captured frame is in
// the file once and in order, a split goes on in the next file with the very next frame, and
// ffprobe finds the profile that was asked for.

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>

#include "RecorderBench.h"
#include "SoundMeter.h"
#include "WaitUntil.h"
#include "board/MovieLibrary.h"
#include "com/Bstr.h"
#include "reelkit/Error.h"

namespace recorder_test {
namespace {

constexpr int32_t kWidth = 1280;
constexpr int32_t kHeight = 720;
constexpr int32_t kStampBits = 12;
constexpr int32_t kStampBlock = 32;
constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;

// "MAIN" at 720p25, recorded from its loopback input (four sound channels), the only input of its
// place on the board.
hbsdk::BoardConfig LoopedBoard() {
    hbsdk::BoardConfig config = RecordingBoard(1000, 4);
    hbsdk::TitleTargetConfig& main = config.titleTargets[0];
    main.width = kWidth;
    main.height = kHeight;
    main.fieldOrder = hbsdk::FieldOrder::Progressive;
    hbsdk::VideoSourceConfig loop = config.videoSources[1];
    loop.name = "MAIN Loopback";
    loop.loopbackOf = "MAIN";
    loop.width = kWidth;
    loop.height = kHeight;
    loop.fieldOrder = hbsdk::FieldOrder::Progressive;
    config.videoSources = {config.videoSources[0], loop};
    return config;
}

// The number a UYVY picture's block row stands for; -1 when a block is neither black nor white.
int ReadStamp(const uint8_t* picture, int32_t stride) {
    int value = 0;
    for (int32_t bit = 0; bit < kStampBits; ++bit) {
        const int32_t x = bit * kStampBlock + kStampBlock / 2;
        const uint8_t luma = picture[static_cast<size_t>(kStampBlock / 2) * stride + x * 2 + 1];
        if (luma > 96 && luma < 160) {
            return -1;
        }
        value |= (luma >= 160 ? 1 : 0) << bit;
    }
    return value;
}

// A region on top of the output showing picture n of a run on its region frame n.
class StampedOutput {
public:
    using SoundHook = bool (*)(hbsdk::IKRTitleRegionEx2* region, int32_t pictures);
    StampedOutput(const std::string& target, int32_t pictures, SoundHook addSound = nullptr) {
        com::ComPtr<hbsdk::IHBExtMgr> manager;
        com::CoCreateInstance(hbsdk::CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL, hbsdk::IHBExtMgr::iid,
                              manager.ReleaseAndGetVoidAddress());
        int32_t counter = 0;
        hbsdk::HBObjectDesc desc{};
        com::ComPtr<com::IUnknown> object;
        while (manager && manager->NextObject(hbsdk::HBObjType_TitleTarget, &counter, &desc) == com::S_OK) {
            com::Bstr name;
            manager->GetObjectFullName(hbsdk::HBObjType_TitleTarget, counter, name.ReleaseAndGetAddressOf());
            if (name.View() == std::u16string(target.begin(), target.end())) {
                manager->get_HBObjectByIndex(counter - 1, hbsdk::HBObjType_TitleTarget,
                                             object.ReleaseAndGetAddressOf());
                break;
            }
        }
        auto factory = object ? object.As<hbsdk::IKRTitleRegionFactory>() : nullptr;
        com::ComPtr<com::IUnknown> made;
        const int64_t picture = static_cast<int64_t>(kWidth) * kHeight * 4;
        if (!factory ||
            com::Failed(factory->CreateTitleRegion(picture * pictures, made.ReleaseAndGetAddressOf()))) {
            return;
        }
        m_region = made.As<hbsdk::IKRTitleRegionEx2>();
        hbsdk::KRTitleRegionParams params{};
        params.width = kWidth;
        params.height = kHeight;
        params.layer = 10;
        params.level = 255;
        params.active = 1;
        if (!m_region || com::Failed(m_region->SetParams(31, nullptr, &params))) {
            m_region = nullptr;
            return;
        }
        const int32_t width = kStampBits * kStampBlock;
        std::vector<uint8_t> shot(static_cast<size_t>(width) * kStampBlock * 2);
        for (int32_t n = 0; n < pictures; ++n) {
            for (int32_t line = 0; line < kStampBlock; ++line) {
                for (int32_t x = 0; x < width; ++x) {
                    uint8_t* pixel = shot.data() + (static_cast<size_t>(line) * width + x) * 2;
                    pixel[0] = 128;
                    pixel[1] = (n >> (x / kStampBlock)) & 1 ? kWhite : kBlack;
                }
            }
            const hbsdk::KRTitleShot info{0, hbsdk::HBShotFormat_UYVY, n, width, kStampBlock, 255, 0};
            if (m_region->AddShot(hbsdk::HBShotFormat_UYVY, shot.data(), static_cast<uint32_t>(shot.size()),
                                  width * 2, &info) != com::S_OK) {
                m_region = nullptr;
                return;
            }
        }
        if ((addSound && !addSound(m_region.Get(), pictures)) || com::Failed(m_region->Animate(1, 1, 0))) {
            m_region = nullptr;
        }
    }
    bool IsRunning() const { return static_cast<bool>(m_region); }

private:
    com::ComPtr<hbsdk::IKRTitleRegionEx2> m_region;
};

struct ReadBack {
    std::string error;  // empty when every frame was read
    std::vector<int> stamps;
    int32_t pixelFormat = -1;
};

using ReaderPtr = std::unique_ptr<IKRMovieReader, void (*)(IKRMovieReader*)>;

struct PreparedReader {
    ReaderPtr reader{nullptr, [](IKRMovieReader* r) { r->Release(); }};
    PrepareParams prepared;
    std::string error;  // empty when the reader is ready to deliver
};

// The file opened and prepared the way the service plays it: 25 fps, float sound at 48 kHz in
// stereo pairs, every sound stream taken when `withSound`.
PreparedReader OpenPrepared(const std::filesystem::path& path, bool withSound) {
    PreparedReader result;
    result.reader.reset(CreateMovieReader(L""));
    if (!result.reader) {
        result.error = "no reader";
        return result;
    }
    const std::string name = path.string();
    MovieOpenParams open;
    open.targetFrameRate = {25, 1};
    open.timeBase = 10'000'000;
    open.channelsPerGroup = 2;
    open.demuxerKind = 1;
    kr::Error err;
    if (!result.reader->Init(kr::MakeView(name), open, err) || !err.IsOk()) {
        result.error = "Init: " + kr::ToString(err.GetFullText());
        return result;
    }
    const MovieInfo info = result.reader->GetInfo(err);
    PrepareParams& prepare = result.prepared;
    prepare.audioSampleRate = 48000;
    prepare.audioSampleFormat = kSampleFormatFloat;
    prepare.fieldOrder = info.video.fieldOrder;
    for (int32_t stream = 0; withSound && stream < info.audioStreams && stream < 32; ++stream) {
        const AudioInfo audio = result.reader->GetAudioInfo(stream, err);
        prepare.audioEntries[stream] = {audio.format.channels, audio.format.channelLayout, stream};
        prepare.audioEntryCount = stream + 1;
    }
    if (!err.IsOk() || !result.reader->Prepare(prepare, err) || !err.IsOk()) {
        result.error = "Prepare: " + kr::ToString(err.GetFullText());
    }
    return result;
}

// Hands every frame `next` delivers to `take` until the end, waiting while one is not ready yet.
// Answers the first error (of the call named `step`, the one `take` gives, or a frame that never
// gets ready), empty at the end.
template <typename Next, typename Take>
std::string TakeEveryFrame(const char* step, kr::Error& err, Next next, Take take) {
    for (int64_t count = 0;; ++count) {
        std::optional<decltype(next())> frame;
        const ::testing::AssertionResult ready = testwait::Until(
            [&] {
                frame = next();
                return !err.IsOk() || frame->status != kFrameNotReady;
            },
            std::string(step) + " to deliver frame " + std::to_string(count));
        if (!ready) {
            return ready.message();
        }
        if (!err.IsOk()) {
            return std::string(step) + ": " + kr::ToString(err.GetFullText());
        }
        if (frame->status != kFrameDelivered) {
            return {};
        }
        std::string refused = take(*frame);
        if (!refused.empty()) {
            return refused;
        }
    }
}

// Every picture of the file in order, through the reader the service plays files with.
ReadBack ReadStamps(const std::filesystem::path& path) {
    ReadBack result;
    PreparedReader opened = OpenPrepared(path, false);
    if (!opened.error.empty()) {
        result.error = opened.error;
        return result;
    }
    IKRMovieReader* reader = opened.reader.get();
    kr::Error err;
    result.pixelFormat = opened.prepared.preparedPixelFormat;
    result.error = TakeEveryFrame(
        "GetFrameAndNext", err, [&] { return reader->GetFrameAndNext(err); },
        [&](const VideoFrame& frame) -> std::string {
            if (!frame.planes[0] || frame.format.width != kWidth || frame.format.height != kHeight) {
                return "a frame without its picture";
            }
            result.stamps.push_back(ReadStamp(frame.planes[0], frame.strides[0]));
            return {};
        });
    return result;
}

class RecorderReadBack : public RecorderBench {
protected:
    void SetUp() override {
        useLibrary = true;
        config.rec_profile_index = 3;  // XDCAM_HD_422_1280
        config.rec_stereo_cnt = 2;
        config.rec_stop_timeout_sec = 10;
    }

    // The stamp of what the recorded input showed on board frame `frame`, read from the board.
    int InputStamp(int64_t frame) {
        if (!m_loopback) {
            com::ComPtr<hbsdk::IHBExtMgr> manager;
            com::CoCreateInstance(hbsdk::CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL, hbsdk::IHBExtMgr::iid,
                                  manager.ReleaseAndGetVoidAddress());
            com::ComPtr<com::IUnknown> object;
            manager->get_HBObjectByIndex(1, hbsdk::HBObjType_VideoSrc, object.ReleaseAndGetAddressOf());
            m_loopback = object.As<hbsdk::IHBCapture>();
            m_picture.resize(static_cast<size_t>(kWidth) * kHeight * 2);
        }
        int64_t read = 0;
        if (m_loopback->HBReadVideoFrameDataExI(m_picture.data(), static_cast<uint32_t>(m_picture.size()),
                                                kWidth * 2, 0, 0, kWidth, kHeight, frame, &read,
                                                2) != com::S_OK ||
            read != frame) {
            return -2;
        }
        return ReadStamp(m_picture.data(), kWidth * 2);
    }
    std::vector<int> InputStamps(int64_t first, int64_t count) {
        std::vector<int> stamps;
        for (int64_t frame = first; frame < first + count; ++frame) {
            stamps.push_back(InputStamp(frame));
        }
        return stamps;
    }

    int64_t FramesTaken(int target) {
        int64_t dropped = 0;
        const int64_t recorded = recorder[target]->GetDuration(dropped);
        return (recorded + dropped) / kFrame;
    }
    void CatchUp(int target, int64_t start) {
        ASSERT_TRUE(PassUntil([&] { return FramesTaken(target) >= NowFrame() - start + 1; }));
    }

    // Records `name` on the first recorder from a few frames on, for `steps` board frames and until
    // it has caught up, then stops it and waits for the file to be complete.
    void RecordOneFile(const std::string& name, int steps) {
        const int64_t start = NowFrame() + 5;
        Cued(0, name);
        Send(StartAt("start", 0, TimeOf(start)));
        ASSERT_TRUE(StepUntilAnswered("start", 20));
        ASSERT_EQ(StatusOf("start"), "Ok") << AnswerOf("start");
        Step(steps);
        CatchUp(0, start);
        Send(StopAt("stop", 0, 0));
        ASSERT_TRUE(StepUntilAnswered("stop", 20));
        ASSERT_TRUE(PassUntil([&] { return recorder[0]->GetState() == 7; })) << LogText();
    }

    // The file's streams as ffprobe sees them.
    nlohmann::json Probe(const std::filesystem::path& path) {
        std::string text;
        EXPECT_EQ(RunTool("ffprobe -v error -show_streams -of json '" + path.string() + "'", text), 0)
            << text;
        return nlohmann::json::parse(text, nullptr, false);
    }

private:
    com::ComPtr<hbsdk::IHBCapture> m_loopback;
    std::vector<uint8_t> m_picture;
};

TEST_F(RecorderReadBack, EveryCapturedFrameIsInTheFilesOnceAndInOrderAcrossASplit) {
    Start(LoopedBoard());
    StampedOutput output("MAIN", 200);
    ASSERT_TRUE(output.IsRunning());
    Step(20);
    const int64_t start = NowFrame() + 5;
    Cued(0, "part1");
    Send(StartAt("start1", 0, TimeOf(start)));
    ASSERT_TRUE(StepUntilAnswered("start1", 20));
    ASSERT_EQ(StatusOf("start1"), "Ok") << AnswerOf("start1");
    Step(10);
    Cued(1, "part2");
    const int64_t split = NowFrame() + 10;
    Send(StopAt("stop1", 0, TimeOf(split)));
    // The second file is asked to start now: it waits for the end of the first.
    Send(StartAt("start2", 1, TimeOf(NowFrame())));
    ASSERT_TRUE(StepUntilAnswered("stop1", 40));
    EXPECT_EQ(StatusOf("stop1"), "Ok") << AnswerOf("stop1");
    ASSERT_TRUE(StepUntilAnswered("start2", 20));
    EXPECT_EQ(StatusOf("start2"), "Ok") << AnswerOf("start2");
    Step(15);
    CatchUp(1, split);
    Send(StopAt("stop2", 1, 0));
    ASSERT_TRUE(StepUntilAnswered("stop2", 20));
    EXPECT_EQ(StatusOf("stop2"), "Ok") << AnswerOf("stop2");
    ASSERT_TRUE(PassUntil([&] { return recorder[0]->GetState() == 7 && recorder[1]->GetState() == 7; }))
        << LogText();

    // What the board showed on the recorded input: a stamp per frame, each a new one.
    const std::vector<int> shown = InputStamps(start, NowFrame() - start + 1);
    ASSERT_FALSE(shown.empty());
    ASSERT_GE(shown[0], 0);
    for (size_t i = 1; i < shown.size(); ++i) {
        ASSERT_EQ(shown[i], shown[0] + static_cast<int>(i)) << "board frame " << start + i;
    }

    const ReadBack first = ReadStamps(folder.Path() / "part1.mxf");
    ASSERT_TRUE(first.error.empty()) << first.error;
    EXPECT_EQ(first.pixelFormat, 0);
    EXPECT_EQ(first.stamps, InputStamps(start, split - start));
    const ReadBack second = ReadStamps(folder.Path() / "part2.mxf");
    ASSERT_TRUE(second.error.empty()) << second.error;
    ASSERT_GE(second.stamps.size(), 15u);
    EXPECT_EQ(second.stamps, InputStamps(split, static_cast<int64_t>(second.stamps.size())));
    int64_t dropped = 0;
    EXPECT_EQ(recorder[1]->GetDuration(dropped), static_cast<int64_t>(second.stamps.size()) * kFrame);
    EXPECT_EQ(dropped, 0);

    for (const char* name : {"part1.mxf", "part2.mxf"}) {
        const nlohmann::json probe = Probe(folder.Path() / name);
        ASSERT_TRUE(probe.contains("streams")) << name;
        int sound = 0;
        int picture = 0;
        for (const nlohmann::json& stream : probe["streams"]) {
            if (stream.value("codec_type", "") == "video") {
                ++picture;
                EXPECT_EQ(stream.value("codec_name", ""), "mpeg2video") << name;
                EXPECT_EQ(stream.value("profile", ""), "4:2:2") << name;
                EXPECT_EQ(stream.value("width", 0), kWidth) << name;
                EXPECT_EQ(stream.value("height", 0), kHeight) << name;
            } else if (stream.value("codec_type", "") == "audio") {
                ++sound;
                EXPECT_EQ(stream.value("channels", 0), 1) << name;
                EXPECT_EQ(stream.value("sample_rate", ""), "48000") << name;
            }
        }
        EXPECT_EQ(picture, 1) << name;
        EXPECT_EQ(sound, 4) << name;
    }
}

// Program sound: a tone a pair on languages 1 and 2 of MAIN, starting on a known picture.
constexpr double kPair1Hz = 1000.0;
constexpr double kPair1Amplitude = 0.1;  // -20 dBFS
constexpr double kPair2Hz = 750.0;
constexpr double kPair2Amplitude = 0.05;  // -26 dBFS
constexpr int32_t kSilentPictures = 30;
constexpr size_t kSamplesPerFrame = 1920;

// The region's sound: silence for its first pictures, then the tone, which starts at its peak.
bool AddProgramSound(hbsdk::IKRTitleRegionEx2* region, int32_t pictures) {
    auto audio = com::ComPtr<hbsdk::IKRTitleRegionEx2>(region).As<hbsdk::IKRTitleRegionAudio>();
    if (!audio) {
        return false;
    }
    for (const auto& [language, frequency, amplitude] :
         {std::tuple{1, kPair1Hz, kPair1Amplitude}, std::tuple{2, kPair2Hz, kPair2Amplitude}}) {
        std::vector<float> sound(kSamplesPerFrame * static_cast<size_t>(pictures) * 2, 0.0f);
        for (size_t i = kSamplesPerFrame * kSilentPictures; i < sound.size() / 2; ++i) {
            const double t = static_cast<double>(i - kSamplesPerFrame * kSilentPictures) / 48'000.0;
            sound[2 * i] = sound[2 * i + 1] =
                static_cast<float>(amplitude * std::cos(2 * M_PI * frequency * t));
        }
        uint32_t written = 0;
        if (audio->SetBufferFrames(language, pictures) != com::S_OK ||
            audio->ResetLanguage(language, 0) != com::S_OK ||
            audio->AddSound(language, static_cast<uint32_t>(sound.size() * 4), sound.data(), &written) !=
                com::S_OK ||
            written != sound.size() * 4) {
            return false;
        }
    }
    return true;
}

// Every sound stream of the file as the reader the service plays files with gives it: one
// vector of interleaved samples and its channel count per stream.
struct SoundStream {
    int32_t channels = 0;
    std::vector<float> samples;
};
std::vector<SoundStream> ReadSound(const std::filesystem::path& path, std::string& error) {
    PreparedReader opened = OpenPrepared(path, true);
    if (!opened.error.empty()) {
        error = opened.error;
        return {};
    }
    IKRMovieReader* reader = opened.reader.get();
    kr::Error err;
    std::vector<SoundStream> streams;
    for (int32_t stream = 0; stream < opened.prepared.audioEntryCount; ++stream) {
        streams.push_back({opened.prepared.audioEntries[stream].channels, {}});
    }
    for (size_t stream = 0; stream < streams.size(); ++stream) {
        error = TakeEveryFrame(
            "GetAudioFrameAndNext", err,
            [&] { return reader->GetAudioFrameAndNext(static_cast<int32_t>(stream), err); },
            [&](const AudioFrame& frame) -> std::string {
                const auto* first = reinterpret_cast<const float*>(frame.planes[0]);
                streams[stream].channels = frame.format.channels;
                streams[stream].samples.insert(
                    streams[stream].samples.end(), first,
                    first + static_cast<size_t>(frame.samples) * frame.format.channels);
                return {};
            });
        if (!error.empty()) {
            return {};
        }
    }
    return streams;
}

// Every sound channel of the file in order, through our reader.
std::vector<std::vector<float>> ReadChannels(const std::filesystem::path& path, std::string& error) {
    std::vector<std::vector<float>> channels;
    for (const SoundStream& stream : ReadSound(path, error)) {
        for (int32_t channel = 0; channel < stream.channels; ++channel) {
            channels.push_back(soundmeter::Channel(stream.samples, stream.channels, channel));
        }
    }
    return channels;
}

// One mono track of the file as ffmpeg decodes it.
std::vector<float> FfmpegTrack(const std::filesystem::path& path, int track) {
    std::string bytes;
    RunTool("ffmpeg -v error -i '" + path.string() + "' -map 0:a:" + std::to_string(track) + " -f f32le -",
            bytes);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Ten frames of a channel from sample `first` on carry a tone at its level (0.1 dB) and frequency.
::testing::AssertionResult CarriesTone(const std::vector<float>& channel, size_t first, double frequency,
                                       double amplitude) {
    if (channel.size() < first + 10 * kSamplesPerFrame) {
        return ::testing::AssertionFailure() << channel.size() << " samples, too short";
    }
    const std::vector<float> tone(
        channel.begin() + static_cast<std::ptrdiff_t>(first),
        channel.begin() + static_cast<std::ptrdiff_t>(first + 10 * kSamplesPerFrame));
    const double level = soundmeter::SineLevelDbfs(tone);
    const double heard = soundmeter::Frequency(tone);
    if (std::fabs(level - soundmeter::Dbfs(amplitude)) > 0.1 || std::fabs(heard - frequency) > 1.0) {
        return ::testing::AssertionFailure() << level << " dBFS at " << heard << " Hz";
    }
    return ::testing::AssertionSuccess();
}

// A recorded channel: the program's tone from the first sample of the picture it started with
// (given as the picture's place in the file), at its level and frequency, silence before.
::testing::AssertionResult CarriesToneFrom(const std::vector<float>& channel, size_t picture,
                                           double frequency, double amplitude) {
    const size_t onset = picture * kSamplesPerFrame;
    if (channel.size() < onset + 10 * kSamplesPerFrame) {
        return ::testing::AssertionFailure() << channel.size() << " samples, too short";
    }
    size_t firstHeard = 0;
    while (firstHeard < channel.size() && channel[firstHeard] == 0.0f) {
        ++firstHeard;
    }
    if (firstHeard != onset) {
        return ::testing::AssertionFailure()
               << "the tone starts on sample " << firstHeard << ", its picture on " << onset;
    }
    return CarriesTone(channel, onset, frequency, amplitude);
}

TEST_F(RecorderReadBack, TheProgramLoopbackIsRecordedWithTheSoundThatWentToAirOnItsPictures) {
    hbsdk::BoardConfig looped = LoopedBoard();
    looped.titleTargets[0].audioLanguages = 3;  // pairs 1 and 2
    Start(looped);
    constexpr int32_t kPictures = 120;
    StampedOutput output("MAIN", kPictures, AddProgramSound);
    ASSERT_TRUE(output.IsRunning());
    Step(20);
    ASSERT_NO_FATAL_FAILURE(RecordOneFile("program", 40));

    const std::filesystem::path file = folder.Path() / "program.mxf";
    const ReadBack pictures = ReadStamps(file);
    ASSERT_TRUE(pictures.error.empty()) << pictures.error;
    const auto toneStart = std::find(pictures.stamps.begin(), pictures.stamps.end(), kSilentPictures);
    ASSERT_NE(toneStart, pictures.stamps.end()) << "the picture the tone starts with was not recorded";
    const auto picture = static_cast<size_t>(toneStart - pictures.stamps.begin());
    ASSERT_GT(picture, 0u);

    std::string error;
    const std::vector<std::vector<float>> channels = ReadChannels(file, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(channels.size(), 4u);
    const double frequencies[] = {kPair1Hz, kPair1Hz, kPair2Hz, kPair2Hz};
    const double amplitudes[] = {kPair1Amplitude, kPair1Amplitude, kPair2Amplitude, kPair2Amplitude};
    for (int track = 0; track < 4; ++track) {
        EXPECT_TRUE(CarriesToneFrom(channels[track], picture, frequencies[track], amplitudes[track]))
            << "our reader, channel " << track + 1;
        EXPECT_TRUE(CarriesToneFrom(FfmpegTrack(file, track), picture, frequencies[track], amplitudes[track]))
            << "ffmpeg, track " << track + 1;
    }
}

TEST_F(RecorderReadBack, ALiveInputIsRecordedWithItsSourcesSoundOnItsChannels) {
    const std::string clip = (folder.Path() / "tone.mkv").string();
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=64x36:r=25:d=4 -f lavfi -i "
        "\"aevalsrc=0.1*cos(2*PI*1000*t)|0.05*cos(2*PI*750*t):s=48000:d=4\" -c:v ffv1 -c:a pcm_f32le '" +
        clip + "'";
    std::string output;
    ASSERT_EQ(RunTool(command, output), 0) << output;
    hbsdk::BoardConfig fedByClip = RecordingBoard(1000, 4);
    for (hbsdk::VideoPortConfig* port : {static_cast<hbsdk::VideoPortConfig*>(&fedByClip.titleTargets[0]),
                                         static_cast<hbsdk::VideoPortConfig*>(&fedByClip.videoSources[1])}) {
        port->width = kWidth;
        port->height = kHeight;
        port->fieldOrder = hbsdk::FieldOrder::Progressive;
    }
    fedByClip.videoSources[1].connector.url = clip;  // "Cam", the input at MAIN's place
    Start(fedByClip);
    ASSERT_GT(board->WaitForInputMedia("Cam", 25), 0u);
    ASSERT_NO_FATAL_FAILURE(RecordOneFile("live", 30));

    const std::filesystem::path file = folder.Path() / "live.mxf";
    std::string error;
    const std::vector<std::vector<float>> channels = ReadChannels(file, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(channels.size(), 4u);
    // The clip's left and right on channels 1 and 2; it has nothing for 3 and 4.
    const size_t from = 5 * kSamplesPerFrame;
    EXPECT_TRUE(CarriesTone(channels[0], from, kPair1Hz, kPair1Amplitude));
    EXPECT_TRUE(CarriesTone(channels[1], from, kPair2Hz, kPair2Amplitude));
    EXPECT_TRUE(soundmeter::Silent(channels[2]));
    EXPECT_TRUE(soundmeter::Silent(channels[3]));
    EXPECT_TRUE(CarriesTone(FfmpegTrack(file, 0), from, kPair1Hz, kPair1Amplitude));
    EXPECT_TRUE(CarriesTone(FfmpegTrack(file, 1), from, kPair2Hz, kPair2Amplitude));
}

}  // namespace
}  // namespace recorder_test
