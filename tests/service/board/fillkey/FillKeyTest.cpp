// Delay lines and fill-and-key layers on a stepped virtual board: the input shown on the
// output its delay after capture, a keyed layer shown and hidden on its frames, the checks
// on show and hide times, and layers that cannot be made.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "ScriptedReader.h"
#include "WaitUntil.h"

#include "TestBoardOptions.h"
#include "board/HBFillKey.h"
#include "board/HBTimeline.h"
#include "board/TitleTargets.h"
#include "common/Logging.h"
#include "hbsdk/HBSdk.h"
#include "hbsdk/VirtualBoard.h"
#include "logservice/LogService.h"
#include "os/DebugOutput.h"

namespace {

constexpr int64_t kFrame = 400'000;

hbsdk::BoardConfig LayerBoard() {
    hbsdk::BoardConfig config;
    config.boards.push_back({});
    config.historyFrames = 100;
    config.pictureFrames = 100;
    hbsdk::TitleTargetConfig pgm;
    pgm.name = "PGM";
    pgm.width = 64;
    pgm.height = 36;
    config.titleTargets.push_back(pgm);
    hbsdk::VideoSourceConfig input;
    input.width = 64;
    input.height = 36;
    for (const char* name : {"Cam", "Fill", "Key"}) {
        input.name = name;
        input.pattern =
            std::string(name) == "Key" ? hbsdk::PicturePattern::KeyRamp : hbsdk::PicturePattern::Stamp;
        config.videoSources.push_back(input);
    }
    return config;
}

// The sample of each channel of each frame of an output's sound.
using SoundOf = std::function<float(int64_t frame, int32_t channel)>;

class FillKey : public ::testing::Test {
protected:
    FillKey()
        : m_sink(std::make_shared<logservice::MemorySink>()),
          m_service(m_sink),
          m_owner(CreateLogOwner("FillKeyTest")),
          logger(m_owner->CreateLogger("Channel1")) {
        UseBoard(LayerBoard());
    }
    ~FillKey() override {
        if (layer) {
            layer->Stop();
        }
    }

