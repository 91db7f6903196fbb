// The player command handlers: cueing files and live inputs, starting, pausing, stopping,
// ejecting and reporting the heads, and withdrawing waiting commands. This build carries out
// the withdrawal and refuses the rest.

#include <chrono>

#include "channel/ChannelBox.h"
#include "channel/UnhandledCommand.h"
#include "protocol/SystemCommands.h"
#include "protocol/TimedCommands.h"

namespace {

sRecorderState* FindRecorder(RecorderStates& recorders, int64_t serial, int& index) {
    for (int k = 0; k < kRecorderCount; ++k) {
        if (recorders[k].nAwaitedCommand == serial) {
            index = k;
            return &recorders[k];
        }
    }
    return nullptr;
}

sDskLayerState* FindDsk(DskLayerStates& dskState, int64_t serial) {
    for (sDskLayerState& state : dskState) {
        if (state.nAwaitedCommand == serial) {
            return &state;
        }
    }
    return nullptr;
}

}  // namespace

void CChannelBox::OnCancel(CPlayerCommand& command, PlayerTasks& tasks, RecorderStates& recorders,
                           DskLayerStates& dskState, CommandList& pending) {
    const std::string& target = static_cast<CPlayerCommand_Cancel&>(command).m_strCommandId;
    // 1. A waiting command of that "_id": the first one that can still be withdrawn.
    for (const std::unique_ptr<CPlayerCommand>& candidate : pending) {
        if (candidate.get() == &command || candidate->m_strId != target) {
            continue;
        }
        const int type = candidate->m_nType;
        const int64_t serial = candidate->m_nSerial;
        bool withdrawn = false;
        int k = 0;
        if (type == eCmd_Recorder_Start) {
            sRecorderState* r = FindRecorder(recorders, serial, k);
            if (r && (r->nState == eRec_WaitStart || r->nState == eRec_WaitSplit)) {
                r->nState = eRec_Prepare;
                r->nStartTime = 0;
                r->nAwaitedCommand = -1;
                withdrawn = true;
            }
        } else if (type == eCmd_Recorder_Stop || type == eCmd_Recorder_Cancel) {
            sRecorderState* r = FindRecorder(recorders, serial, k);
            if (r && r->nState == eRec_WaitStop) {
                r->nState = eRec_Recording;
                r->nDuration = 0;
                if (m_pIRecorder[k]) {
                    m_pIRecorder[k]->SetDuration(0);
                }
                r->nAwaitedCommand = -1;
                r->nLastProgress = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count();
                withdrawn = true;
            }
        } else if (type == eCmd_DSK_Play || type == eCmd_DSK_Continue || type == eCmd_DSK_Stop) {
            sDskLayerState* d = FindDsk(dskState, serial);
            if (d && type == eCmd_DSK_Play && d->nState == eDsk_WaitStart) {
                d->nState = eDsk_Loaded;
                d->nStartTime = 0;
                withdrawn = true;
            } else if (d && type == eCmd_DSK_Continue && d->nState == eDsk_WaitContinue) {
                d->nState = eDsk_Playing;
                d->nContinueTime = 0;
                withdrawn = true;
            } else if (d && type == eCmd_DSK_Stop && d->nState == eDsk_WaitStop) {
                d->nState = eDsk_Playing;
                d->nStopTime = 0;
                withdrawn = true;
            }
            if (withdrawn) {
                d->nAwaitedCommand = -1;
            }
        } else if (type >= eCmd_Audio_SetNormProfile && type <= eCmd_SCTE_SetMessage) {
            withdrawn = static_cast<CPlayerCommand_TimedMessage&>(*candidate).m_nState == 1 &&
                        candidate->m_nStatus == eCmdStatus_Accepted;
        }
        if (withdrawn) {
            candidate->m_nStatus = eCmdStatus_Cancelled;
            command.m_nStatus = eCmdStatus_Ok;
            return;
        }
    }
    // 2. A start that the board has not been given yet.
    static constexpr const char* kPlayerNames[kPlayerCount] = {"Player1", "Player2", "PlayerS"};
    for (int r = 0; r < kPlayerTaskCount; ++r) {
        sPlayerTask& task = tasks[r];
        if (task.strPlayId != target ||
            (task.nTaskState != eChBox_Wait4Starting && task.nTaskState != eChBox_CuedNext)) {
            continue;
        }
        LogPrint(m_pLogger, eLogLevel_Trace, "Cancel playback command '%s' for player %s/%d\n",
                 target.c_str(), kPlayerNames[PlayerOfTask(r)], HeadOfTask(r) + 1);
        task.strPlayId.clear();
        task.nOwnerSerial = -1;
        task.nTaskState = eChBox_Cued;
        task.nTaskKind = task.nLiveSource != 0 ? eCmd_Player_CueLive : eCmd_Player_CueFile;
        task.nFadeOutLead = 0;
        command.m_nStatus = eCmdStatus_Ok;
        return;
    }
    // 3.
    command.SetError(GetCommandErrorText(eCmdErr_InvalidParam));
}

void CChannelBox::OnCueLive(CPlayerCommand& command, sPlayerTask&, sPlayerTask*, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnCueFile(CPlayerCommand& command, sPlayerTask&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnPlay(CPlayerCommand& command, sPlayerTask&, sPlayerTask&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnSetOutParams(CPlayerCommand& command, sPlayerTask&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnStop(CPlayerCommand& command, sPlayerTask&, sPlayerTask*, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnEject(CPlayerCommand& command, sPlayerTask&, sPlayerTask*, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}

void CChannelBox::OnGetStatus(CPlayerCommand& command, sPlayerTask&, CommandList&) {
    RefuseUnhandled(m_pLogger, command);
}
