#pragma once
// How the channel answers a command kind whose handler it does not carry yet: refused at once
// and logged, so that no client waits for an answer that never comes.

#include <memory>

#include "channel/CommandErrors.h"
#include "host/Logging.h"
#include "protocol/PlayerCommand.h"

inline void RefuseUnhandled(const std::shared_ptr<ILogger>& logger, CPlayerCommand& command) {
    LogPrint(logger, eLogLevel_Error, "CChannelBox ERROR - command '%s'#%s has no handler in this build\n",
             CommandTypeName(command.m_nType).c_str(), command.m_strId.c_str());
    command.SetError(GetCommandErrorText(eCmdErr_UnexpectedCommand));
}