    // A board of this configuration in place of the test's, on the stepped clock or on real time
    // that the test moves by hand (where a stall skips output frames as it does in the field).
    void UseBoard(const hbsdk::BoardConfig& config, bool realTime = false) {
        m_registrations.clear();
        board.reset();
        m_monotonic.reset();
        std::shared_ptr<hbsdk::IBoardClock> clock = std::make_shared<hbsdk::SteppedClock>();
        if (realTime) {
            m_monotonic = std::make_shared<std::atomic<int64_t>>(5'000'000'000);
            clock = std::make_shared<hbsdk::RealTimeClock>([ns = m_monotonic] { return ns->load(); },
                                                           hbsdk::kSteppedClockStart);
        }
        board = std::make_unique<hbsdk::VirtualBoard>(config, clock, testboard::OptionsFromEnvironment());
        m_registrations = board->Register();
        for (int frame = 0; frame < 50; ++frame) {
            Advance(1);
        }
    }

    // Moves the board's clock on by whole frames and renders what is due.
    void Advance(int64_t frames) {
        if (m_monotonic) {
            *m_monotonic += frames * kFrame * 100;
            board->Update();
        } else {
            board->StepFrames(frames);
        }
    }

    int64_t Render() { return board->RenderFrame("PGM"); }
    int64_t TimeOf(int64_t frame) { return board->FrameTime("PGM", frame); }

    // Steps the board, each time waiting until the worker has put every frame of `input` captured
    // by then on its region, as a worker that keeps up with the board does.
    [[nodiscard]] ::testing::AssertionResult Step(int frames, const std::string& input,
                                                  int64_t framesEach = 1) {
        for (int i = 0; i < frames; ++i) {
            Advance(framesEach);
            const uint64_t advanced = LastCall();
            ::testing::AssertionResult caughtUp =
                testwait::Until([&] { return CaughtUp(input, advanced); },
                                "the worker to put the frames of " + input + " up to board frame " +
                                    std::to_string(Render()) + " on its region");
            if (!caughtUp) {
                return caughtUp;
            }
        }
        return ::testing::AssertionSuccess();
    }

    uint64_t LastCall() const {
        const std::vector<hbsdk::CallRecord> calls = board->Calls();
        return calls.empty() ? 0 : calls.back().sequence;
    }

    // Whether the worker, after call `since`, found nothing left to read: it asked `input` for its
    // newest frame twice with no read of the input (sound, picture or times) between. Asked again
    // while behind, it reads, and so calls on the input, before it asks once more.
    bool CaughtUp(const std::string& input, uint64_t since) const {
        bool asked = false;
        for (const hbsdk::CallRecord& call : board->Calls()) {
            if (call.sequence <= since || call.object != input) {
                continue;
            }
            const bool asks = call.method == "GetBufferState";
            if (asks && asked) {
                return true;
            }
            asked = asks;
        }
        return false;
    }

    // Whether every sample of PGM's sound on frames first..last is what `expected` says for its
    // frame and channel; the first that is not is named.
    ::testing::AssertionResult SoundIs(int64_t first, int64_t last, const SoundOf& expected) {
        const hbsdk::MixedSound sound = board->OutputSound("PGM", first, last - first + 1);
        const auto channels = static_cast<size_t>(sound.channels);
        for (int64_t frame = first; frame <= last; ++frame) {
            const auto at = static_cast<size_t>(frame - first);
            const size_t end = frame < last ? sound.frameStarts[at + 1] : sound.SampleCount();
            for (size_t sample = sound.frameStarts[at]; sample < end; ++sample) {
                for (int32_t channel = 0; channel < sound.channels; ++channel) {
                    const float heard = sound.samples[sample * channels + static_cast<size_t>(channel)];
                    if (heard != expected(frame, channel)) {
                        return ::testing::AssertionFailure()
                               << "frame " << frame << ", sample " << sample - sound.frameStarts[at]
                               << ", channel " << channel + 1 << ": " << heard << " where "
                               << expected(frame, channel) << " was due";
                    }
                }
            }
        }
        return ::testing::AssertionSuccess();
    }
    // Waits until the worker has started: it sets its region running from the first frame it found.
    [[nodiscard]] ::testing::AssertionResult WaitStarted() {
        return testwait::Until([&] { return !board->Calls("Animate").empty(); },
                               "the worker to start its region");
    }

    // The delay line of Cam onto PGM (200 ms, five frames), shown once its worker has started.
    void ShowDelayLine() {
        layer = CHBFillKey::CreateDelay(0, "Cam", 200, "PGM", -1000, 0, logger);
        ASSERT_TRUE(layer);
        ASSERT_TRUE(WaitStarted());
        ASSERT_EQ(layer->Show(0, 1.0), 0);
    }

    const hbsdk::RegionView* RegionAt(int64_t frame, const std::string& name) {
        m_view = board->MonitorFrame("PGM", frame);
        return m_view ? m_view->Region(name) : nullptr;
    }

    std::string DebugText() const { return m_debug.Text(); }

    bool Logged(const std::string& text) const { return TimesLogged(text) > 0; }
    int TimesLogged(const std::string& text) const {
        int times = 0;
        for (const logservice::LogRecord& record : m_sink->Records()) {
            times += record.text.find(text) != std::string::npos ? 1 : 0;
        }
        return times;
    }

private:
    std::shared_ptr<std::atomic<int64_t>> m_monotonic;
    std::shared_ptr<logservice::MemorySink> m_sink;
    logservice::ScopedService m_service;
    os::DebugOutputCapture m_debug;
    std::unique_ptr<CLogOwner> m_owner;
    std::vector<com::ClassRegistration> m_registrations;
    std::optional<hbsdk::OutputFrameView> m_view;

protected:
    std::shared_ptr<ILogger> logger;
    std::unique_ptr<hbsdk::VirtualBoard> board;
    std::shared_ptr<IFillKey> layer;
};

TEST_F(FillKey, ADelayLineShowsEachInputFrameItsDelayAfterCapture) {
    layer = CHBFillKey::CreateDelay(0, "Cam", 200, "PGM", -1000, 0, logger);
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->GetFrameDuration(), kFrame);
    ASSERT_TRUE(WaitStarted());
    ASSERT_EQ(layer->Show(0, 1.0), 0);
    const int64_t first = Render();
    ASSERT_TRUE(Step(40, "Cam"));
    int checked = 0;
    for (int64_t frame = first + 10; frame < Render() - 2; ++frame) {
        const hbsdk::RegionView* region = RegionAt(frame, "Main2PGM");
        ASSERT_NE(region, nullptr) << frame;
        ASSERT_TRUE(region->shot && region->shot->stamp) << frame;
        // 200 ms at 25 frames per second.
        EXPECT_EQ(region->shot->stamp->frame, frame - 5) << frame;
        EXPECT_EQ(region->level, 255);
        ++checked;
    }
    EXPECT_GT(checked, 20);
    EXPECT_TRUE(Logged("CHBFillKey::Work START OK - FIFO[Main2PGM]"));
    EXPECT_FALSE(Logged("detect wrang delay"));
}

// Whether this process may put a thread at the top of the normal class: asked on a thread of
// its own, which ends with the probe.
bool MayRaiseThreads() {
    bool allowed = false;
    std::thread probe([&allowed] {
        allowed = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -20) == 0;
    });
    probe.join();
    return allowed;
}

