// What the virtual board spends rendering one 1080i25 output frame and composing its picture
// with the layers a channel usually has on air, as a share of one core (a frame lasts 40 ms).
//
//   board_render_bench [--frames N]
//
// The layers are those of a programme output: the delayed main input at the bottom, a file
// head on air, a second head dissolving over it, a fill-and-key layer on top (BGRA with its
// key), and the data-only regions of the SCTE and teletext senders; the live regions are off
// air. Each case adds layers to the one before it. The pictures are queued outside the timing,
// as the players queue them on their own threads; the figure is the board's render pass, which
// composes the frame's picture as it does for an output with a connector or a loopback, and a
// copy of that picture taken out.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "com/ComPtr.h"
#include "hbsdk/HBSdk.h"
#include "hbsdk/VirtualBoard.h"

namespace {

using namespace hbsdk;

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr double kFrameSeconds = 0.04;

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const char* kBoardJson = R"({
  "renderLead": 2,
  "monitorFrames": 4,
  "pictureFrames": 2,
  "titleTargets": [
    {"name": "Main", "width": 1920, "height": 1080, "frameRate": 25, "audioLanguages": 3,
     "liveRegions": [{"name": "Input1", "input": "Input1", "layer": 50},
                     {"name": "Input2", "input": "Input2", "layer": 60}]}
  ],
  "videoSources": [
    {"name": "Input1", "width": 1920, "height": 1080, "frameRate": 25, "channels": 2},
    {"name": "Input2", "width": 1920, "height": 1080, "frameRate": 25, "channels": 2}
  ]
})";

// One region of the output with the picture it is given every frame.
struct Layer {
    std::u16string name;
    int32_t layer;
    int32_t format;
    int32_t level;
    bool dataOnly;
    std::vector<uint8_t> picture;
    com::ComPtr<IKRTitleRegionEx2> region;
};

std::vector<uint8_t> UyvyPicture(uint8_t luma) {
    std::vector<uint8_t> picture(static_cast<size_t>(kWidth) * kHeight * 2);
    for (size_t i = 0; i < picture.size(); i += 4) {
        picture[i] = 110;
        picture[i + 1] = luma;
        picture[i + 2] = 140;
        picture[i + 3] = static_cast<uint8_t>(luma + (i / 4) % 7);
    }
    return picture;
}

// A graphic: a lower third opaque, a soft edge above it, clear elsewhere.
std::vector<uint8_t> KeyedPicture() {
    std::vector<uint8_t> picture(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int32_t line = 0; line < kHeight; ++line) {
        // Bottom line first.
        const int32_t shownLine = kHeight - 1 - line;
        const uint8_t alpha = shownLine > 800   ? 255
                              : shownLine > 760 ? static_cast<uint8_t>((shownLine - 760) * 6)
                                                : 0;
        for (int32_t x = 0; x < kWidth; ++x) {
            uint8_t* pixel = picture.data() + (static_cast<size_t>(line) * kWidth + x) * 4;
            pixel[0] = 200;
            pixel[1] = static_cast<uint8_t>(x);
            pixel[2] = 40;
            pixel[3] = alpha;
        }
    }
    return picture;
}

class Bench {
public:
    Bench()
        : m_clock(std::make_shared<SteppedClock>()),
          m_board(BoardConfig::Parse(kBoardJson), m_clock),
          m_registrations(m_board.Register()) {
        void* out = nullptr;
        com::CoCreateInstance(CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL, IHBExtMgr::iid, &out);
        auto manager = com::ComPtr<IHBExtMgr>::Adopt(static_cast<IHBExtMgr*>(out));
        int32_t counter = 0;
        HBObjectDesc desc{};
        manager->NextObject(HBObjType_TitleTarget, &counter, &desc);
        manager->get_HBObjectByIndex(counter - 1, HBObjType_TitleTarget, m_target.ReleaseAndGetAddressOf());
        auto named = m_target.As<IKRTitleNamedRegions>();
        named->SetRegionAlfa(u"Input1", 0);
        named->SetRegionAlfa(u"Input2", 0);
    }

