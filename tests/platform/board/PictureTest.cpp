// What an output's picture is made of: every visible region and live region blended by its
// level in layer order, keyed pictures through their alpha, on the output and its loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "BoardFixture.h"

namespace hbsdk::testing {
namespace {

// Puts shots of known colours into regions at chosen layers and levels, steps the board, and
// compares pixels of the rendered picture with values worked out here. A region gets its shot,
// then its parameters, then Animate, and shows up only once StepFrames has rendered a frame.
// RenderFrame gives the number of the next frame to render, so the frame just rendered is that
// number minus one. The loopback is read through a capture three frames later, and waiting for it
// moves the board on. Blends are checked to within one step per component, because rounding may
// differ.
constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 36;

// Members are in the order Cb, Y, Cr, so kDark{100, 40, 150} has luma 40. They are int, wider than
// the stored bytes, so differences in IsBlend can go negative.
struct Uyvy {
    int cb;
    int y;
    int cr;
};

std::vector<uint8_t> FlatUyvy(Uyvy colour) {
    std::vector<uint8_t> picture(kWidth * kHeight * 2);
    // Four bytes carry two pixels as Cb, Y, Cr, Y. The even width keeps a pair from straddling two
    // lines.
    for (size_t i = 0; i < picture.size(); i += 4) {
        picture[i] = static_cast<uint8_t>(colour.cb);
        picture[i + 1] = static_cast<uint8_t>(colour.y);
        picture[i + 2] = static_cast<uint8_t>(colour.cr);
        picture[i + 3] = static_cast<uint8_t>(colour.y);
    }
    return picture;
}

// The colour of pixel (x, y) of a UYVY picture of the test size.
Uyvy PixelOf(const std::vector<uint8_t>& picture, int32_t x, int32_t y) {
    // Rounds x down to the even pixel that starts its pair, as both pixels share one Cb and one
    // Cr. Pixel (33, 17) has its pair at (17 * 64 + 32) * 2 = 2240: Cb at 2240, Cr at 2242 and its
    // own luma at 2243. There is no bounds check, so x and y must lie inside a full-size picture.
    const size_t pair = (static_cast<size_t>(y) * kWidth + (x & ~1)) * 2;
    return {picture[pair], picture[pair + 1 + (x & 1) * 2], picture[pair + 2]};
}

// What a mixer shows of `over` at `level` on `under`: within one step of rounding.
::testing::AssertionResult IsBlend(Uyvy shown, Uyvy over, Uyvy under, double level) {
    // Level 255 gives `a` alone and 0 gives `b` alone. kBright over kDark at 128 has luma (200 *
    // 128 + 40 * 127) / 255 = 120.3, so 119 to 121 passes. The level is a double because a fade
    // passes through halves such as 25.5.
    const auto mix = [&](int a, int b) { return (a * level + b * (255 - level)) / 255; };
    const Uyvy expected{static_cast<int>(std::lround(mix(over.cb, under.cb))),
                        static_cast<int>(std::lround(mix(over.y, under.y))),
                        static_cast<int>(std::lround(mix(over.cr, under.cr)))};
    if (std::abs(shown.cb - expected.cb) <= 1 && std::abs(shown.y - expected.y) <= 1 &&
        std::abs(shown.cr - expected.cr) <= 1) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "shows " << shown.cb << "/" << shown.y << "/" << shown.cr << ", a blend at " << level << " is "
           << expected.cb << "/" << expected.y << "/" << expected.cr;
}

class Picture : public BoardTest {
protected:
    // Alpha 0 takes Cam1 and Cam2 out of the picture, so a test sees only the regions it adds; the
    // live region test raises Cam1 again. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        BoardTest::SetUp();
        m_named = Target().As<IKRTitleNamedRegions>();
        // The live regions show their inputs fully until told otherwise.
        ASSERT_EQ(m_named->SetRegionAlfa(u"Cam1", 0), com::S_OK);
        ASSERT_EQ(m_named->SetRegionAlfa(u"Cam2", 0), com::S_OK);
    }