// The nice value of each thread of this process, by thread id.
std::map<pid_t, int> ThreadNices() {
    std::map<pid_t, int> nices;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const auto thread = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
        if (errno == 0) {
            nices[thread] = nice;
        }
    }
    return nices;
}

// The nice value a thread started at `inherited` can give itself: the top of the normal class
// with the right to it, else what the process's nice limit grants, else none lower.
int BestNiceFrom(int inherited) {
    if (MayRaiseThreads()) {
        return -20;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return std::min(inherited, 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40)));
    }
    return inherited;
}

TEST_F(FillKey, TheWorkerThreadRaisesItselfAndNoOtherOrSaysWhyNot) {
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    const std::map<pid_t, int> before = ThreadNices();
    layer = CHBFillKey::CreateDelay(0, "Cam", 200, "PGM", -1000, 0, logger);
    ASSERT_TRUE(layer);
    ASSERT_TRUE(WaitStarted());
    ASSERT_TRUE(Step(3, "Cam"));
    const std::map<pid_t, int> running = ThreadNices();
    // The worker is the thread that came with the layer...
    std::vector<pid_t> worker;
    for (const auto& [thread, nice] : running) {
        if (!before.contains(thread)) {
            worker.push_back(thread);
        }
    }
    ASSERT_EQ(worker.size(), 1u);
    // ... and went with it: Stop joins it, and the kernel lets its entry go a moment after the join.
    layer->Stop();
    const std::string entry = "/proc/self/task/" + std::to_string(worker[0]);
    ASSERT_TRUE(testwait::Until([&] { return !std::filesystem::exists(entry); },
                                "the worker thread " + std::to_string(worker[0]) + " to end with Stop"));
    // It starts at the nice value of the thread that made the layer, this one.
    const int inherited = before.at(self);
    const int best = BestNiceFrom(inherited);
    EXPECT_EQ(running.at(worker[0]), best);
    for (const auto& [thread, nice] : running) {
        if (before.contains(thread)) {
            EXPECT_EQ(nice, before.at(thread)) << "thread " << thread << " is not the worker";
        }
    }
    EXPECT_EQ(Logged("CHBFillKey::Work FIFO[Main2PGM] can't raise the thread priority"), best == inherited);
}

