// The DSK layer handlers: cueing, playing, continuing, stopping, ejecting and resetting the
// graphics heads and fill-and-key layers, and following them pass by pass. This build refuses
// them.

#include "channel/ChannelBox.h"
#include "channel/UnhandledCommand.h"

void CChannelBox::OnDskCue(CPlayerCommand& command, sDskLayerState&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnDskPlay(CPlayerCommand& command, sDskLayerState&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnDskContinue(CPlayerCommand& command, sDskLayerState&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnDskStop(CPlayerCommand& command, sDskLayerState&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnDskEject(CPlayerCommand& command, sDskLayerState&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnDskGetStatus(CPlayerCommand& command, sDskLayerState&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnDskReset(CPlayerCommand& command, DskLayerStates&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

bool CChannelBox::AdvanceDskCommand(CPlayerCommand& command, DskLayerStates&, bool&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
    return true;
}