    // A region shown from the next rendered frame at `level`, with a picture of `colour`
    // (a flat line when `flat`).
    com::ComPtr<IKRTitleRegionEx2> Shown(const std::u16string& name, int32_t layer, Uyvy colour,
                                         int32_t level, bool flat = false) {
        auto region = BackgroundRegion(name, layer, 4);
        const std::vector<uint8_t> picture = FlatUyvy(colour);
        const KRTitleShot shot{0, HBShotFormat_UYVY, 0, kWidth, kHeight, 255, 0};
        // When flat, one line of 128 bytes is given with a stride of 0, so the same bytes serve
        // for all 36 lines the shot declares. The checks are EXPECT because ASSERT needs a
        // function returning void.
        EXPECT_EQ(region->AddShot(HBShotFormat_UYVY, picture.data(),
                                  flat ? kWidth * 2 : static_cast<uint32_t>(picture.size()),
                                  flat ? 0 : kWidth * 2, &shot),
                  com::S_OK);
        KRTitleRegionParams params{};
        params.level = level;
        EXPECT_EQ(region->SetParams(HBRegionParam_Level, nullptr, &params), com::S_OK);
        EXPECT_EQ(region->Animate(1, 1, 0), com::S_OK);
        return region;
    }

    // The loopback's picture of the input frame that carries output frame `frame` (three frames
    // later), stepping on until the board has captured it.
    std::vector<uint8_t> LoopbackOf(int64_t frame) {
        // Ends once RenderFrame reaches frame + 5: for frame 10 the input frame is 13 and the
        // board steps until RenderFrame is 15. Callers must expect the output to have moved on,
        // and read frame numbers again afterwards.
        while (m_board->RenderFrame("PGM") - 2 < frame + 3) {
            m_board->StepFrames(1);
        }
        auto capture = Capture("PGM Loopback");
        // Passed by address, so the call can change it; the check after the read proves that the
        // frame delivered is the one asked for.
        int64_t wanted = frame + 3;
        std::vector<uint8_t> picture(kWidth * kHeight * 2);
        EXPECT_EQ(capture->ReadVideoFrame(&wanted, picture.data(), kWidth * 2, HBReadMode_UYVY), com::S_OK);
        EXPECT_EQ(wanted, frame + 3);
        return picture;
    }

    com::ComPtr<IKRTitleNamedRegions> m_named;
};

// The two colours differ in every component, with Cb and Y rising from dark to bright while Cr
// falls, so swapped chroma or a wrong source shows up.
const Uyvy kDark{100, 40, 150};
const Uyvy kBright{160, 200, 90};

TEST_F(Picture, EachRegionIsBlendedOverTheOnesBelowByItsLevel) {
    // Covers both ends, their neighbours and the middle, where rounding or a shortcut for clear
    // and opaque would go wrong first.
    for (const int32_t level : {0, 1, 64, 127, 128, 200, 254, 255}) {
        SCOPED_TRACE(level);
        auto lower = Shown(u"Lower", 100, kDark, 255);
        auto upper = Shown(u"Upper", 110, kBright, level, true);
        m_board->StepFrames(1);
        const int64_t frame = m_board->RenderFrame("PGM") - 1;
        const std::vector<uint8_t> picture = m_board->Picture("PGM", frame);
        ASSERT_EQ(picture.size(), static_cast<size_t>(kWidth * kHeight * 2));
        // The first pixel, one inside and the last. Two have an odd x, so both lumas of a pair are
        // covered; (63, 35) ends at byte 4607 of 4608.
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {33, 17}, {63, 35}}) {
            EXPECT_TRUE(IsBlend(PixelOf(picture, x, y), kBright, kDark, level)) << x << "," << y;
        }
        // The next level uses the same names and layers again, so both regions are released before
        // the round ends.
        auto release = Target().As<IKRTitleTargetRegions>();
        ASSERT_EQ(release->ReleaseRegion(u"Lower", 1), com::S_OK);
        ASSERT_EQ(release->ReleaseRegion(u"Upper", 1), com::S_OK);
    }
}

