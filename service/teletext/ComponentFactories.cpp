// The teletext components' creation functions for a build that does not hold them yet: each
// creation fails, so no channel is started. The components replace these when they land.

#include "common/Logging.h"
#include "teletext/ITeletextPlayer.h"
#include "teletext/TeletextMuxer.h"

std::shared_ptr<ITeletextPlayer> CTTPlayer::Create(const std::string& outputName, const std::string&, int,
                                                   std::shared_ptr<ILogger> logger) {
    LogPrint(logger, eLogLevel_Error, "CTTPlayer::Create(%s) ERROR - no teletext player in this build\n",
             outputName.c_str());
    return nullptr;
}

std::shared_ptr<CTeletextMuxer> CTeletextMuxer::Create(const sTeletextConfig&) {
    DebugPrint("CTeletextMuxer::Create ERROR - no teletext inserter in this build\n");
    return nullptr;
}

void DestroySubtitleFile(sSubtitleFile* record) noexcept {
    // Only the inserter makes records, and this build has none: nothing can reach here.
    if (record) {
        DebugPrint("DestroySubtitleFile ERROR - a subtitle record without an inserter in this build\n");
    }
}