TEST_F(FillKey, ADelayOfNothingStillHoldsFiveFrames) {
    layer = CHBFillKey::CreateDelay(1, "Cam", 0, "PGM", -1000, 0, logger);
    ASSERT_TRUE(layer);
    const std::vector<hbsdk::CallRecord> calls = board->Calls("CreateTitleBackgroundRegion");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].arguments.find("Main2CLN"), std::string::npos);
    EXPECT_NE(calls[0].arguments.find(", 5"), std::string::npos) << calls[0].arguments;
}

TEST_F(FillKey, AKeyedLayerIsShownAndHiddenOnItsFrames) {
    layer = CHBFillKey::CreateFillKey(3, "Fill", "Key", 200, "PGM", 1106, 2, logger);
    ASSERT_TRUE(layer);
    ASSERT_TRUE(WaitStarted());
    ASSERT_EQ(layer->Hide(0), 0);
    EXPECT_FALSE(layer->IsShown());
    ASSERT_TRUE(Step(5, "Fill"));
    // Each is handed over less than a second ahead, as the channel does.
    const int64_t shownAt = Render() + 10;
    ASSERT_EQ(layer->Show(TimeOf(shownAt), 1.0), 0);
    ASSERT_TRUE(Step(15, "Fill"));
    EXPECT_TRUE(layer->IsShown());
    const int64_t hiddenAt = Render() + 10;
    ASSERT_EQ(layer->Hide(TimeOf(hiddenAt)), 0);
    ASSERT_TRUE(Step(20, "Fill"));
    EXPECT_FALSE(layer->IsShown());
    for (int64_t frame = shownAt - 5; frame < hiddenAt + 5; ++frame) {
        const hbsdk::RegionView* region = RegionAt(frame, "FillKey1");
        ASSERT_NE(region, nullptr) << frame;
        const double expected = frame >= shownAt && frame < hiddenAt ? 255 : 0;
        EXPECT_EQ(region->level, expected) << frame;
        ASSERT_TRUE(region->shot) << frame;
        EXPECT_EQ(region->shot->format, hbsdk::HBShotFormat_BGRA);
    }
}

TEST_F(FillKey, AFadeRampsOverItsDuration) {
    layer = CHBFillKey::CreateFillKey(4, "Fill", "Key", 200, "PGM", 1116, 2, logger);
    ASSERT_TRUE(layer);
    ASSERT_TRUE(WaitStarted());
    layer->Hide(0);
    ASSERT_TRUE(Step(3, "Fill"));
    layer->SetShowTransition(1, 10 * kFrame);
    const int64_t shownAt = Render() + 8;
    ASSERT_EQ(layer->Show(TimeOf(shownAt), 1.0), 0);
    ASSERT_TRUE(Step(25, "Fill"));
    double previous = -1;
    for (int64_t frame = shownAt; frame <= shownAt + 10; ++frame) {
        const hbsdk::RegionView* region = RegionAt(frame, "FillKey2");
        ASSERT_NE(region, nullptr);
        EXPECT_GT(region->level, previous) << frame;
        previous = region->level;
    }
    EXPECT_EQ(previous, 255);
    EXPECT_LT(RegionAt(shownAt - 1, "FillKey2")->level, 1);
}

