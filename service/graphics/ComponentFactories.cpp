// The graphics-engine entry points for a build that does not hold the engine link yet: no
// head can be made (and that is said), so a channel with DSK layers is not started; the
// other entry points have nothing to act on. The link replaces these when it lands.

#include "graphics/IDskPlayer.h"
#include "common/Logging.h"

std::shared_ptr<IDskPlayer> CreateGlyphonWrapper(int engine, int layer, int head, const sGlyphonInitValues&,
                                                 std::shared_ptr<ILogger> logger) {
    LogPrint(logger, eLogLevel_Error,
             "CreateGlyphonWrapper(%d, %d, %d) ERROR - no graphics-engine link in this build\n", engine,
             layer, head);
    return nullptr;
}

void StartGlyphon(int, int32_t) {}

void InitGlyphonResetLayers(int, const std::string&, int32_t, int32_t) {}

void ExitGlyphon(int) {}