    void Add(Layer layer) {
        auto background = m_target.As<IKRTitleSurfaceBackground>();
        com::ComPtr<IUnknown> created;
        background->CreateTitleBackgroundRegion(layer.name.c_str(), layer.layer, 0, 8,
                                                created.ReleaseAndGetAddressOf());
        layer.region = created.As<IKRTitleRegionEx2>();
        KRTitleRegionParams params{};
        params.level = layer.level;
        layer.region->SetParams(HBRegionParam_Level, nullptr, &params);
        if (layer.dataOnly) {
            auto mix = created.As<IKRTitleRegionMix>();
            mix->SetActive(1);
            mix->SetLevel(0.0);
        }
        layer.region->Animate(1, 1, 0);
        m_layers.push_back(std::move(layer));
    }

    // Renders `frames` frames; the board's CPU time per frame, in seconds.
    double Run(int frames) {
        double spent = 0;
        for (int i = 0; i < frames; ++i) {
            for (Layer& layer : m_layers) {
                KRTitleRegionParams status{};
                layer.region->GetStatus(&status);
                const int32_t bytesPerPixel = layer.format == HBShotFormat_BGRA ? 4 : 2;
                // The senders' regions carry a token picture of 16 x 2.
                const int32_t width = layer.dataOnly ? 16 : kWidth;
                const int32_t height = layer.dataOnly ? 2 : kHeight;
                const KRTitleShot shot{0, layer.format, status.playedFrames, width, height, 255, 0};
                layer.region->AddShot(layer.format, layer.picture.data(),
                                      static_cast<uint32_t>(width * height * bytesPerPixel),
                                      width * bytesPerPixel, &shot);
            }
            const double before = ThreadCpuSeconds();
            m_board.StepFrames(1);
            const std::vector<uint8_t> picture = m_board.Picture("Main", m_board.RenderFrame("Main") - 1);
            spent += ThreadCpuSeconds() - before;
            if (picture.empty()) {
                std::fprintf(stderr, "board_render_bench: no picture composed\n");
                std::exit(1);
            }
        }
        return spent / frames;
    }

private:
    std::shared_ptr<SteppedClock> m_clock;
    VirtualBoard m_board;
    std::vector<com::ClassRegistration> m_registrations;
    com::ComPtr<IUnknown> m_target;
    std::vector<Layer> m_layers;
};

}  // namespace

int main(int argc, char** argv) {
    int frames = 250;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
            frames = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--frames N]\n", argv[0]);
            return 2;
        }
    }
    struct Case {
        const char* what;
        std::vector<Layer> added;
    };
    std::vector<Case> cases;
    cases.push_back({"delayed input and a head on air",
                     {{u"Main2PGM", -1000, HBShotFormat_UYVY, 255, false, UyvyPicture(60), {}},
                      {u"Player1_Head1", 10, HBShotFormat_UYVY, 255, false, UyvyPicture(120), {}},
                      {u"SCTE", 2000, HBShotFormat_UYVY, 255, true, UyvyPicture(16), {}},
                      {u"Teletext", 2001, HBShotFormat_UYVY, 255, true, UyvyPicture(16), {}}}});
    cases.push_back({"+ a second head dissolving over it",
                     {{u"Player2_Head1", 20, HBShotFormat_UYVY, 128, false, UyvyPicture(200), {}}}});
    cases.push_back({"+ a fill-and-key layer on top",
                     {{u"FillKey1", 1106, HBShotFormat_BGRA, 255, false, KeyedPicture(), {}}}});

    Bench bench;
    std::printf("board render and picture composition per 1080i25 frame (%d frames each):\n", frames);
    for (Case& c : cases) {
        for (Layer& layer : c.added) {
            bench.Add(std::move(layer));
        }
        bench.Run(10);
        const double perFrame = bench.Run(frames);
        std::printf("  %-40s %7.2f ms  %5.1f%% of one core\n", c.what, perFrame * 1e3,
                    100.0 * perFrame / kFrameSeconds);
    }
    return 0;
}