TEST_F(FillKey, ShowTimesTooCloseAreMovedAndTooFarAreRefused) {
    layer = CHBFillKey::CreateFillKey(3, "Fill", "Key", 200, "PGM", 1106, 2, logger);
    ASSERT_TRUE(layer);
    const int64_t now = Render();
    EXPECT_EQ(layer->Show(TimeOf(now + 3), 1.0), 0);
    EXPECT_TRUE(Logged(
        "CHBFillKey::ShowLocal #2 start_delay=3 < 4 frames ! Will play with offset in future 1 frames"));
    EXPECT_EQ(layer->Show(TimeOf(now + 251), 1.0), 3);
    EXPECT_EQ(layer->Show(TimeOf(now + 250), 1.0), 0);
    // Two seconds of past at most for a keyed layer; none for a delay line.
    EXPECT_EQ(layer->Hide(TimeOf(now - 50)), 0);
    EXPECT_EQ(layer->Hide(TimeOf(now - 51)), 2);
    EXPECT_TRUE(Logged("CHBFillKey::ShowLocal #1 start_delay=51 > max_play_delay=50 frames !!!"));
    std::shared_ptr<IFillKey> line = CHBFillKey::CreateDelay(0, "Cam", 200, "PGM", -1000, 0, logger);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Show(TimeOf(now - 1), 1.0), 2);
    line->Stop();
}

TEST_F(FillKey, ALayerWithoutItsInputsIsNotMade) {
    EXPECT_FALSE(CHBFillKey::CreateFillKey(3, "Fill", "NoKey", 200, "PGM", 1106, 2, logger));
    EXPECT_TRUE(Logged("CHBFillKey::Init #11 ERROR - No capture object for 'NoKey'"));
    EXPECT_FALSE(CHBFillKey::CreateDelay(0, "NoCam", 200, "PGM", -1000, 0, logger));
    EXPECT_TRUE(Logged("CHBFillKey::Init #9 ERROR - No capture object for 'NoCam'"));
    EXPECT_FALSE(CHBFillKey::CreateDelay(0, "Cam", 200, "NoOutput", -1000, 0, logger));
    EXPECT_TRUE(Logged("CHBFillKey::Init #4 ERROR - No title target 'NoOutput'"));
}

TEST_F(FillKey, AnInputThatStallsComesBackWithItsDelayKeptAndTheGapCounted) {
    layer = CHBFillKey::CreateDelay(0, "Cam", 200, "PGM", -1000, 0, logger);
    ASSERT_TRUE(layer);
    ASSERT_TRUE(WaitStarted());
    layer->Show(0, 1.0);
    ASSERT_TRUE(Step(20, "Cam"));
    board->StallInput("Cam", true);
    board->StepFrames(30);
    board->StallInput("Cam", false);
    const int64_t resumed = Render();
    // Long enough for a statistics interval.
    ASSERT_TRUE(Step(270, "Cam"));
    for (int64_t frame = resumed + 10; frame < resumed + 40; ++frame) {
        const hbsdk::RegionView* region = RegionAt(frame, "Main2PGM");
        ASSERT_TRUE(region && region->shot && region->shot->stamp) << frame;
        EXPECT_EQ(region->shot->stamp->frame, frame - 5) << frame;
    }
    EXPECT_TRUE(Logged(".........FIFO[Main2PGM] fullness[10]="));
    EXPECT_FALSE(Logged("skip=V:0+A:0,"));
}

