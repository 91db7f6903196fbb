// Delay lines and fill-and-key layers on a stepped virtual board: the input shown on the
// output its delay after capture, a keyed layer shown and hidden on its frames, the checks
// on show and hide times, and layers that cannot be made.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedReader.h"
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

class FillKey : public ::testing::Test {
protected:
    FillKey()
        : m_sink(std::make_shared<logservice::MemorySink>()),
          m_service(m_sink),
          m_owner(CreateLogOwner("FillKeyTest")),
          logger(m_owner->CreateLogger("Channel1")) {
        board = std::make_unique<hbsdk::VirtualBoard>(LayerBoard(), std::make_shared<hbsdk::SteppedClock>());
        m_registrations = board->Register();
        board->StepFrames(50);
    }
    ~FillKey() override {
        if (layer) {
            layer->Stop();
        }
    }

    int64_t Render() { return board->RenderFrame("PGM"); }
    int64_t TimeOf(int64_t frame) { return board->FrameTime("PGM", frame); }

    // Steps the board, each frame waiting until the worker has read the input frame before it.
    void Step(int frames, const std::string& input) {
        for (int i = 0; i < frames; ++i) {
            const int64_t read = board->FramesRead(input);
            board->StepFrames(1);
            for (int attempt = 0; attempt < 2000 && board->FramesRead(input) <= read; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    // Waits for the worker's first read, which tells that it has started.
    void WaitStarted(const std::string& input) {
        const int64_t read = board->FramesRead(input);
        for (int attempt = 0; attempt < 2000 && board->Calls("Animate").empty(); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        (void)read;
    }

    const hbsdk::RegionView* RegionAt(int64_t frame, const std::string& name) {
        m_view = board->MonitorFrame("PGM", frame);
        return m_view ? m_view->Region(name) : nullptr;
    }

    std::string DebugText() const { return m_debug.Text(); }

    bool Logged(const std::string& text) const {
        for (const logservice::LogRecord& record : m_sink->Records()) {
            if (record.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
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
    WaitStarted("Cam");
    ASSERT_EQ(layer->Show(0, 1.0), 0);
    const int64_t first = Render();
    Step(40, "Cam");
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

TEST_F(FillKey, TheWorkerRunsAtTheTopOfTheNormalClassOrSaysWhyNot) {
    layer = CHBFillKey::CreateDelay(0, "Cam", 200, "PGM", -1000, 0, logger);
    ASSERT_TRUE(layer);
    WaitStarted("Cam");
    Step(3, "Cam");
    if (MayRaiseThreads()) {
        EXPECT_NE(DebugText().find("Main2PGM thread priority raised to nice -20"), std::string::npos);
        EXPECT_FALSE(Logged("can't raise the thread priority"));
    } else {
        // Without the right to the top, a nice limit may still grant part of the way.
        EXPECT_TRUE(Logged("CHBFillKey::Work FIFO[Main2PGM] can't raise the thread priority") ||
                    DebugText().find("Main2PGM thread priority raised to nice") != std::string::npos);
    }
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
    WaitStarted("Fill");
    ASSERT_EQ(layer->Hide(0), 0);
    EXPECT_FALSE(layer->IsShown());
    Step(5, "Fill");
    // Each is handed over less than a second ahead, as the channel does.
    const int64_t shownAt = Render() + 10;
    ASSERT_EQ(layer->Show(TimeOf(shownAt), 1.0), 0);
    Step(15, "Fill");
    EXPECT_TRUE(layer->IsShown());
    const int64_t hiddenAt = Render() + 10;
    ASSERT_EQ(layer->Hide(TimeOf(hiddenAt)), 0);
    Step(20, "Fill");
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
    WaitStarted("Fill");
    layer->Hide(0);
    Step(3, "Fill");
    layer->SetShowTransition(1, 10 * kFrame);
    const int64_t shownAt = Render() + 8;
    ASSERT_EQ(layer->Show(TimeOf(shownAt), 1.0), 0);
    Step(25, "Fill");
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
    WaitStarted("Cam");
    layer->Show(0, 1.0);
    Step(20, "Cam");
    board->StallInput("Cam", true);
    board->StepFrames(30);
    board->StallInput("Cam", false);
    const int64_t resumed = Render();
    // Long enough for a statistics interval.
    Step(270, "Cam");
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
    WaitStarted("Fill");
    ASSERT_EQ(layer->Show(0, 1.0), 0);
    const int64_t first = Render() + 10;
    for (int i = 0; i < 30; ++i) {
        Step(1, "Fill");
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

TEST_F(FillKey, SoundTracksFromThe33rdChannelOnAreLeftOutWithAWarning) {
    // Five languages of eight channels: the fifth would start at channel 33, beyond the 32 bits
    // of a capture's channel mask.
    hbsdk::BoardConfig config = LayerBoard();
    config.titleTargets[0].audioLanguages = 6;
    config.titleTargets[0].languageChannels = {2, 8, 8, 8, 8, 8};
    board.reset();
    board = std::make_unique<hbsdk::VirtualBoard>(config, std::make_shared<hbsdk::SteppedClock>());
    const auto registrations = board->Register();
    board->StepFrames(50);
    layer = CHBFillKey::CreateDelay(0, "Cam", 200, "PGM", -1000, 0, logger);
    ASSERT_TRUE(layer);
    WaitStarted("Cam");
    ASSERT_EQ(layer->Show(0, 1.0), 0);
    Step(10, "Cam");
    layer->Stop();
    layer.reset();
    EXPECT_TRUE(Logged("language 5: channels 33..40 beyond the 32 a capture reads, 8 of them left out"));
    std::set<std::string> masks;
    for (const hbsdk::CallRecord& call : board->Calls("HBReadSoundData")) {
        masks.insert(call.arguments.substr(call.arguments.rfind(", ") + 2));
    }
    EXPECT_EQ(masks, (std::set<std::string>{"255", "65280", "16711680", "4278190080", "0"}));
}

TEST(FillKeyAlpha, KeyLumaGivesTheAlpha) {
    const std::vector<std::pair<int, int>> cases = {{0, 0},     {16, 0},    {17, 1},   {126, 128},
                                                    {234, 254}, {235, 255}, {255, 255}};
    for (const auto& [luma, alpha] : cases) {
        EXPECT_EQ(HBFillKey::KeyAlpha(static_cast<uint8_t>(luma)), alpha) << luma;
    }
}

}  // namespace
