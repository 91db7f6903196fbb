// The recorder handlers: cueing, starting, splitting, stopping and cancelling recordings,
// reporting them, and watching the recorder objects pass by pass. This build refuses them.

#include "channel/ChannelBox.h"
#include "channel/UnhandledCommand.h"

void CChannelBox::OnRecCue(CPlayerCommand& command, sRecorderState&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnRecStart(CPlayerCommand& command, sRecorderState&, sRecorderState&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnRecStop(CPlayerCommand& command, sRecorderState&, sRecorderState&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnRecInline(CPlayerCommand& command, int, RecorderStates&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

bool CChannelBox::AdvanceRecorderCommand(CPlayerCommand& command, int, RecorderStates&, bool&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
    return true;
}

bool CChannelBox::AdvanceRecorders(RecorderStates&, bool&) {
    return false;
}
