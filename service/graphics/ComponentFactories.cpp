// The channel's entry points to the four graphics-engine records, one per channel index.

#include <array>

#include "common/Logging.h"
#include "graphics/GlyphonGraphics.h"
#include "graphics/IDskPlayer.h"

namespace {

// Made on first use and kept until the process ends: an engine reconnects to the same record
// whenever its channel is restarted.
std::shared_ptr<GlyphonGraphics> Engine(int engine) {
    static const std::array<std::shared_ptr<GlyphonGraphics>, GlyphonGraphics::kEngineCount> engines = [] {
        std::array<std::shared_ptr<GlyphonGraphics>, GlyphonGraphics::kEngineCount> made;
        for (int i = 0; i < GlyphonGraphics::kEngineCount; ++i) {
            made[i] = std::make_shared<GlyphonGraphics>(i);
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