TEST_F(Picture, AFadeIsSeenOnTheLoopbackFrameByFrame) {
    auto lower = Shown(u"Lower", 100, kDark, 255);
    auto upper = Shown(u"Upper", 110, kBright, 0);
    m_board->StepFrames(1);
    KRTitleRegionParams status{};
    // Fills in playedFrames, which the fade is timed from; the same structure then goes back as
    // the parameters.
    ASSERT_EQ(upper->GetStatus(&status), com::S_OK);
    // Ten frames of fade, starting two region frames on.
    status.level = 255;
    // Counted in the region's own frames, while fadeStart below is the same moment in output
    // frames. With playedFrames at 1 and RenderFrame at 100, the fade runs over region frames 3 to
    // 13 and output frames 102 to 112.
    status.fromFrame = status.playedFrames + 2;
    status.toFrame = status.fromFrame + 10;
    ASSERT_EQ(upper->SetParams(HBRegionParam_AnimateLevel, nullptr, &status), com::S_OK);
    const int64_t fadeStart = m_board->RenderFrame("PGM") + 2;
    // Starts one frame before the fade and ends one after it, so the held levels 0 and 255 are
    // checked too.
    for (int64_t frame = fadeStart - 1; frame <= fadeStart + 11; ++frame) {
        // Must come before MonitorFrame: the stepping inside it is what gets this frame rendered.
        const std::vector<uint8_t> looped = LoopbackOf(frame);
        const auto view = m_board->MonitorFrame("PGM", frame);
        ASSERT_TRUE(view);
        const double level = view->Region("Upper")->level;
        // Ten frames from 0 to 255 make 25.5 a frame: 102 at the fourth, 255 at the tenth.
        // Multiples of 25.5 are exact in a double, so plain equality works.
        EXPECT_EQ(level, std::clamp((frame - fadeStart) * 25.5, 0.0, 255.0)) << frame;
        EXPECT_TRUE(IsBlend(PixelOf(looped, 20, 20), kBright, kDark, level)) << frame;
    }
}

TEST_F(Picture, ALiveRegionIsBlendedByItsAlphaInItsLayer) {
    // Cam1 (layer 50) shows grey 56 with chroma 129/128 over a region at layer 10, under one
    // at layer 100.
    auto below = Shown(u"Below", 10, kDark, 255);
    ASSERT_EQ(m_named->SetRegionAlfa(u"Cam1", 128), com::S_OK);
    m_board->StepFrames(1);
    const Uyvy cam1{129, 56, 128};
    int64_t frame = m_board->RenderFrame("PGM") - 1;
    EXPECT_TRUE(IsBlend(PixelOf(m_board->Picture("PGM", frame), 30, 30), cam1, kDark, 128));
    // An opaque region in a higher layer hides both Cam1 and the region below. At level 255 the
    // blend is kBright alone, whatever is passed as the colour underneath.
    auto above = Shown(u"Above", 100, kBright, 255, true);
    m_board->StepFrames(1);
    frame = m_board->RenderFrame("PGM") - 1;
    EXPECT_TRUE(IsBlend(PixelOf(m_board->Picture("PGM", frame), 30, 30), kBright, kDark, 255));
}