TEST_F(FillKey, AKeyedLayerShowsTheHeadBelowWhereTheKeyIsClearAndItsFillWhereItIsOpaque) {
    // A file head on air below the layer, as a player plays it.
    scripted::ScriptedLibrary library;
    scripted::MovieScript script;
    script.luma = 200;
    library.Add("/movies/clip.mxf", script);
    com::ComPtr<hbsdk::IKRTitleNamedRegions> target;
    ASSERT_TRUE(FindTitleTarget(nullptr, "test", "PGM", target.ReleaseAndGetAddressOf()));
    auto head = std::make_shared<HBTimeline>(logger, library.Source());
    int headLayer = 10;
    ASSERT_TRUE(head->Init(target.Get(), L"Head", 2.0, 0.2, headLayer));
    ASSERT_TRUE(head->SetAlpha(0, 0.0));
    ASSERT_TRUE(head->LoadFile("/movies/clip.mxf", 0, 0));
    ASSERT_TRUE(head->WaitSettled(std::chrono::seconds(20)));
    ASSERT_TRUE(head->Play(Render() + 5));
    ASSERT_TRUE(head->AnimateAlpha(255, 1.0, 0, 0, 0));

    layer = CHBFillKey::CreateFillKey(3, "Fill", "Key", 200, "PGM", 1106, 2, logger);
    ASSERT_TRUE(layer);
    ASSERT_TRUE(WaitStarted());
    ASSERT_EQ(layer->Show(0, 1.0), 0);
    const int64_t first = Render() + 10;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(Step(1, "Fill"));
        ASSERT_TRUE(head->WaitSettled(std::chrono::seconds(20)));
    }
    // The key input's luma rises from 16 on the left to 235 on the right; the fill input is
    // grey 96 with chroma 130/128.
    int checked = 0;
    for (int64_t frame = first; frame < Render() - 1; ++frame) {
        const auto view = board->MonitorFrame("PGM", frame);
        ASSERT_TRUE(view) << frame;
        const hbsdk::RegionView* keyed = view->Region("FillKey1");
        const hbsdk::RegionView* file = view->Region("Head");
        ASSERT_TRUE(keyed && keyed->shot && file && file->shot) << frame;
        const std::vector<uint8_t> picture = board->Picture("PGM", frame);
        ASSERT_EQ(picture.size(), 64u * 36u * 2u);
        const auto luma = [&](int x) { return static_cast<int>(picture[(20 * 64 + x) * 2 + 1]); };
        EXPECT_EQ(luma(0), 200) << frame;
        EXPECT_NEAR(luma(63), 96, 2) << frame;
        EXPECT_NEAR(picture[(20 * 64 + 62) * 2], 130, 2) << frame;
        for (int x = 1; x < 63; ++x) {
            // Through the key's ramp the fill takes over from the head, never through black.
            EXPECT_LE(luma(x), luma(x - 1) + 1) << frame << " x " << x;
            EXPECT_GE(luma(x), 94) << frame << " x " << x;
        }
        ++checked;
    }
    EXPECT_GT(checked, 15);
    layer->Stop();
    layer.reset();
    head.reset();
}

// PGM's sound when each channel carries the input's channel of the same number, `delay` frames
// after its capture, and silence beyond the input's channels.
SoundOf InputChannelsDelayed(int32_t inputChannels, int64_t delay = 5) {
    return [=](int64_t frame, int32_t channel) {
        return channel < inputChannels ? hbsdk::StampedSample(frame - delay, channel) : 0.0f;
    };
}

