// The board components' creation functions for a build that does not hold the components
// yet: every creation fails (and says so), so a channel that needs one is not started.
// Each component replaces its function here with its own when it lands.

#include "board/IHBPlayer.h"
#include "board/IHBPreview.h"
#include "common/Logging.h"

std::shared_ptr<IHBPlayer> CHBPlayer::Create(int, const std::string& playerName, const std::string&,
                                             const std::wstring&, int, int, uint16_t, bool, uint16_t,
                                             uint16_t, std::shared_ptr<ILogger> logger) {
    LogPrint(logger, eLogLevel_Error, "CHBPlayer::Create(%s) ERROR - no board player in this build\n",
             playerName.c_str());
    return nullptr;
}

std::shared_ptr<IHBPreview> CHBPreview::Create(const std::string& outputName, const std::wstring&, int,
                                               std::shared_ptr<ILogger> logger) {
    LogPrint(logger, eLogLevel_Error, "CHBPreview::Create(%s) ERROR - no board preview in this build\n",
             outputName.c_str());
    return nullptr;
}