TEST_F(Picture, AKeyedPictureShowsItsFillWhereItsAlphaIsAndWhatLiesBelowElsewhere) {
    auto below = Shown(u"Below", 100, kDark, 255);
    // A BGRA picture, bottom line first: clear on the left quarter, opaque on the right
    // quarter, half in between; white fill.
    auto keyed = BackgroundRegion(u"Keyed", 110, 4);
    std::vector<uint8_t> bgra(kWidth * kHeight * 4, 255);
    for (int32_t line = 0; line < kHeight; ++line) {
        for (int32_t x = 0; x < kWidth; ++x) {
            // Alpha is 0 for x 0 to 15, 128 for 16 to 47 and 255 from 48 on. Every line is alike,
            // so line order plays no part in this test.
            bgra[(line * kWidth + x) * 4 + 3] = x < 16 ? 0 : x >= 48 ? 255 : 128;
        }
    }
    const KRTitleShot shot{0, HBShotFormat_BGRA, 0, kWidth, kHeight, 255, 0};
    ASSERT_EQ(
        keyed->AddShot(HBShotFormat_BGRA, bgra.data(), static_cast<uint32_t>(bgra.size()), kWidth * 4, &shot),
        com::S_OK);
    KRTitleRegionParams params{};
    params.level = 255;
    ASSERT_EQ(keyed->SetParams(HBRegionParam_Level, nullptr, &params), com::S_OK);
    ASSERT_EQ(keyed->Animate(1, 1, 0), com::S_OK);
    m_board->StepFrames(1);
    const int64_t frame = m_board->RenderFrame("PGM") - 1;
    const Uyvy white{128, 235, 128};
    const std::vector<uint8_t> output = m_board->Picture("PGM", frame);
    // The output picture was taken before LoopbackOf steps the board. The pixels at x 4, 30 and 60
    // fall in the clear, half and opaque bands.
    for (const auto& picture : {output, LoopbackOf(frame)}) {
        EXPECT_TRUE(IsBlend(PixelOf(picture, 4, 10), white, kDark, 0));
        EXPECT_TRUE(IsBlend(PixelOf(picture, 30, 10), white, kDark, 128));
        EXPECT_TRUE(IsBlend(PixelOf(picture, 60, 10), white, kDark, 255));
    }
    // At half level the key lets through half as much.
    params.level = 128;
    // The region is already running, so new parameters without another Animate are enough for the
    // next rendered frame.
    ASSERT_EQ(keyed->SetParams(HBRegionParam_Level, nullptr, &params), com::S_OK);
    const int64_t halfFrame = m_board->RenderFrame("PGM");
    m_board->StepFrames(1);
    const std::vector<uint8_t> half = m_board->Picture("PGM", halfFrame);
    // Alpha and level multiply: 255 * 128 / 255 = 128 in the opaque band, a luma of about 138,
    // while the clear band stays at 0.
    EXPECT_TRUE(IsBlend(PixelOf(half, 60, 10), white, kDark, 128));
    EXPECT_TRUE(IsBlend(PixelOf(half, 4, 10), white, kDark, 0));
}

