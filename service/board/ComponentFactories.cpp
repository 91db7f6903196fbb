// The board components' creation functions for a build that does not hold the components
// yet: every creation fails (and says so), so a channel that needs one is not started.
// Each component replaces its function here with its own when it lands.

#include "board/IFillKey.h"
#include "board/IHBPlayer.h"
#include "board/IHBPreview.h"
#include "common/Logging.h"

std::shared_ptr<IFillKey> CHBFillKey::CreateDelay(int id, const std::string&, uint16_t, const std::string&,
                                                  int, int, std::shared_ptr<ILogger> logger) {
    LogPrint(logger, eLogLevel_Error, "CHBFillKey::CreateDelay(%d) ERROR - no delay line in this build\n",
             id);
    return nullptr;
}

std::shared_ptr<IFillKey> CHBFillKey::CreateFillKey(int id, const std::string&, const std::string&, uint16_t,
                                                    const std::string&, int, uint16_t,
                                                    std::shared_ptr<ILogger> logger) {
    LogPrint(logger, eLogLevel_Error,
             "CHBFillKey::CreateFillKey(%d) ERROR - no fill-and-key layer in this build\n", id);
    return nullptr;
}
