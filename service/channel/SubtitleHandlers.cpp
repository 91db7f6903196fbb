// The subtitle and teletext handling: loading a started movie's subtitle, following pauses and
// ends, and serving the teletext commands. This build refuses the commands and follows nothing.

#include "channel/ChannelBox.h"
#include "channel/UnhandledCommand.h"

bool Subtitle::Check(CChannelBox& channel, sSubtitleRequest&, CommandList& pending) {
    bool didWork = false;
    for (const std::unique_ptr<CPlayerCommand>& command : pending) {
        if (command->m_nStatus == eCmdStatus_New &&
            (command->m_nType == eCmd_GetStatus || command->m_nType == eCmd_SetSubtitle)) {
            RefuseUnhandled(channel.m_pLogger, *command);
            didWork = true;
        }
    }
    return didWork;
}

void Subtitle::LoadFile(CChannelBox&, const std::string&, double, double, int64_t, int, bool) {}

void Subtitle::Clear(CChannelBox&, int64_t, int) {}

void Subtitle::Pause(CChannelBox&, double, int64_t, bool) {}
