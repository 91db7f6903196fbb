// Every picture layout the writer takes reaches the file whole: the test pictures, written in each layout
// through the AVC encoder (which takes the planes where they lie) and the MPEG-2 encoder (which takes a
// planar picture as one buffer), decode in ffmpeg with each plane's samples in their places.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "RecorderLikeWriter.h"
#include "TestFolder.h"
#include "TestPicture.h"

namespace {

using writertest::Recording;

// The name becomes part of the generated test's name, so it must be unique among the layouts and
// hold only letters, digits or underscores, the characters googletest takes there.
struct Layout {
    const char* name;
    int pixelFormat;
};

constexpr Layout kLayouts[] = {
    {"Uyvy", writertest::kUyvy}, {"Yuy2", writertest::kYuy2}, {"Yvyu", writertest::kYvyu},
    {"V210", writertest::kV210}, {"I420", writertest::kI420}, {"Yv12", writertest::kYv12},
    {"Imc2", writertest::kImc2}, {"Imc4", writertest::kImc4}, {"Nv12", writertest::kNv12},
    {"P010", writertest::kP010}, {"X010", writertest::kX010}, {"I422", writertest::kI422},
    {"X210", writertest::kX210}, {"P210", writertest::kP210}, {"Bgra", writertest::kBgra},
    {"Bgr3", writertest::kBgr3},
};

enum class Encoder { AvcLongGop422, D10 };

// Fills in everything but the path, which the caller sets. Two frames without sound are enough,
// because only the placing of picture samples is checked.
Recording Make(Encoder encoder, int pixelFormat) {
    Recording r;
    r.pixelFormat = pixelFormat;
    r.soundChannels = 0;
    r.frames = 2;
    if (encoder == Encoder::AvcLongGop422) {
        r.codec = "libx264";
        r.profileOption = "profile=AVC_LONGG_CLASS_G50";
        r.presetOption = "preset=HIGH_422";
        // At 160x90 the chroma planes of a 4:2:0 layout are 80 by 45, so their line count is odd;
        // the D10 picture gives 360 by 288.
        r.width = 160;
        r.height = 90;
        r.fieldOrder = 1;
    } else {
        r.codec = "mpeg2video";
        r.profileOption = "profile=D10_50";
        r.presetOption = "preset=D10_50";
        r.width = 720;
        r.height = 576;
        r.fieldOrder = 10;
    }
    return r;
}

// googletest finds the PrintTo overloads by argument lookup and uses them to show the parameters
// of a failing test.
void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.name;
}

void PrintTo(Encoder encoder, std::ostream* out) {
    *out << (encoder == Encoder::D10 ? "D10" : "AVC 4:2:2");
}

class McWriterLayouts : public ::testing::TestWithParam<std::tuple<Layout, Encoder>> {};

TEST_P(McWriterLayouts, EveryPlaneReachesTheFile) {
    const auto& [layout, encoder] = GetParam();
    // Declared before the loaded writer and so destroyed after it: the folder outlives whatever
    // the writer still does when it goes.
    TestFolder folder;
    Recording r = Make(encoder, layout.pixelFormat);
    r.path = folder / "layout.mxf";
    writertest::LoadedWriter loaded;
    ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
    // An empty string means success. Comparing with it puts the writer's own text into the
    // failure, and the assertion ends the test before the file is decoded.
    ASSERT_EQ(writertest::WriteRecording(*loaded.Writer(), r), "");
    EXPECT_EQ(writertest::PictureFaults(r), "");
}

// Sixteen layouts with two encoders give 32 tests.
INSTANTIATE_TEST_SUITE_P(AllLayouts, McWriterLayouts,
                         ::testing::Combine(::testing::ValuesIn(kLayouts),
                                            ::testing::Values(Encoder::AvcLongGop422, Encoder::D10)),
                         [](const auto& info) {
                             // Builds names such as UyvyToAvc422. PrintTo's "AVC 4:2:2" could not
                             // serve here, since its spaces and colons are not allowed in a test
                             // name.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Encoder::D10 ? "ToD10" : "ToAvc422");
                         });

}  // namespace
