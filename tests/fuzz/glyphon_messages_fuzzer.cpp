// The graphics engine's bytes: cut in two reads at a place the input chooses, every message
// dispatched to a handler that takes answers and script commands as the link does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "graphics/GlyphonMessages.h"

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
    return 0;
}
