// The channel's entry points to the four graphics-engine records, one per channel index.

#include <array>
#include <cstdint>
#include <cstdlib>

#include "common/Logging.h"
#include "graphics/GlyphonGraphics.h"
#include "graphics/IDskPlayer.h"

namespace {

constexpr uint16_t kEnginePortBase = 5565;

// The engine of channel index i connects to 5565 + i. CORVANEW_ENGINE_PORT_BASE moves that block,
// so that a second service (or a test run) beside a running one does not take its engines' ports.
uint16_t EnginePortBase() {
    const char* configured = std::getenv("CORVANEW_ENGINE_PORT_BASE");
    if (!configured || !*configured) {
        return kEnginePortBase;
    }
    char* end = nullptr;
    const long base = std::strtol(configured, &end, 10);
    if (*end != '\0' || base < 1 || base > 65535 - GlyphonGraphics::kEngineCount) {
        DebugPrint("CORVANEW_ENGINE_PORT_BASE='%s' is no port: the engines use %d and up\n", configured,
                   static_cast<int>(kEnginePortBase));
        return kEnginePortBase;
    }
    return static_cast<uint16_t>(base);
}

// Made on first use and kept until the process ends: an engine reconnects to the same record
// whenever its channel is restarted.
std::shared_ptr<GlyphonGraphics> Engine(int engine) {
    static const std::array<std::shared_ptr<GlyphonGraphics>, GlyphonGraphics::kEngineCount> engines = [] {
        std::array<std::shared_ptr<GlyphonGraphics>, GlyphonGraphics::kEngineCount> made;
        sGlyphonLinkSettings settings;
        settings.basePort = EnginePortBase();
        for (int i = 0; i < GlyphonGraphics::kEngineCount; ++i) {
            made[i] = std::make_shared<GlyphonGraphics>(i, settings);
        }
        return made;
    }();
    if (engine < 0 || engine >= GlyphonGraphics::kEngineCount) {
        return nullptr;
    }
    return engines[engine];
}

}  // namespace

std::shared_ptr<IDskPlayer> CreateGlyphonWrapper(int engine, int layer, int head,
                                                 const sGlyphonInitValues& values,
                                                 std::shared_ptr<ILogger> logger) {
    std::shared_ptr<GlyphonGraphics> record = Engine(engine);
    if (!record) {
        LogPrint(logger, eLogLevel_Error, "CreateGlyphonWrapper(%d, %d, %d) ERROR - no graphics engine %d\n",
                 engine, layer, head, engine);
        return nullptr;
    }
    if (!record->HasTitleTimes() && !record->Init(values, logger)) {
        return nullptr;
    }
    return record->CreateWrapper(layer, head);
}

void StartGlyphon(int engine, int32_t PGM_delay_ms) {
    if (std::shared_ptr<GlyphonGraphics> record = Engine(engine)) {
        record->Start(PGM_delay_ms);
    }
}

void InitGlyphonResetLayers(int engine, const std::string& ignore_reset_layers, int32_t reset_cue,
                            int32_t reset_play) {
    if (std::shared_ptr<GlyphonGraphics> record = Engine(engine)) {
        record->InitResetLayersInfo(ignore_reset_layers, reset_cue, reset_play);
    }
}

void ExitGlyphon(int engine) {
    if (std::shared_ptr<GlyphonGraphics> record = Engine(engine)) {
        record->Exit();
    }
}
