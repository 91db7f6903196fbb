// The SCTE sender's creation function for a build that does not hold the sender yet: the
// creation fails (and says so), so no channel is started. The sender replaces it when it lands.

#include "common/Logging.h"
#include "scte/IProgramTimedSender.h"

std::shared_ptr<IProgramTimedSender> CHBSCTESender::Create(const std::string& outputName,
                                                           const std::filesystem::path&, int, uint16_t,
                                                           std::shared_ptr<ILogger> logger) {
    LogPrint(logger, eLogLevel_Error, "CHBSCTESender::Create(%s) ERROR - no SCTE sender in this build\n",
             outputName.c_str());
    return nullptr;
}