TEST_F(FillKey, EachTrackPlaysItsChannelsInTheirPlacesAndSilenceWhereTheInputHasNone) {
    struct Case {
        const char* what;
        int32_t inputChannels;
        std::vector<int32_t> languageChannels;  // language 0 first; the tracks are the others
        const char* warning;                    // said once for the track that lacks channels
    };
    const std::vector<Case> cases = {
        {"three 5.1 languages on a 16-channel input",
         16,
         {2, 6, 6, 6},
         "language 3 of 6 channels: channels 17..18 not read from the input (16 channels), played silent"},
        {"a 5.1 language wholly beyond an 8-channel input",
         8,
         {2, 2, 6, 6},
         "language 3 of 6 channels: channels 9..14 not read from the input (8 channels), played silent"},
        {"five 8-channel languages on a 32-channel input: the fifth from the 33rd, beyond the mask",
         32,
         {2, 8, 8, 8, 8, 8},
         "language 5 of 8 channels: channels 33..40 not read from the input (32 channels), played silent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hbsdk::BoardConfig config = LayerBoard();
        config.titleTargets[0].audioLanguages = static_cast<int32_t>(c.languageChannels.size());
        config.titleTargets[0].languageChannels = c.languageChannels;
        config.videoSources[0].channels = c.inputChannels;
        UseBoard(config);
        const int warningsBefore = TimesLogged("not read from the input");
        const int resyncsBefore = TimesLogged("resync audio");
        ASSERT_NO_FATAL_FAILURE(ShowDelayLine());
        const int64_t first = Render();
        ASSERT_TRUE(Step(30, "Cam"));
        EXPECT_TRUE(SoundIs(first + 10, Render() - 3, InputChannelsDelayed(c.inputChannels)));
        layer->Stop();
        layer.reset();
        EXPECT_EQ(TimesLogged(c.warning), 1);
        EXPECT_EQ(TimesLogged("not read from the input"), warningsBefore + 1);
        EXPECT_EQ(TimesLogged("resync audio"), resyncsBefore);
    }
}

TEST_F(FillKey, StereoOnlyPlaysTheFirstTracksChannelsOnTheSecondAndSilencesTheRestFromItsFrame) {
    hbsdk::BoardConfig config = LayerBoard();
    config.titleTargets[0].audioLanguages = 4;  // three stereo tracks on channels 1 to 6
    UseBoard(config);
    ASSERT_NO_FATAL_FAILURE(ShowDelayLine());
    const int64_t first = Render();
    ASSERT_TRUE(Step(5, "Cam"));
    // Input frames from `stereo` on, up to `normal`, take the stereo route.
    const int64_t stereo = Render() + 5;
    const int64_t normal = stereo + 10;
    ASSERT_TRUE(layer->SetAudioRoute("Stereo_Only", TimeOf(stereo)));
    ASSERT_TRUE(layer->SetAudioRoute("normal", TimeOf(normal)));
    ASSERT_TRUE(Step(35, "Cam"));
    const SoundOf expected = [&](int64_t frame, int32_t channel) {
        const int64_t input = frame - 5;
        if (input < stereo || input >= normal || channel < 2) {
            return hbsdk::StampedSample(input, channel);
        }
        return channel < 4 ? hbsdk::StampedSample(input, channel - 2) : 0.0f;
    };
    ASSERT_GT(Render() - 3, normal + 5);
    EXPECT_TRUE(SoundIs(first + 10, Render() - 3, expected));
    EXPECT_FALSE(Logged("resync audio"));
}

// The input frame a rendered frame of PGM shows in the delay line's region (-1: none).
int64_t StampOn(hbsdk::VirtualBoard& board, int64_t frame) {
    const auto view = board.MonitorFrame("PGM", frame);
    const hbsdk::RegionView* region = view ? view->Region("Main2PGM") : nullptr;
    return region && region->shot && region->shot->stamp ? region->shot->stamp->frame : -1;
}

TEST_F(FillKey, AfterTheOutputSkipsFramesTheDelayIsCorrectedAndTheSoundMovesWithThePictures) {
    UseBoard(LayerBoard(), true);
    ASSERT_NO_FATAL_FAILURE(ShowDelayLine());
    ASSERT_TRUE(Step(20, "Cam"));
    // The process stalls for 28 frames: the board renders the last 25 of them and skips 3, so
    // the region plays its frames three frames late from then on.
    const int64_t skippedBefore = board->SkippedFrames("PGM");
    ASSERT_TRUE(Step(1, "Cam", 28));
    ASSERT_EQ(board->SkippedFrames("PGM"), skippedBefore + 3);
    const int64_t afterStall = Render();
    const int64_t stale = StampOn(*board, afterStall - 1);  // the picture the stall repeated
    ASSERT_TRUE(Step(40, "Cam"));
    EXPECT_TRUE(Logged(
        "CHBFillKey::Work FIFO[Main2PGM] detect wrang delay 320ms > 200ms !!! Correct base time +3 frames."));
    EXPECT_EQ(TimesLogged("detect wrang delay"), 1);
    // The sound's count drifted from its frames by as much and was reset with them.
    EXPECT_TRUE(Logged("CHBFillKey::Work FIFO[Main2PGM] resync audio - diff -3.0 frames > 1.5 frames !!!"));
    int64_t frame = afterStall;
    while (StampOn(*board, frame) == stale) {
        ++frame;
    }
    // Three frames late, picture and sound alike, until the correction...
    const int64_t lateFrom = frame;
    while (StampOn(*board, frame) == frame - 8) {
        ++frame;
    }
    const int64_t corrected = frame;
    ASSERT_GE(corrected - lateFrom, 6);
    EXPECT_TRUE(SoundIs(lateFrom, corrected - 5, InputChannelsDelayed(2, 8)));
    // ... then on time again; the frames the region held when the sound was reset are the switch.
    for (; frame < Render() - 2; ++frame) {
        EXPECT_EQ(StampOn(*board, frame), frame - 5) << frame;
    }
    EXPECT_GT(Render() - 3 - corrected, 20);
    EXPECT_TRUE(SoundIs(corrected, Render() - 3, InputChannelsDelayed(2)));
}

TEST_F(FillKey, AnInputOfAnotherSizeIsScaledToTheOutputWithItsFieldsInPlaceAndItsDelayKept) {
    // Cam is 64x72 on a 64x36 output: each output line is every second input line, each field
    // taken from its own field and laid on the output's field of its order. The input's stamp,
    // at the start of its first line, therefore stays on the output's first line when the top
    // field comes first there, and shows on no line when the bottom one does.
    struct Case {
        const char* what;
        hbsdk::FieldOrder input;
        hbsdk::FieldOrder output;
        bool stampKept;
    };
    const std::vector<Case> cases = {
        {"interlaced", hbsdk::FieldOrder::TopFirst, hbsdk::FieldOrder::TopFirst, true},
        {"progressive", hbsdk::FieldOrder::Progressive, hbsdk::FieldOrder::TopFirst, true},
        {"interlaced onto a bottom field first", hbsdk::FieldOrder::TopFirst, hbsdk::FieldOrder::BottomFirst,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hbsdk::BoardConfig config = LayerBoard();
        config.videoSources[0].height = 72;
        config.videoSources[0].fieldOrder = c.input;
        config.titleTargets[0].fieldOrder = c.output;
        UseBoard(config);
        ASSERT_NO_FATAL_FAILURE(ShowDelayLine());
        const int64_t first = Render();
        ASSERT_TRUE(Step(30, "Cam"));
        int checked = 0;
        for (int64_t frame = first + 10; frame < Render() - 2; ++frame) {
            const hbsdk::RegionView* region = RegionAt(frame, "Main2PGM");
            ASSERT_TRUE(region && region->shot) << frame;
            EXPECT_EQ(region->shot->width, 64);
            EXPECT_EQ(region->shot->height, 36);
            if (c.stampKept) {
                EXPECT_EQ(StampOn(*board, frame), frame - 5) << frame;
            }
            // Every line of the output is Cam's grey (luma 56, chroma 129/128), the stamp only
            // where it is due.
            const std::vector<uint8_t> picture = board->Picture("PGM", frame);
            ASSERT_EQ(picture.size(), 64u * 36u * 2u);
            for (int line = 0; line < 36; ++line) {
                const uint8_t* pixels = picture.data() + line * 64 * 2;
                EXPECT_EQ(pixels[20 * 2 + 1], 56) << frame << " line " << line;
                const bool stamped = pixels[0] != 129 || pixels[1] != 56;
                EXPECT_EQ(stamped, c.stampKept && line == 0) << frame << " line " << line;
            }
            ++checked;
        }
        EXPECT_GT(checked, 15);
        layer->Stop();
        layer.reset();
    }
}

TEST(FillKeyAlpha, KeyLumaGivesTheAlpha) {
    const std::vector<std::pair<int, int>> cases = {{0, 0},     {16, 0},    {17, 1},   {126, 128},
                                                    {234, 254}, {235, 255}, {255, 255}};
    for (const auto& [luma, alpha] : cases) {
        EXPECT_EQ(HBFillKey::KeyAlpha(static_cast<uint8_t>(luma)), alpha) << luma;
    }
}

}  // namespace
