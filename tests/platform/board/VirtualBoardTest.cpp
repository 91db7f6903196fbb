/*
 * Drives a virtual video board through its COM-style interfaces and checks, frame by frame, what
 * it shows, plays and captures. A board test queues pictures, sound or level changes on a region,
 * starts it with Animate, advances the board with StepFrames and reads the outcome back by board
 * frame number from MonitorFrame or a capture object. Pictures and samples carry stamps of their
 * source and frame, so a test can tell which one arrived. Timing rests on RenderFrame, the next
 * frame to be composed: tests read it before stepping and count from it. A start frame of 0 given
 * to Animate means that very frame. The picture pool, scaler and deinterlacer are tested directly,
 * without stepping the board.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "BoardCore.h"
#include "BoardFixture.h"

namespace hbsdk::testing {
namespace {

using com::ComPtr;
using com::S_FALSE;
using com::S_OK;

// Gives the parameters shared by the tests that place or move a region: a 16 by 2 rectangle at
// full level, active, on the layer asked for. Fields not set here stay zero through the value
// initialisation.
KRTitleRegionParams RectParams(int32_t layer) {
    KRTitleRegionParams params{};
    params.width = 16;
    params.height = 2;
    params.layer = layer;
    params.level = 255;
    params.active = 1;
    return params;
}

TEST_F(BoardTest, RegionShowsShotsQueuedAheadFromItsStartFrame) {
    auto region = BackgroundRegion(u"Head1", 10, 8);
    // The third argument of AddPicture is the region frame, counted from the region's own start
    // and not from the board's. All six are queued before the region has a start at all.
    for (int32_t frame = 0; frame < 6; ++frame) {
        ASSERT_EQ(AddPicture(region.Get(), 7, frame), S_OK);
    }
    // Four frames ahead of the render position, so the board composes a few frames with the region
    // still idle and the check at start - 1 has something to look at.
    const int64_t start = m_board->RenderFrame("PGM") + 4;
    ASSERT_EQ(region->Animate(1, 1, start), S_OK);
    // Composes the frames from start - 4 to start + 9, which covers the last one read below, start
    // + 8.
    m_board->StepFrames(14);

    const auto before = m_board->MonitorFrame("PGM", start - 1);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->Region("Head1")->runState, HBRunState_Idle);
    EXPECT_FALSE(before->Region("Head1")->shot);
    for (int64_t i = 0; i < 6; ++i) {
        const auto view = m_board->MonitorFrame("PGM", start + i);
        ASSERT_TRUE(view);
        // The assertion on the next line ends the test on a null pointer, which keeps the
        // dereferences after it valid.
        const RegionView* shown = view->Region("Head1");
        ASSERT_TRUE(shown && shown->shot && shown->shot->stamp);
        EXPECT_EQ(shown->regionFrame, i);
        EXPECT_EQ(shown->shot->stamp->frame, i) << "board frame " << start + i;
        EXPECT_EQ(shown->shot->stamp->source, 7);
    }
    // With the FIFO dry the last picture stays.
    const auto dry = m_board->MonitorFrame("PGM", start + 8);
    ASSERT_TRUE(dry);
    EXPECT_EQ(dry->Region("Head1")->shot->stamp->frame, 5);
    // The region frame goes on counting when no new picture comes: it is 8 here while the picture
    // shown is still number 5.
    EXPECT_EQ(dry->Region("Head1")->regionFrame, 8);
}

// GetStatus gives a pair of numbers for one instant: the board frame about to be composed and the
// region frame that falls on it. Their difference lets a caller aim a shot at a board frame while
// the region runs.
TEST_F(BoardTest, StatusMapsRegionFramesToBoardFrames) {
    auto region = BackgroundRegion(u"Head1", 10, 8);
    ASSERT_EQ(region->Animate(1, 1, 0), S_OK);
    // Five steps compose region frames 0 to 4, so playedFrames is 5 and is also the number of the
    // next region frame.
    m_board->StepFrames(5);
    KRTitleRegionParams status{};
    ASSERT_EQ(region->GetStatus(&status), S_OK);
    EXPECT_EQ(status.currentFrame, m_board->RenderFrame("PGM"));
    EXPECT_EQ(status.playedFrames, 5);
    EXPECT_EQ(status.runState, HBRunState_Running);

    // A shot for region frame P + 2 shows at board frame B + 2.
    ASSERT_EQ(AddPicture(region.Get(), 1, status.playedFrames + 2), S_OK);
    // Composes board frames B to B + 3. With P = 5, the shot for region frame 7 must be on B + 2,
    // and B + 1 must still be without a picture.
    m_board->StepFrames(4);
    const auto view = m_board->MonitorFrame("PGM", status.currentFrame + 2);
    ASSERT_TRUE(view && view->Region("Head1")->shot);
    EXPECT_EQ(view->Region("Head1")->shot->stamp->frame, status.playedFrames + 2);
    EXPECT_FALSE(m_board->MonitorFrame("PGM", status.currentFrame + 1)->Region("Head1")->shot);
}

// The FIFO has three places here. A full one answers S_FALSE, which is a success code in COM, so
// callers must compare with S_OK and not merely test for failure.
TEST_F(BoardTest, FullFifoRefusesShotsUntilShown) {
    auto region = BackgroundRegion(u"Head1", 10, 3);
    for (int32_t frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(AddPicture(region.Get(), 1, frame), S_OK);
    }
    int32_t room = -1;
    ASSERT_EQ(region->HasRoom(2, &room), S_OK);
    EXPECT_EQ(room, 0);
    EXPECT_EQ(AddPicture(region.Get(), 1, 3), S_FALSE);
    // Starts as null so the check below can tell that a refused GetShotBuffer hands out no buffer.
    void* buffer = nullptr;
    EXPECT_EQ(region->GetShotBuffer(64 * 36 * 2, &buffer), S_FALSE);
    EXPECT_EQ(buffer, nullptr);

    ASSERT_EQ(region->Animate(1, 1, 0), S_OK);
    // One step shows region frame 0 and takes its picture out of the FIFO, which frees exactly one
    // place.
    m_board->StepFrames(1);
    ASSERT_EQ(region->HasRoom(2, &room), S_OK);
    EXPECT_EQ(room, 1);
    // The second way to queue a picture: ask for a buffer, fill it in place, then submit it. The
    // size is 64 x 36 pixels at two bytes each, 4608 bytes.
    ASSERT_EQ(region->GetShotBuffer(64 * 36 * 2, &buffer), S_OK);
    // Source 2 sets this picture apart from the three queued with source 1, so the search below
    // can't mistake one of those for it.
    const auto picture = StampedPicture(2, 3);
    std::memcpy(buffer, picture.data(), picture.size());
    const KRTitleShotInfo info{HBShotFormat_UYVY, 3, 64, 36};
    ASSERT_EQ(region->SubmitShot(0, static_cast<uint32_t>(picture.size()), &info), S_OK);
    // With the step above, region frames 0 to 4 have now been composed, and the submitted picture
    // is due on frame 3.
    m_board->StepFrames(4);
    const auto view = m_board->Monitor("PGM");
    bool seen = false;
    // Looks through the monitored frames for the one that has both source 2 and region frame 3;
    // the right picture on a wrong frame doesn't count.
    for (const auto& frame : view) {
        const RegionView* shown = frame.Region("Head1");
        seen = seen || (shown->shot && shown->shot->stamp && shown->shot->stamp->source == 2 &&
                        shown->regionFrame == 3);
    }
    EXPECT_TRUE(seen);

    ASSERT_EQ(region->Flush(), S_OK);
    ASSERT_EQ(region->HasRoom(2, &room), S_OK);
    EXPECT_EQ(room, 1);
}

// A level animation is given in region frames and runs linearly from fromFrame to toFrame. It
// starts from the level the region has, 0 here, and holds the target afterwards.
TEST_F(BoardTest, LevelAnimationLastsTheFramesAsked) {
    auto region = BackgroundRegion(u"Head1", 10, 8);
    ASSERT_EQ(AddPicture(region.Get(), 1, 0), S_OK);
    ASSERT_EQ(region->Animate(1, 1, 0), S_OK);
    // Read after Animate and before any step, so it is the board frame of region frame 0.
    const int64_t start = m_board->RenderFrame("PGM");
    KRTitleRegionParams params{};
    params.level = 255;
    params.fromFrame = 2;
    params.toFrame = 12;
    ASSERT_EQ(region->SetParams(HBRegionParam_AnimateLevel, nullptr, &params), S_OK);
    // Composes region frames 0 to 14, just enough for the last case.
    m_board->StepFrames(15);

    struct Case {
        int64_t regionFrame;
        double level;
    };
    // The ramp covers 10 frames, so the level is 255 * (frame - 2) / 10: frame 7 gives 127.5 and
    // frame 11 gives 229.5. The full 255 is reached on frame 12 itself, not on the one before.
    for (const Case& c :
         {Case{0, 0}, Case{2, 0}, Case{7, 127.5}, Case{11, 229.5}, Case{12, 255}, Case{14, 255}}) {
        const auto view = m_board->MonitorFrame("PGM", start + c.regionFrame);
        ASSERT_TRUE(view);
        EXPECT_DOUBLE_EQ(view->Region("Head1")->level, c.level) << "region frame " << c.regionFrame;
    }
}

// The mix level has its own interface and scale: 0.0 to 1.0 here, with the length in seconds,
// where the region level uses 0 to 255 and frame numbers.
TEST_F(BoardTest, MixLevelRampsOverSecondsAndSetsAtOnce) {
    auto region = BackgroundRegion(u"Head1", 10, 8);
    auto mix = region.As<IKRTitleRegionMix>();
    ASSERT_TRUE(mix);
    // At 25 fps a frame lasts 40 ms, so a ramp of 1 ms is over within the first frame. The region
    // has not been started yet, and the level still takes effect.
    ASSERT_EQ(mix->AnimateLevel(0, 1.0, 0.001), S_OK);
    m_board->StepFrames(1);
    EXPECT_DOUBLE_EQ(m_board->Monitor("PGM").back().Region("Head1")->mixLevel, 1.0)
        << "a 1 ms ramp is immediate";

    ASSERT_EQ(region->Animate(1, 1, 0), S_OK);
    const int64_t start = m_board->RenderFrame("PGM");
    ASSERT_EQ(mix->AnimateLevel(4, 0.0, 0.4), S_OK);  // 10 frames at 25 fps
    m_board->StepFrames(16);
    // The ramp begins on region frame 4, which still has the old level 1.0. Five of its ten frames
    // later, on frame 9, it is at 0.5, and on frame 14 it reaches 0.0.
    EXPECT_DOUBLE_EQ(m_board->MonitorFrame("PGM", start + 4)->Region("Head1")->mixLevel, 1.0);
    EXPECT_DOUBLE_EQ(m_board->MonitorFrame("PGM", start + 9)->Region("Head1")->mixLevel, 0.5);
    EXPECT_DOUBLE_EQ(m_board->MonitorFrame("PGM", start + 14)->Region("Head1")->mixLevel, 0.0);
}

// Animate calls can be queued for later board frames, and each takes effect on its own frame. The
// first two arguments select the state: (1, 1) runs, (1, 0) freezes and (0, 0) stops.
TEST_F(BoardTest, ShowFreezeAndStopTakeEffectAtTheirFrames) {
    auto region = BackgroundRegion(u"Head1", 10, 16);
    for (int32_t frame = 0; frame < 16; ++frame) {
        ASSERT_EQ(AddPicture(region.Get(), 1, frame), S_OK);
    }
    const int64_t show = m_board->RenderFrame("PGM") + 4;
    ASSERT_EQ(region->Animate(1, 1, show), S_OK);
    ASSERT_EQ(region->Animate(1, 0, show + 3), S_OK);  // freeze
    // Composes up to show + 4, which is inside the freeze. The resume at show + 8 and the stop at
    // show + 10 are therefore still ahead when they are queued.
    m_board->StepFrames(9);
    ASSERT_EQ(region->Animate(1, 1, show + 8), S_OK);   // resume
    ASSERT_EQ(region->Animate(0, 0, show + 10), S_OK);  // stop
    m_board->StepFrames(8);

    struct Case {
        int64_t offset;
        int32_t state;
        int64_t stampFrame;  // -1: nothing shown
    };
    // A freeze holds the region's own count as well as its picture. Picture 2 stays from offset 2
    // to offset 7, and the resume at offset 8 goes on with picture 3, not with picture 8. The stop
    // at offset 10 removes the picture at once, although more are queued.
    const Case cases[] = {
        {-1, HBRunState_Idle, -1},  {0, HBRunState_Running, 0}, {2, HBRunState_Running, 2},
        {3, HBRunState_Frozen, 2},  {7, HBRunState_Frozen, 2},  {8, HBRunState_Running, 3},
        {9, HBRunState_Running, 4}, {10, HBRunState_Idle, -1},
    };
    for (const Case& c : cases) {
        const auto view = m_board->MonitorFrame("PGM", show + c.offset);
        ASSERT_TRUE(view) << c.offset;
        const RegionView* shown = view->Region("Head1");
        EXPECT_EQ(shown->runState, c.state) << "offset " << c.offset;
        if (c.stampFrame < 0) {
            EXPECT_FALSE(shown->shot) << "offset " << c.offset;
        } else {
            ASSERT_TRUE(shown->shot) << "offset " << c.offset;
            EXPECT_EQ(shown->shot->stamp->frame, c.stampFrame) << "offset " << c.offset;
        }
    }
    int32_t state = -1;
    ASSERT_EQ(region->GetRunState(&state), S_OK);
    EXPECT_EQ(state, HBRunState_Idle);

    // (0, 0, 0) returns the region to its start.
    ASSERT_EQ(region->Animate(0, 0, 0), S_OK);
    KRTitleRegionParams status{};
    ASSERT_EQ(region->GetStatus(&status), S_OK);
    EXPECT_EQ(status.playedFrames, 0);
}

// Sound waits in a buffer per language, and each region frame takes one frame's worth of bytes
// from it. The test fills the buffer beyond its size, plays it dry and checks each frame's share.
TEST_F(BoardTest, SoundIsConsumedInStepWithFrames) {
    auto region = BackgroundRegion(u"Head1", 10, 8);
    auto audio = region.As<IKRTitleRegionAudio>();
    ASSERT_TRUE(audio);
    // 48,000 samples a second at 25 fps make 1920 per frame. At 8 bytes each, two floats, that is
    // 15,360 bytes.
    constexpr uint32_t kPerFrame = 48'000 / 25 * 8;
    ASSERT_EQ(audio->SetBufferFrames(1, 4), S_OK);
    ASSERT_EQ(audio->ResetLanguage(1, 0), S_OK);
    uint32_t free = 0;
    ASSERT_EQ(audio->GetFreeBytes(1, &free), S_OK);
    EXPECT_EQ(free, 4 * kPerFrame);

    std::vector<float> samples(3 * kPerFrame / 4);
    for (size_t i = 0; i < samples.size(); ++i) {
        // A frame's share is 3840 floats, so the division gives 0 for the first 3840 values, 1 for
        // the next and 2 for the last. The first sample played then names the block it came from.
        samples[i] = static_cast<float>(i / (kPerFrame / 4));  // the frame number
    }
    uint32_t written = 0;
    // Three of the four frames of room are used, which leaves one for the second call.
    ASSERT_EQ(audio->AddSound(1, 3 * kPerFrame, samples.data(), &written), S_OK);
    EXPECT_EQ(written, 3 * kPerFrame);
    // Only what fits is taken.
    ASSERT_EQ(audio->AddSound(1, 3 * kPerFrame, samples.data(), &written), S_OK);
    EXPECT_EQ(written, kPerFrame);
    // Nothing fits any more: the call answers S_FALSE and sets written to 0, so a caller can tell
    // how far to advance its source.
    EXPECT_EQ(audio->AddSound(1, 8, samples.data(), &written), S_FALSE);
    EXPECT_EQ(written, 0u);

    ASSERT_EQ(region->Animate(1, 1, 0), S_OK);
    const int64_t start = m_board->RenderFrame("PGM");
    m_board->StepFrames(6);
    // The first call supplies blocks 0, 1 and 2. The fourth frame is the part of the second call
    // that fitted, and that starts with block 0 again.
    const float expectedFirst[] = {0, 1, 2, 0};
    for (int64_t i = 0; i < 6; ++i) {
        const auto frameView = m_board->MonitorFrame("PGM", start + i);
        ASSERT_TRUE(frameView);
        const RegionView* shown = frameView->Region("Head1");
        ASSERT_EQ(shown->sound.size(), 1u);
        const SoundView& sound = shown->sound.front();
        EXPECT_EQ(sound.language, 1);
        if (i < 4) {
            EXPECT_EQ(sound.bytes, kPerFrame) << i;
            EXPECT_EQ(sound.firstSample, expectedFirst[i]) << i;
        } else {
            EXPECT_EQ(sound.bytes, 0u) << i;
            // A running region with an empty buffer still reports the language, with the whole
            // frame's share counted as missing.
            EXPECT_EQ(sound.missing, kPerFrame) << i;
        }
    }
    ASSERT_EQ(audio->GetFreeBytes(1, &free), S_OK);
    EXPECT_EQ(free, 4 * kPerFrame);
}

// The second argument of ResetLanguage is the region frame on which the language starts. Before it
// the region reports no sound entry at all, unlike a language that has started and run dry.
TEST_F(BoardTest, SoundOfALanguageStartsAtItsResetFrame) {
    auto region = BackgroundRegion(u"Head1", 10, 8);
    auto audio = region.As<IKRTitleRegionAudio>();
    ASSERT_EQ(audio->ResetLanguage(0, 3), S_OK);
    // One frame's worth, 1920 samples of 8 bytes, so the whole of frame 3 can be served.
    ASSERT_EQ(audio->AddSilence(0, 1920 * 8), S_OK);
    ASSERT_EQ(region->Animate(1, 1, 0), S_OK);
    const int64_t start = m_board->RenderFrame("PGM");
    m_board->StepFrames(5);
    EXPECT_TRUE(m_board->MonitorFrame("PGM", start + 2)->Region("Head1")->sound.empty());
    ASSERT_EQ(m_board->MonitorFrame("PGM", start + 3)->Region("Head1")->sound.size(), 1u);
    EXPECT_EQ(m_board->MonitorFrame("PGM", start + 3)->Region("Head1")->sound[0].bytes, 1920u * 8);
}

// Custom data is addressed by type index and region frame. It appears on that one frame only and
// does not stay like a picture. The region runs here with no shot queued.
TEST_F(BoardTest, CustomDataAppearsOnTheFrameItWasPutFor) {
    auto factory = Target().As<IKRTitleRegionFactory>();
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(factory->CreateTitleRectRegion(nullptr, 65536, 65536, unknown.ReleaseAndGetAddressOf()), S_OK);
    // The region is created as a plain IUnknown, and its other roles are reached by querying for
    // them. The assertion below makes sure that all three are there.
    auto region = unknown.As<IKRTitleRegionEx2>();
    auto custom = unknown.As<IKRTitleRegionCustomData2>();
    auto name = unknown.As<IKRTitleRegionName>();
    ASSERT_TRUE(region && custom && name);
    ASSERT_EQ(name->SetName(u"SCTE104"), S_OK);
    KRTitleRegionParams params = RectParams(40);
    int32_t value = 31;
    ASSERT_EQ(region->SetParams(31, &value, &params), S_OK);

    int32_t count = 0;
    ASSERT_EQ(custom->GetCustomDataTypesCount(&count), S_OK);
    int32_t scte = -1;
    // Type indexes are looked up by name, since the position in the list is the board's choice.
    // The loop goes on after a match, so the last type of that name would win.
    for (int32_t i = 0; i < count; ++i) {
        com::Bstr typeName;
        ASSERT_EQ(custom->GetCustomDataTypeName(i, typeName.ReleaseAndGetAddressOf()), S_OK);
        if (typeName.Utf8() == "SCTE104") {
            scte = i;
        }
    }
    ASSERT_GE(scte, 0);
    const std::vector<uint8_t> message = {0xFF, 0xFF, 0x00, 0x1E};
    ASSERT_EQ(custom->PutCustomData(scte, 0, 4, message.data(), static_cast<uint32_t>(message.size())), S_OK);
    ASSERT_EQ(custom->PutCustomText(scte, 0, 6, u"profile"), S_OK);
    // Valid indexes run from 0 to count - 1, so count itself is the first one to be refused.
    EXPECT_EQ(custom->PutCustomData(count, 0, 4, message.data(), 4), com::E_INVALIDARG);
    ASSERT_EQ(region->Animate(1, 1, 0), S_OK);
    const int64_t start = m_board->RenderFrame("PGM");
    m_board->StepFrames(8);

    for (int64_t i = 0; i < 8; ++i) {
        const auto frameView = m_board->MonitorFrame("PGM", start + i);
        ASSERT_TRUE(frameView);
        const RegionView* shown = frameView->Region("SCTE104");
        ASSERT_TRUE(shown);
        // The bytes were put for frame 4 and the text for frame 6. The frames around them must be
        // empty, which shows that neither arrives early, late or twice.
        if (i == 4) {
            ASSERT_EQ(shown->customData.size(), 1u);
            EXPECT_EQ(shown->customData[0].typeName, "SCTE104");
            EXPECT_EQ(shown->customData[0].data, message);
        } else if (i == 6) {
            ASSERT_EQ(shown->customData.size(), 1u);
            EXPECT_EQ(shown->customData[0].text, u"profile");
        } else {
            EXPECT_TRUE(shown->customData.empty()) << i;
        }
    }
}

// Two regions of one target can't share a layer, whether the second is created on it or moved to
// it. A refused creation leaves the caller's pointer null.
TEST_F(BoardTest, RegionLayersAreExclusive) {
    auto first = BackgroundRegion(u"A", 10, 4);
    auto background = Target().As<IKRTitleSurfaceBackground>();
    ComPtr<IUnknown> second;
    EXPECT_LT(background->CreateTitleBackgroundRegion(u"B", 10, 0, 4, second.ReleaseAndGetAddressOf()), 0);
    EXPECT_FALSE(second);
    ASSERT_EQ(background->CreateTitleBackgroundRegion(u"B", 11, 0, 4, second.ReleaseAndGetAddressOf()), S_OK);
    KRTitleRegionParams params = RectParams(11);
    auto rect = second.As<IKRTitleRegionEx2>();
    // The first region tries to move from layer 10 to layer 11, which B has taken.
    EXPECT_EQ(first->SetParams(HBRegionParam_Layer, nullptr, &params), com::E_FAIL);

    // A released region frees its layer.
    auto regions = Target().As<IKRTitleTargetRegions>();
    // The release goes by name. The test still holds its own pointer to A at this point, so the
    // layer is freed by this call and not by the last reference going away.
    ASSERT_EQ(regions->ReleaseRegion(u"A", 1), S_OK);
    EXPECT_EQ(background->CreateTitleBackgroundRegion(u"C", 10, 0, 4, second.ReleaseAndGetAddressOf()), S_OK);
}

// The board keeps two positions: the frame now shown and the frame being composed, which is two
// ahead. GetTimes ties the shown frame to the clock, and the time of any other frame follows from
// that pair.
TEST_F(BoardTest, TimesAndFramesAgree) {
    m_board->StepFrames(7);
    auto times = Target().As<IKRTitleTargetTimesEx>();
    int64_t frame = 0, boardTime = 0, hostTime = 0, captureTime = 0;
    ASSERT_EQ(times->GetTimes(&frame, &boardTime, &hostTime, &captureTime), S_OK);
    int64_t render = 0, show = 0;
    ASSERT_EQ(times->GetCurrentFrames(&render, &show), S_OK);
    EXPECT_EQ(show, 7);
    EXPECT_EQ(render, 9);
    EXPECT_EQ(frame, show);
    EXPECT_EQ(boardTime, m_clock->Now());
    EXPECT_EQ(hostTime, boardTime);
    EXPECT_EQ(captureTime, boardTime);
    // t = T0 + (F - F0) * 10,000,000 / rate for any frame.
    EXPECT_EQ(m_board->FrameTime("PGM", render), boardTime + 2 * 400'000);
}

// A capture input keeps a short history. A frame still to come answers S_FALSE, one that has left
// the history is replaced by the oldest still held, and the caller learns from the returned number
// which it got.
TEST_F(BoardTest, CapturedFramesCarryStampsAndOldFramesAreGone) {
    m_board->StepFrames(20);
    auto capture = Capture("Cam1");
    ASSERT_TRUE(capture);
    int64_t newest = 0, time = 0;
    ASSERT_EQ(capture->HBGetVideoTime(&newest, &time), S_OK);
    EXPECT_EQ(newest, 20);
    EXPECT_EQ(time, m_clock->Now());

    std::vector<uint8_t> picture(64 * 36 * 2);
    // The frame number goes in and comes out: the call writes back the number of the frame it
    // really read, as the request for frame 3 further down shows.
    int64_t frame = 18;
    ASSERT_EQ(capture->ReadVideoFrame(&frame, picture.data(), 128, HBReadMode_UYVY), S_OK);
    VideoStamp stamp{};
    // The stamp lies in the first bytes of the picture. It is copied out because the byte buffer
    // need not be aligned for the struct.
    std::memcpy(&stamp, picture.data(), sizeof stamp);
    EXPECT_EQ(stamp.magic, VideoStamp::kMagic);
    EXPECT_EQ(stamp.source, 1);
    EXPECT_EQ(stamp.frame, 18);

    HBFrameInfo info{};
    EXPECT_EQ(capture->GetFrameInfo(21, &info), S_FALSE) << "not captured yet";
    EXPECT_EQ(capture->CheckFrame(21), S_FALSE);
    ASSERT_EQ(capture->GetFrameInfo(15, &info), S_OK);
    EXPECT_EQ(info.frame, 15);
    EXPECT_EQ(info.time, m_board->FrameTime("PGM", 15));
    // The history holds 10 frames: 11..20.
    EXPECT_EQ(capture->CheckFrame(11), S_OK);
    // CheckFrame reports a lost frame as an error, while GetFrameInfo and ReadVideoFrame succeed
    // with a later frame.
    EXPECT_LT(capture->CheckFrame(10), 0);
    ASSERT_EQ(capture->GetFrameInfo(5, &info), S_OK);
    EXPECT_EQ(info.frame, 11) << "a frame gone gives the oldest later one";
    frame = 3;
    ASSERT_EQ(capture->ReadVideoFrame(&frame, picture.data(), 128, HBReadMode_UYVY), S_OK);
    EXPECT_EQ(frame, 11);
    EXPECT_EQ(m_board->FramesGone("Cam1"), 2);

    // Takes frames 16 and 17 out of the history. A request for 16 then gives 18, the next one
    // held, and the count falls from 10 to 8 while the newest stays 20.
    m_board->DropInputFrames("Cam1", 16, 2);
    ASSERT_EQ(capture->GetFrameInfo(16, &info), S_OK);
    EXPECT_EQ(info.frame, 18);
    int32_t buffered = 0;
    ASSERT_EQ(capture->GetBufferState(&buffered, &newest), S_OK);
    EXPECT_EQ(buffered, 8);
    EXPECT_EQ(newest, 20);
}

// The last argument is a mask of channels. The samples come back interleaved, packed in the order
// of the bits set, with no gaps for the channels left out.
TEST_F(BoardTest, CapturedSoundCarriesFrameAndChannel) {
    m_board->StepFrames(3);
    auto capture = Capture("Cam1");
    std::vector<float> samples(1920 * 4);
    int64_t frame = 2;
    uint32_t bytes = 0;
    ASSERT_EQ(capture->HBReadSoundData(samples.data(), static_cast<uint32_t>(samples.size() * 4), &frame,
                                       &bytes, 2, 0b1010),
              S_OK);
    EXPECT_EQ(frame, 2);
    // The mask 0b1010 picks channels 1 and 3: 1920 samples of two channels at 4 bytes. Even places
    // then hold channel 1 and odd places channel 3.
    EXPECT_EQ(bytes, 1920u * 2 * 4);
    EXPECT_EQ(samples[0], StampedSample(2, 1));
    EXPECT_EQ(samples[1], StampedSample(2, 3));
    EXPECT_EQ(samples[2 * 1919 + 1], StampedSample(2, 3));
    // Cam1 has four channels: the ones asked beyond them come back silent, in their places.
    ASSERT_EQ(capture->HBReadSoundData(samples.data(), static_cast<uint32_t>(samples.size() * 4), &frame,
                                       &bytes, 2, 0b110010),
              S_OK);
    EXPECT_EQ(bytes, 1920u * 3 * 4);
    // Checks the first and the last sample of the frame. The mask 0b110010 asks for channels 1, 4
    // and 5, so the step is three values and only the first of each three has sound.
    for (const size_t sample : {size_t{0}, size_t{1919}}) {
        EXPECT_EQ(samples[3 * sample], StampedSample(2, 1)) << sample;
        EXPECT_EQ(samples[3 * sample + 1], 0.0f) << sample;
        EXPECT_EQ(samples[3 * sample + 2], 0.0f) << sample;
    }
    // One channel of one frame needs 1920 * 4 = 7680 bytes, and only 16 are offered.
    EXPECT_EQ(capture->HBReadSoundData(samples.data(), 16, &frame, &bytes, 2, 1), com::E_INVALIDARG)
        << "a buffer too small is refused, never overrun";
    int32_t channels = 0, rate = 0;
    ASSERT_EQ(capture->GetAudioInfo(&channels, &rate), S_OK);
    EXPECT_EQ(channels, 4);
    EXPECT_EQ(rate, 48'000);
}

TEST_F(BoardTest, FillReadsBottomUpWithAlphaAndKeyReadsTopDown) {
    m_board->StepFrames(2);
    auto key = Capture("Cam2");
    std::vector<uint8_t> uyvy(64 * 36 * 2);
    int64_t frame = 1;
    ASSERT_EQ(key->ReadVideoFrame(&frame, uyvy.data(), 128, HBReadMode_UYVY), S_OK);
    // In UYVY the luma is at the odd bytes. Byte 1 belongs to the first pixel and byte 127 to the
    // last of the 64, and 16 and 235 are the video levels for black and white.
    EXPECT_EQ(uyvy[1], 16) << "the key ramp starts black";
    EXPECT_EQ(uyvy[63 * 2 + 1], 235) << "and ends white";

    auto fill = Capture("Cam1");
    std::vector<uint8_t> bgra(64 * 36 * 4);
    ASSERT_EQ(fill->ReadVideoFrame(&frame, bgra.data(), 64 * 4, HBReadMode_BGRABottomUp), S_OK);
    // Byte 3 of a BGRA pixel is its alpha, which is opaque here.
    EXPECT_EQ(bgra[3], 255);
    // The first picture line (with the stamp) is the last line of the buffer.
    std::vector<uint8_t> top(64 * 36 * 2);
    ASSERT_EQ(fill->ReadVideoFrame(&frame, top.data(), 128, HBReadMode_UYVY), S_OK);
    EXPECT_NE(std::memcmp(bgra.data() + 35 * 256, bgra.data(), 256), 0);
}

// The loopback input captures the board's own output some frames late. A white picture is put on
// air at a known frame, and the test finds the loopback frame on which it first appears.
TEST_F(BoardTest, LoopbackShowsTheOutputAfterItsLag) {
    // The live regions lie above and show their inputs until hidden.
    auto named = Target().As<IKRTitleNamedRegions>();
    ASSERT_EQ(named->SetRegionAlfa(u"Cam1", 0), S_OK);
    ASSERT_EQ(named->SetRegionAlfa(u"Cam2", 0), S_OK);
    auto region = BackgroundRegion(u"Head1", 10, 8);
    // A white line, repeated over the picture (stride 0).
    std::vector<uint8_t> line(64 * 2);
    // Each group of four bytes is two pixels: chroma at the neutral 128 and luma at 235, which
    // makes plain white.
    for (size_t i = 0; i < line.size(); i += 4) {
        line[i] = 128;
        line[i + 1] = 235;
        line[i + 2] = 128;
        line[i + 3] = 235;
    }
    const KRTitleShot shot{0, HBShotFormat_UYVY, 0, 64, 36, 255, 0};
    ASSERT_EQ(region->AddShot(HBShotFormat_UYVY, line.data(), static_cast<uint32_t>(line.size()), 0, &shot),
              S_OK);
    KRTitleRegionParams params{};
    // Without this the picture would not be seen: a new region starts at level 0, as the level
    // animation test shows.
    params.level = 255;
    ASSERT_EQ(region->SetParams(HBRegionParam_Level, nullptr, &params), S_OK);
    const int64_t show = m_board->RenderFrame("PGM") + 4;
    ASSERT_EQ(region->Animate(1, 1, show), S_OK);
    m_board->StepFrames(12);

    auto loopback = Capture("PGM Loopback");
    // A field has half the lines of the picture, 18 of 36.
    std::vector<uint8_t> field(64 * 18 * 2);
    ASSERT_EQ(loopback->HBReadVideoFieldData(show + 2, field.data(), 128), S_OK);
    EXPECT_EQ(field[1], 16) << "before the lag the output is still black";
    // Frame show + 3 is the first to be white, so the lag is three frames: a loopback frame n
    // carries the output of frame n - 3.
    ASSERT_EQ(loopback->HBReadVideoFieldData(show + 3, field.data(), 128), S_OK);
    EXPECT_EQ(field[1], 235);
    EXPECT_EQ(field[17 * 128 + 1], 235) << "the repeated line fills the picture";

    // The new lag applies at once to frames already passed, with no step in between. Frame show +
    // 4 now carries the output of show - 1, which was still black.
    m_board->SetLoopbackLag("PGM Loopback", 5);
    ASSERT_EQ(loopback->HBReadVideoFieldData(show + 4, field.data(), 128), S_OK);
    EXPECT_EQ(field[1], 16);
}

// The target's named regions take absolute board frames for their ramps, whereas a region's own
// level animation counts from the region's start.
TEST_F(BoardTest, NamedRegionsAnimateByBoardFrames) {
    auto named = Target().As<IKRTitleNamedRegions>();
    ASSERT_TRUE(named);
    ASSERT_EQ(named->SetRegionAlfa(u"Cam1", 0), S_OK);
    // Two frames ahead of the render position, so the ramp has not begun when its first frame is
    // composed.
    const int64_t from = m_board->RenderFrame("PGM") + 2;
    ASSERT_EQ(named->AnimateRegionAlfa(u"Cam1", 255, from, from + 5), S_OK);
    ASSERT_EQ(named->AnimateRegionVolume(u"Cam1", 1.0, from, from + 5), S_OK);
    m_board->StepFrames(10);
    EXPECT_EQ(m_board->MonitorFrame("PGM", from)->Named("Cam1")->alpha, 0);
    // The alpha goes from 0 to 255 in five frames, 51 for each. The end value is reached on from +
    // 5 itself.
    EXPECT_EQ(m_board->MonitorFrame("PGM", from + 1)->Named("Cam1")->alpha, 51);
    EXPECT_EQ(m_board->MonitorFrame("PGM", from + 5)->Named("Cam1")->alpha, 255);
    EXPECT_DOUBLE_EQ(m_board->MonitorFrame("PGM", from + 5)->Named("Cam1")->volume, 1.0);

    KRTitleRegionInfo info{};
    ASSERT_EQ(named->GetRegionInfo(u"Cam1", &info), S_OK);
    EXPECT_EQ(info.layer, 50);
    int32_t layer = 0;
    // Reads the layer through its byte offset as well as by name. This pins the layout of the
    // struct, which must stay the same for callers built against it.
    std::memcpy(&layer, reinterpret_cast<const uint8_t*>(&info) + 52, 4);
    EXPECT_EQ(layer, 50);
    EXPECT_EQ(named->SetRegionAlfa(u"Nothing", 0), com::E_INVALIDARG);

    // The ramped volume of the sixth interface, where the target has it.
    auto named6 = Target().As<IKRTitleNamedRegions6>();
    ASSERT_TRUE(named6);
    // The two targets differ on purpose in what they support, so a caller has to query for this
    // interface and cope with its absence.
    EXPECT_FALSE(Target("PST").As<IKRTitleNamedRegions6>());
}

TEST_F(BoardTest, FaultsFailChosenCallsAndTheLogRecordsThem) {
    auto manager = ExtMgr();
    // The two numbers are how many matching calls pass first and how many then fail. With 1 and 1,
    // the first call works, the second fails and the third works again.
    m_board->AddFault({"ExtMgr", "GetObjectFullName", 1, 1, com::E_FAIL});
    com::Bstr name;
    EXPECT_EQ(manager->GetObjectFullName(HBObjType_TitleTarget, 1, name.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(name.Utf8(), "PGM");
    EXPECT_EQ(manager->GetObjectFullName(HBObjType_TitleTarget, 2, name.ReleaseAndGetAddressOf()),
              com::E_FAIL);
    EXPECT_EQ(manager->GetObjectFullName(HBObjType_TitleTarget, 2, name.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(name.Utf8(), "PST");

    const auto calls = m_board->Calls("GetObjectFullName");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].result, com::E_FAIL);
    // The log keeps the arguments as text, the type's number first and the object's number second.
    // The failed call is logged too, with the result it was given.
    EXPECT_EQ(calls[1].arguments, "4, 2");
    EXPECT_LT(calls[0].sequence, calls[1].sequence);
}

// A fault that answers success stands in for the whole call: a read that copies its picture
// outside the board's lock copies nothing, and counts no frame read.
TEST_F(BoardTest, AFaultThatAnswersSuccessStandsInForTheWholeCall) {
    m_board->StepFrames(5);
    auto capture = Capture("Cam1");
    void* out = nullptr;
    ASSERT_EQ(com::CoCreateInstance(CLSID_HBImageScaler, nullptr, 0, IStretchImage::iid, &out), S_OK);
    auto scaler = ComPtr<IStretchImage>::Adopt(static_cast<IStretchImage*>(out));
    const std::vector<uint8_t> source(64 * 36 * 2, 0x10);
    struct Case {
        const char* method;
        std::function<HRESULT(uint8_t* buffer)> call;
    };
    // Each case is one method that writes a picture into the caller's buffer, wrapped so that the
    // same loop can call it twice. The frame variables are local to the lambdas because the calls
    // write to them.
    const std::vector<Case> cases = {
        {"ReadVideoFrame",
         [&](uint8_t* buffer) {
             int64_t frame = 4;
             return capture->ReadVideoFrame(&frame, buffer, 128, HBReadMode_UYVY);
         }},
        {"HBReadVideoFrameDataExI",
         [&](uint8_t* buffer) {
             int64_t read = 0;
             return capture->HBReadVideoFrameDataExI(buffer, 64 * 36 * 2, 128, 0, 0, 64, 36, 4, &read,
                                                     HBReadMode_UYVY);
         }},
        {"HBReadVideoFieldData",
         [&](uint8_t* buffer) { return capture->HBReadVideoFieldData(4, buffer, 128); }},
        {"Stretch",
         [&](uint8_t* buffer) {
             return scaler->Stretch(buffer, source.data(), 64, 36, 64, 36, 128, 128, HBStretchFormat_UYVY);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // No calls are let through first and one is affected, so the very next call of the method
        // gets the S_OK without doing its work.
        m_board->AddFault({"", c.method, 0, 1, S_OK});
        const int64_t read = m_board->FramesRead("Cam1");
        // The buffer is filled with a marker byte. If all the bytes still have it after the call,
        // nothing was written.
        std::vector<uint8_t> buffer(64 * 36 * 2, 0x5A);
        ASSERT_EQ(c.call(buffer.data()), S_OK);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), static_cast<std::ptrdiff_t>(buffer.size()));
        EXPECT_EQ(m_board->FramesRead("Cam1"), read);
        // The fault is spent: the next call does its work.
        ASSERT_EQ(c.call(buffer.data()), S_OK);
        EXPECT_NE(std::count(buffer.begin(), buffer.end(), 0x5A), static_cast<std::ptrdiff_t>(buffer.size()));
        const auto calls = m_board->Calls(c.method);
        ASSERT_GE(calls.size(), 2u);
        // The last entry is the real call just made, so the one before it is the call that the
        // fault answered.
        EXPECT_EQ(calls[calls.size() - 2].result, S_OK);
    }
}

// A picture buffer the board composes into is used again only once every holder has let it go,
// on whatever thread; one let go after its pool is gone is freed.
TEST(PicturePool, ABufferIsUsedAgainOnlyOnceItsLastHolderLetsItGo) {
    auto pool = std::make_shared<PicturePool>();
    auto first = pool->Take(16);
    auto second = pool->Take(16);
    EXPECT_NE(first, second);
    const auto* firstBytes = first.get();
    // A second owner of the same buffer. Letting go of the first must not return the buffer to the
    // pool while this one remains.
    SharedPicture reader = first;
    first.reset();
    EXPECT_EQ(pool->FreeCount(), 0u) << "a reader still holds it";
    // The last reference is dropped on another thread. The join makes sure this has happened
    // before the count is read.
    std::thread([held = std::move(reader)]() mutable { held.reset(); }).join();
    EXPECT_EQ(pool->FreeCount(), 1u);
    const auto again = pool->Take(16);
    // The same address shows that the buffer was reused and not allocated again.
    EXPECT_EQ(again.get(), firstBytes);
    EXPECT_EQ(pool->Take(32)->size(), 32u) << "a buffer of another size is made anew";
    // The pool goes first while second still holds a buffer from it, so letting that buffer go
    // must not need the pool any more.
    pool.reset();
    second.reset();
}

// NextObject walks the objects of one type: the counter starts at 0, each call moves it on and
// fills the description, and a result other than S_OK ends the walk. Object numbers therefore
// start at 1.
TEST_F(BoardTest, ExtensionManagerWalksEachTypeWithLocations) {
    auto manager = ExtMgr();
    struct Case {
        int32_t type;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {HBObjType_TitleTarget, {"PGM", "PST"}},
        {HBObjType_VideoSrc, {"Cam1", "Cam2", "PGM Loopback"}},
        {HBObjType_Board, {"HB-Test"}},
        {HBObjType_VideoMixSrc, {}},
    };
    for (const Case& c : cases) {
        int32_t counter = 0;
        HBObjectDesc desc{};
        std::vector<std::string> names;
        while (manager->NextObject(c.type, &counter, &desc) == S_OK) {
            EXPECT_EQ(desc.number, counter);
            com::Bstr name;
            ASSERT_EQ(manager->GetObjectFullName(c.type, counter, name.ReleaseAndGetAddressOf()), S_OK);
            names.push_back(name.Utf8());
        }
        EXPECT_EQ(names, c.names) << "type " << c.type;
    }
    // A title target and its loopback share their location numbers.
    int32_t counter = 0;
    HBObjectDesc target{};
    ASSERT_EQ(manager->NextObject(HBObjType_TitleTarget, &counter, &target), S_OK);
    // The counter holds the number of the last object seen, so 2 makes the next call return the
    // third video source, PGM Loopback.
    counter = 2;
    HBObjectDesc source{};
    ASSERT_EQ(manager->NextObject(HBObjType_VideoSrc, &counter, &source), S_OK);
    EXPECT_EQ(target.locationFirst, source.locationFirst);
    EXPECT_EQ(target.locationSecond, source.locationSecond);

    ComPtr<IUnknown> board;
    // This lookup takes an index from 0, while the numbers given by NextObject start at 1.
    ASSERT_EQ(manager->get_HBObjectByIndex(0, HBObjType_Board, board.ReleaseAndGetAddressOf()), S_OK);
    uint32_t lines = 0;
    ASSERT_EQ(board.As<IHBBoardDynSettingsSrv>()->GetDynSetting(HBDynSetting_TeletextLines, &lines), S_OK);
    EXPECT_EQ(lines, 384u);
    EXPECT_EQ(board.As<IHBCapture>(), nullptr);
    void* marshal = nullptr;
    // In COM an object offers IMarshal when it does its own marshalling between apartments. This
    // one must say that it doesn't.
    EXPECT_EQ(board->QueryInterface(com::IID_IMarshal, &marshal), com::E_NOINTERFACE);
}

TEST_F(BoardTest, ScalerAndDeinterlacerWorkOnUyvy) {
    void* out = nullptr;
    ASSERT_EQ(com::CoCreateInstance(CLSID_HBImageScaler, nullptr, 0, IStretchImage::iid, &out), S_OK);
    auto scaler = ComPtr<IStretchImage>::Adopt(static_cast<IStretchImage*>(out));
    std::vector<uint8_t> source(4 * 2 * 2);  // 4x2
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<uint8_t>(i);
    }
    std::vector<uint8_t> wide(8 * 4 * 2);
    // Scales 4 x 2 pixels to 8 x 4. The sizes are followed by the two strides, 16 bytes for the
    // target and 8 for the source.
    ASSERT_EQ(scaler->Stretch(wide.data(), source.data(), 8, 4, 4, 2, 16, 8, HBStretchFormat_UYVY), S_OK);
    EXPECT_EQ(wide[1], source[1]);
    EXPECT_EQ(wide[3], source[1]) << "each source pixel doubled";
    EXPECT_EQ(wide[16 * 3 + 5], source[8 + 3]);
    // A line of 8 pixels needs 16 bytes, so a target stride of 8 is refused.
    EXPECT_EQ(scaler->Stretch(wide.data(), source.data(), 8, 4, 4, 2, 8, 8, HBStretchFormat_UYVY),
              com::E_INVALIDARG);

    ASSERT_EQ(com::CoCreateInstance(CLSID_HBVideoDeinterlacer, nullptr, 0, IVideoDeinterlacer::iid, &out),
              S_OK);
    auto deinterlacer = ComPtr<IVideoDeinterlacer>::Adopt(static_cast<IVideoDeinterlacer*>(out));
    ASSERT_EQ(deinterlacer->Initialize(1), S_OK);
    std::vector<uint8_t> picture(4 * 4 * 2);
    for (int line = 0; line < 4; ++line) {
        // Fills each line with its own number, so a byte in the output tells which input line it
        // came from.
        std::fill_n(picture.begin() + line * 8, 8, static_cast<uint8_t>(line));
    }
    ASSERT_EQ(deinterlacer->PushPicture(picture.data(), 4, 4, 8, 5), S_OK);
    std::vector<uint8_t> field(picture.size());
    EXPECT_EQ(deinterlacer->GetFieldPicture(0, field.data(), 8), com::E_FAIL) << "one picture of latency";
    std::vector<uint8_t> next(picture.size(), 9);
    ASSERT_EQ(deinterlacer->PushPicture(next.data(), 4, 4, 8, 5), S_OK);
    ASSERT_EQ(deinterlacer->GetFieldPicture(1, field.data(), 8), S_OK);
    EXPECT_EQ(field[0], 1);
    EXPECT_EQ(field[8], 1);
    EXPECT_EQ(field[16], 3);
}

// Queues pictures and reads captured frames from two threads while the main thread steps the
// board. The final check is that the monitored frames still follow one another without a gap or a
// repeat.
TEST_F(BoardTest, CallsFromManyThreadsKeepTheBoardConsistent) {
    auto region = BackgroundRegion(u"Head1", 10, 64);
    ASSERT_EQ(region->Animate(1, 1, 0), S_OK);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        int32_t frame = 0;
        while (!stop) {
            // The number moves on only when the picture was taken, so one refused by a full FIFO
            // is offered again on the next pass.
            if (AddPicture(region.Get(), 1, frame) == S_OK) {
                ++frame;
            }
            KRTitleRegionParams status{};
            region->GetStatus(&status);
        }
    });
    std::thread reader([&] {
        auto capture = Capture("Cam1");
        while (!stop) {
            int64_t newest = 0, time = 0;
            capture->HBGetVideoTime(&newest, &time);
            HBFrameInfo info{};
            capture->GetFrameInfo(newest, &info);
        }
    });
    for (int i = 0; i < 50; ++i) {
        m_board->StepFrames(1);
    }
    // Both threads are joined before the assertions below: a failed one returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    stop = true;
    producer.join();
    reader.join();
    const auto frames = m_board->Monitor("PGM");
    ASSERT_FALSE(frames.empty());
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].frame, frames[i - 1].frame + 1);
    }
}

}  // namespace
}  // namespace hbsdk::testing