TEST_F(Picture, EachFormatIsLaidTheRightWayUp) {
    // Pictures light in their top half and dark in their bottom half: UYVY given top line
    // first, BGR24 and BGRA bottom line first, as the board reads them.
    struct Case {
        const char* what;
        int32_t format;
        int32_t bytesPerPixel;
        bool bottomLineFirst;
        // For UYVY these lumas are both written and expected. The BGR formats are filled with 255
        // and 0, and these are the lumas expected from that.
        int lightLuma;
        int darkLuma;
    };
    const std::vector<Case> cases = {
        {"UYVY", HBShotFormat_UYVY, 2, false, 200, 40},
        {"BGR24", HBShotFormat_BGR24, 3, true, 235, 16},
        {"BGRA", HBShotFormat_BGRA, 4, true, 235, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lineBytes = static_cast<size_t>(kWidth * c.bytesPerPixel);
        std::vector<uint8_t> bytes(lineBytes * kHeight);
        for (int32_t line = 0; line < kHeight; ++line) {
            const bool light = line < kHeight / 2;
            uint8_t* stored = bytes.data() + lineBytes * (c.bottomLineFirst ? kHeight - 1 - line : line);
            for (int32_t x = 0; x < kWidth; ++x) {
                uint8_t* pixel = stored + static_cast<size_t>(x) * c.bytesPerPixel;
                if (c.format == HBShotFormat_UYVY) {
                    // This byte is Cb in even pixels and Cr in odd ones, so writing 128 to both
                    // keeps the picture grey.
                    pixel[0] = 128;
                    pixel[1] = static_cast<uint8_t>(light ? c.lightLuma : c.darkLuma);
                } else {
                    // Equal blue, green and red make the result independent of channel order.
                    std::memset(pixel, light ? 255 : 0, 3);
                    if (c.bytesPerPixel == 4) {
                        pixel[3] = 255;
                    }
                }
            }
        }
        auto region = BackgroundRegion(u"Halves", 110, 4);
        const KRTitleShot shot{0, c.format, 0, kWidth, kHeight, 255, 0};
        ASSERT_EQ(region->AddShot(c.format, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                  static_cast<int32_t>(lineBytes), &shot),
                  com::S_OK);
        KRTitleRegionParams params{};
        params.level = 255;
        ASSERT_EQ(region->SetParams(HBRegionParam_Level, nullptr, &params), com::S_OK);
        ASSERT_EQ(region->Animate(1, 1, 0), com::S_OK);
        m_board->StepFrames(1);
        const std::vector<uint8_t> picture = m_board->Picture("PGM", m_board->RenderFrame("PGM") - 1);
        for (int32_t line = 0; line < kHeight; ++line) {
            const int expected = line < kHeight / 2 ? c.lightLuma : c.darkLuma;
            EXPECT_NEAR(PixelOf(picture, 10, line).y, expected, 1) << line;
        }
        ASSERT_EQ(Target().As<IKRTitleTargetRegions>()->ReleaseRegion(u"Halves", 1), com::S_OK);
    }
}

TEST_F(Picture, APictureShorterThanItsSizeOrPlacedFarOffShowsWhatItHasAndNoMore) {
    auto below = Shown(u"Below", 100, kDark, 255);
    struct Case {
        const char* what;
        int32_t format;
        int32_t width;
        int32_t lines;  // of bytes given
        int32_t x;
        int32_t y;
        // Lines counted from the top of the output; below them the dark region must show
        // unchanged.
        int32_t shownLines;
    };
    const std::vector<Case> cases = {
        {"ten lines of thirty-six", HBShotFormat_UYVY, kWidth, 10, 0, 0, 10},
        {"far right", HBShotFormat_UYVY, kWidth, kHeight, INT32_MAX - 8, 0, 0},
        {"far up", HBShotFormat_UYVY, kWidth, kHeight, 0, INT32_MIN + 1, 0},
        {"half above the top", HBShotFormat_UYVY, kWidth, kHeight, 0, -18, 18},
        {"keyed, an odd width", HBShotFormat_BGRA, kWidth - 1, kHeight, 0, 0, kHeight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto region = BackgroundRegion(u"Odd", 110, 4);
        const int32_t bytesPerPixel = c.format == HBShotFormat_BGRA ? 4 : 2;
        // Sized by the lines given, while the shot still declares kHeight: ten UYVY lines are
        // 1,280 bytes where 4,608 are declared. The fill of 255 makes the BGRA case opaque white.
        std::vector<uint8_t> bytes(static_cast<size_t>(c.width) * bytesPerPixel * c.lines, 255);
        if (c.format == HBShotFormat_UYVY) {
            bytes = FlatUyvy(kBright);
            bytes.resize(static_cast<size_t>(kWidth) * 2 * c.lines);
        }
        const KRTitleShot shot{0, c.format, 0, c.width, kHeight, 255, 0};
        ASSERT_EQ(region->AddShot(c.format, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                  c.width * bytesPerPixel, &shot),
                  com::S_OK);
        KRTitleRegionParams params{};
        params.level = 255;
        params.x = c.x;
        params.y = c.y;
        ASSERT_EQ(region->SetParams(HBRegionParam_Level | HBRegionParam_Position, nullptr, &params),
                  com::S_OK);
        ASSERT_EQ(region->Animate(1, 1, 0), com::S_OK);
        m_board->StepFrames(1);
        const std::vector<uint8_t> picture = m_board->Picture("PGM", m_board->RenderFrame("PGM") - 1);
        const Uyvy over = c.format == HBShotFormat_BGRA ? Uyvy{128, 235, 128} : kBright;
        for (int32_t line = 0; line < kHeight; ++line) {
            const double level = line < c.shownLines ? 255 : 0;
            EXPECT_TRUE(IsBlend(PixelOf(picture, 2, line), over, kDark, level)) << line;
            // The last pixel of an odd width shares its chroma with one the picture leaves out.
            const Uyvy last = PixelOf(picture, c.width - 1, line);
            // Puts the dark chroma on both sides so that only luma is compared. At width 63 the
            // last pixel is 62, whose pair partner 63 lies outside the picture.
            EXPECT_TRUE(IsBlend({kDark.cb, last.y, kDark.cr}, {kDark.cb, over.y, kDark.cr}, kDark, level))
                << line;
        }
        ASSERT_EQ(Target().As<IKRTitleTargetRegions>()->ReleaseRegion(u"Odd", 1), com::S_OK);
    }
}

}  // namespace
}  // namespace hbsdk::testing
