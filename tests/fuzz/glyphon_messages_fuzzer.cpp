// The graphics engine's bytes: cut in two reads at a place the input chooses, every message
// dispatched to a handler that takes answers and script commands as the link does, and the same
// reads fed to an engine record with heads and tables, as its loop feeds them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "graphics/GlyphonGraphics.h"
#include "graphics/GlyphonMessages.h"
#include "hbsdk/VirtualBoard.h"

namespace {

class Handler : public IGlyphonMessageHandler {
public:
    void OnEngineText(const std::string& text) override { ClassifyEngineText(text); }
    void OnAnswer(const CCommandAnswer& answer) override {
        (void)answer.GetId();
        (void)answer.GetType();
    }
    bool OnScriptCommand(const nlohmann::json& command) override {
        const auto params = command.find("params");
        return params != command.end() && params->is_object();
    }
};

// A started record on a virtual board that no engine connects to: answers, script commands and
// texts act on its heads and tables as the loop would let them.
GlyphonGraphics& Record() {
    static const std::shared_ptr<GlyphonGraphics> record = [] {
        hbsdk::BoardConfig config;
        config.boards.push_back({});
        hbsdk::TitleTargetConfig pgm;
        pgm.name = "PGM";
        pgm.width = 64;
        pgm.height = 36;
        config.titleTargets.push_back(pgm);
        static hbsdk::VirtualBoard board(config, std::make_shared<hbsdk::SteppedClock>());
        static std::vector<com::ClassRegistration> registrations = board.Register();
        auto made = std::make_shared<GlyphonGraphics>(0, sGlyphonLinkSettings{SystemTickCount, 0});
        sGlyphonInitValues values;
        values.pgm = "PGM";
        values.dskFolder = "/dsk";
        if (!made->Init(values, nullptr)) {
            std::abort();
        }
        static std::vector<std::shared_ptr<IDskPlayer>> heads;
        for (int layer = 0; layer < 2; ++layer) {
            heads.push_back(made->CreateWrapper(layer, 0));
            heads.push_back(made->CreateWrapper(layer, 1));
        }
        made->Start(0);
        return made;
    }();
    return *record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t cut = data[0] % size;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    GlyphonMessageCutter cutter;
    Handler handler;
    for (const auto& message : cutter.Cut(bytes, cut)) {
        DispatchGlyphonMessage(message, handler, nullptr);
    }
    for (const auto& message : cutter.Cut(bytes + cut, size - 1 - cut)) {
        DispatchGlyphonMessage(message, handler, nullptr);
    }
    const std::vector<int32_t> lastIds = {1, 2, 3, 4};
    Record().ParseReceived(bytes, cut, lastIds);
    Record().ParseReceived(bytes + cut, size - 1 - cut, lastIds);
    return 0;
}
