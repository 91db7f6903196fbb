#include <cmath>
#include <exception>
#include <utility>

#include "channel/ChannelBox.h"
#include "channel/CommandErrors.h"
#include "common/Logging.h"
#include "common/TimeUnits.h"
#include "protocol/CommandNames.h"
#include "protocol/DskCommands.h"
#include "protocol/SystemCommands.h"
#include "protocol/TimedCommands.h"

namespace {

constexpr const char* kPlayerNotConfigured = "Player was not configured";

bool IsTeletextCommand(int type) {
    return type == eCmd_GetStatus || type == eCmd_SetSubtitle;
}

void Complete(CPlayerCommand& command, int progress) {
    command.m_nProgress = progress;
    command.m_nStatus = eCmdStatus_Ok;
}

std::string DurationText(int64_t hns) {
    const int64_t ms = (hns + 5000) / kHnsPerMs;
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3600000),
                  static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                  static_cast<int>(ms % 1000));
    return text;
}

}  // namespace

bool CChannelBox::ProcessCommands(PlayerTasks& tasks, RecorderStates& recorders, DskLayerStates& dskState,
                                  bool& shortSleep, CommandList& pending) {
    bool didWork = false;
    // A handler that throws fails its own command; the channel goes on with the others.
    for (const std::unique_ptr<CPlayerCommand>& command : pending) {
        if (command->m_nStatus != eCmdStatus_New) {
            continue;
        }
        didWork = true;
        try {
            RouteNewCommand(*command, tasks, recorders, dskState, pending);
        } catch (const std::exception& error) {
            LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::ProcessCommands #1 ERROR on '%s': %s\n",
                     command->m_strId.c_str(), error.what());
            Refuse(*command, -1);
        }
    }
    // Commands whose work is in progress.
    for (const std::unique_ptr<CPlayerCommand>& command : pending) {
        if (command->m_nStatus != eCmdStatus_Accepted) {
            continue;
        }
        try {
            didWork |= AdvanceCommand(*command, tasks, recorders, dskState, shortSleep, pending);
        } catch (const std::exception& error) {
            LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::ProcessCommands #2 ERROR on '%s': %s\n",
                     command->m_strId.c_str(), error.what());
            Refuse(*command, -1);
            didWork = true;
        }
    }
    try {
        // The player heads, then the senders' keep-alives, then the recorders.
        for (int r = 0; r < kPlayerTaskCount; ++r) {
            if (m_pIPlayer[PlayerOfTask(r)]) {
                AdvancePlayerHead(r, tasks, shortSleep);
            }
        }
        didWork |= SendAlives();
        didWork |= AdvanceRecorders(recorders, shortSleep);
    } catch (const std::exception& error) {
        LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::ProcessCommands #3 ERROR: %s\n", error.what());
    }
    return didWork;
}

void CChannelBox::RouteNewCommand(CPlayerCommand& command, PlayerTasks& tasks, RecorderStates& recorders,
                                  DskLayerStates& dskState, CommandList& pending) {
    const int type = command.m_nType;
    if (command.m_nTarget >= kNoPlayer || command.m_nTarget < 0) {
        if (type == eCmd_Cancel) {
            OnCancel(command, tasks, recorders, dskState, pending);
        } else if (IsTimedMessageType(type)) {
            CheckCommandTime(static_cast<CPlayerCommand_TimedMessage&>(command), pending);
        } else if (type == eCmd_System_GetInfo) {
            OnGetInfo(static_cast<CSystemCommand_GetInfo&>(command), pending);
        } else if (IsDskCommandType(type)) {
            RouteDskCommand(command, dskState, pending);
        } else if (IsTeletextCommand(type)) {
            // Served by the subtitle check of the same pass.
        } else {
            command.SetError("Invalid player/head ID");
        }
    } else if (IsRecorderCommandType(type)) {
        RouteRecorderCommand(command, recorders, pending);
    } else {
        RoutePlayerCommand(command, tasks, pending);
    }
}

void CChannelBox::RouteDskCommand(CPlayerCommand& command, DskLayerStates& dskState, CommandList& pending) {
    using HeadHandler = void (CChannelBox::*)(CPlayerCommand&, sDskLayerState&, CommandList&);
    static constexpr std::pair<int, HeadHandler> kHeadHandlers[] = {
        {eCmd_DSK_Cue, &CChannelBox::OnDskCue},           {eCmd_DSK_Play, &CChannelBox::OnDskPlay},
        {eCmd_DSK_Continue, &CChannelBox::OnDskContinue}, {eCmd_DSK_Stop, &CChannelBox::OnDskStop},
        {eCmd_DSK_Eject, &CChannelBox::OnDskEject},       {eCmd_DSK_GetStatus, &CChannelBox::OnDskGetStatus},
    };
    const int type = command.m_nType;
    const int head = static_cast<CDSKCommand&>(command).m_nLayerIndex;
    if (head >= 0 && head < kDskHeadCount) {
        for (const auto& [handledType, handler] : kHeadHandlers) {
            if (handledType == type) {
                (this->*handler)(command, dskState[head], pending);
                return;
            }
        }
        command.SetError("Internal ERROR");
    } else if (type == eCmd_DSK_Reset) {
        OnDskReset(command, dskState, pending);
    } else if (type == eCmd_ZETA_DSK_TEST) {
        OnDskTest4ZETA(command);
    } else {
        command.SetError("Invalid layer/head ID");
    }
}

void CChannelBox::OnDskTest4ZETA(CPlayerCommand& command) {
    for (int i = 0; i < m_nDskLayerCnt && i < kDskHeadCount; ++i) {
        if (m_pIDsk[i]) {
            m_pIDsk[i]->Test4ZETA(static_cast<CDSKCommand_Test4ZETA&>(command).m_nTestNumber);
            break;
        }
    }
    LogPrint(m_pLogger, eLogLevel_Trace, "CChannelBox::OnDskTest4ZETA - OK\n");
    Complete(command, 0);
}

void CChannelBox::RouteRecorderCommand(CPlayerCommand& command, RecorderStates& recorders,
                                       CommandList& pending) {
    const int k = RecorderOfTarget(command.m_nTarget);
    if (!m_pIRecorder[k]) {
        Refuse(command, eCmdErr_InvalidInput);
        return;
    }
    switch (command.m_nType) {
        case eCmd_Recorder_Cue:
            OnRecCue(command, recorders[k], pending);
            break;
        case eCmd_Recorder_Start:
            OnRecStart(command, recorders[k], recorders[1 - k], pending);
            break;
        case eCmd_Recorder_Stop:
        case eCmd_Recorder_Cancel:
            OnRecStop(command, recorders[k], recorders[1 - k], pending);
            break;
        default:
            OnRecInline(command, k, recorders, pending);
            break;
    }
}

void CChannelBox::RoutePlayerCommand(CPlayerCommand& command, PlayerTasks& tasks, CommandList& pending) {
    const int r = command.m_nTarget;
    const int p = PlayerOfTask(r);
    if (!m_pIPlayer[p]) {
        command.SetError(kPlayerNotConfigured);
        return;
    }
    sPlayerTask& task = tasks[r];
    sPlayerTask& partner = tasks[PartnerTask(r)];
    sPlayerTask* headPartner = p == 2 ? &partner : nullptr;
    switch (command.m_nType) {
        case eCmd_Player_CueLive:
            OnCueLive(command, task, headPartner, pending);
            break;
        case eCmd_Player_CueFile:
            OnCueFile(command, task, pending);
            break;
        case eCmd_Player_Play:
            OnPlay(command, task, partner, pending);
            break;
        case eCmd_Player_SetOutParams:
            OnSetOutParams(command, task, pending);
            break;
        case eCmd_Player_Stop:
            OnStop(command, task, headPartner, pending);
            break;
        case eCmd_Player_Eject:
            OnEject(command, task, headPartner, pending);
            break;
        case eCmd_Player_GetStatus:
            OnGetStatus(command, task, pending);
            break;
        default:
            command.SetError("Unknown command");
            break;
    }
}

bool CChannelBox::AdvanceCommand(CPlayerCommand& command, PlayerTasks& tasks, RecorderStates& recorders,
                                 DskLayerStates& dskState, bool& shortSleep, CommandList& pending) {
    const int type = command.m_nType;
    if (command.m_nTarget >= kNoPlayer || command.m_nTarget < 0) {
        if (IsTimedMessageType(type)) {
            auto& message = static_cast<CPlayerCommand_TimedMessage&>(command);
            if (message.m_nState == eTimedMessage_Waiting &&
                m_pISCTE[0]->GetRenderTime() + kHnsPerSecond > message.m_nTime) {
                // A message no sender took will not go out: the client hears so now, not "Ok" later.
                if (!SendTimedMessage(message)) {
                    LogPrint(m_pLogger, eLogLevel_Error,
                             "CChannelBox::SendTimedMessage ERROR - %s '%s' refused\n",
                             TimedCommandName(message.m_nType), message.m_strId.c_str());
                    command.SetError("Timed message refused");
                    return true;
                }
                message.m_nState = eTimedMessage_Sent;
            } else if (message.m_nState != eTimedMessage_Waiting) {
                shortSleep = true;
                if (m_pISCTE[0]->GetShowTime() > message.m_nTime) {
                    Complete(command, eTimedMessage_Shown);
                    return true;
                }
            }
            return false;
        }
        if (IsDskCommandType(type)) {
            return AdvanceDskCommand(command, dskState, shortSleep, pending);
        }
        if (IsTeletextCommand(type)) {
            return false;
        }
        command.SetError("Invalid player/head ID");
        return true;
    }
    if (IsRecorderCommandType(type)) {
        return AdvanceRecorderCommand(command, RecorderOfTarget(command.m_nTarget), recorders, shortSleep,
                                      pending);
    }
    if (!m_pIPlayer[PlayerOfTask(command.m_nTarget)]) {
        command.SetError(kPlayerNotConfigured);
        return true;
    }
    if (type == eCmd_Player_CueFile) {
        return AdvanceCueFile(command, tasks);
    }
    command.SetError("Internal error");
    return true;
}

bool CChannelBox::AdvanceCueFile(CPlayerCommand& command, PlayerTasks& tasks) {
    const int r = command.m_nTarget;
    const int p = PlayerOfTask(r);
    const int head = HeadOfTask(r);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[p];
    switch (player->GetHeadState(head)) {
        case eHead_Loading:
            return false;
        case eHead_Prepared: {
            Complete(command, 1);
            // A play accepted while the file was still loading has taken the head on: the cue is
            // answered, but the head keeps the state of its play, or the channel would report
            // "Cued" for a file on air and lose its end.
            if (tasks[r].nTaskState != eChBox_Preparing && tasks[r].nTaskState != eChBox_Cued) {
                return true;
            }
            tasks[r].nOwnerSerial = -1;
            tasks[r].nTaskState = eChBox_Cued;
            if (p < 2) {
                SetPlayerState(p, eChBox_Cued, eLogLevel_Trace,
                               "m_nPlayerState[%d] = eChBox_Cued #1 (don't show first frame)\n");
            } else {
                const int32_t partnerState = tasks[PartnerTask(r)].nTaskState;
                if (partnerState == eChBox_Idle || partnerState == eChBox_Stopped) {
                    player->Pause(head, 0, true);
                    SetPlayerState(p, eChBox_Cued, eLogLevel_Trace,
                                   "m_nPlayerState[%d] = eChBox_Cued #2 (show first frame)\n");
                }
            }
            return true;
        }
        default:
            command.SetError("Internal movie loading error");
            return true;
    }
}

void CChannelBox::SetPlayerState(int player, int32_t state, unsigned level, const char* format) {
    m_nPlayerState[player] = state;
    LogPrint(m_pLogger, level, format, player);
}

void CChannelBox::StopOtherMainPlayer(int player, PlayerTasks& tasks) {
    if (player >= 2) {
        return;
    }
    const int other = 1 - player;
    const int32_t state = m_nPlayerState[other];
    if (state == eChBox_Starting || state == eChBox_Playing || state == eChBox_Paused) {
        SetPlayerState(other, eChBox_Stopping, eLogLevel_Trace, "m_nPlayerState[%d] = eChBox_Stopping #4\n");
        tasks[other].nTaskState = eChBox_Stopping;
    }
}

void CChannelBox::CommitStart(int record, PlayerTasks& tasks, int64_t) {
    sPlayerTask& task = tasks[record];
    const int p = PlayerOfTask(record);
    const int head = HeadOfTask(record);
    const bool frozen = task.nLiveSource == 0 && IsStill(task.dRequestedSpeed);
    if (frozen) {
        m_pIPlayer[p]->Pause(head, task.nStartTime, true);
        task.dSpeedFactor = 0.0;
    } else {
        m_pIPlayer[p]->Show(head, task.nStartTime, m_pIPlayer[PartnerPlayer(record)]);
        task.dSpeedFactor = 1.0;
    }
    SetPlayerState(p, eChBox_Starting, eLogLevel_Trace, "m_nPlayerState[%d] = eChBox_Starting #3\n");
    task.nRequestedTime = 0;
    task.nTaskState = eChBox_Starting;
    Subtitle::LoadFile(*this, task.strSubtitleId, task.dStartTimecodeSec, task.dMarkInSec, task.nStartTime, p,
                       frozen);
    StopOtherMainPlayer(p, tasks);
}

void CChannelBox::AdvancePlayerHead(int record, PlayerTasks& tasks, bool& shortSleep) {
    sPlayerTask& task = tasks[record];
    const int p = PlayerOfTask(record);
    const int head = HeadOfTask(record);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[p];
    const int64_t frame = FrameDuration(m_dFps);
    const int64_t renderTime = player->GetRenderTime();
    const int64_t showTime = player->GetShowTime();
    const int64_t cancelLead = static_cast<int64_t>(m_config.delay4cancel_play_ms) * kHnsPerMs;
    // The start frame is on air: the head plays, and no command waits on it any more.
    const auto startShown = [&](const char* playingLine) {
        task.nOwnerSerial = -1;
        task.nStartedAt = task.nStartTime;
        task.nTaskState = eChBox_Playing;
        task.nFadeOutLead = 0;
        SetPlayerState(p, eChBox_Playing, eLogLevel_Trace, playingLine);
    };

    switch (task.nTaskState) {
        case eChBox_Wait4Starting:
            if (task.nStartTime < renderTime + cancelLead + task.nFadeOutLead) {
                CommitStart(record, tasks, renderTime);
            }
            break;
        case eChBox_Skipping: {
            const int loadState = player->GetHeadLoadState(head);
            if (loadState != eHeadLoad_Loading && loadState != eHeadLoad_Loaded) {
                break;
            }
            const int64_t skipped = player->UpdateSkip(head);
            task.nMarkIn += skipped;
            task.nStartTime += skipped;
            task.dMarkInSec += static_cast<double>(skipped) / kHnsPerSecond;
            const std::shared_ptr<IHBPlayer>& partner = m_pIPlayer[PartnerPlayer(record)];
            if (player->Show(head, task.nStartTime, partner) == eCmdErr_TimeFinished) {
                const int64_t late = renderTime - task.nStartTime + frame;
                task.nStartTime += late;
                task.nEndTime += late;
                player->Show(head, task.nStartTime, partner);
            }
            SetPlayerState(p, eChBox_Starting, eLogLevel_Trace, "m_nPlayerState[%d] = eChBox_Starting #3\n");
            task.nTaskState = eChBox_Starting;
            task.nFadeOutLead = 0;
            Subtitle::LoadFile(*this, task.strSubtitleId, task.dStartTimecodeSec, task.dMarkInSec,
                               task.nStartTime, p, false);
            StopOtherMainPlayer(p, tasks);
            break;
        }
        case eChBox_Starting:
            shortSleep = true;
            if (showTime > task.nStartTime) {
                task.dSpeedFactor = task.dRequestedSpeed;
                startShown("m_nPlayerState[%d] = eChBox_Playing #6\n");
                if (p < 2) {
                    sPlayerTask& other = tasks[1 - record];
                    const int32_t s = other.nTaskState;
                    if (s != eChBox_Preparing && s != eChBox_Cued && s != eChBox_Wait4Starting &&
                        s != eChBox_Starting && s != eChBox_CuedNext && s != eChBox_CuedPlay) {
                        SetPlayerState(1 - p, eChBox_Idle, eLogLevel_Trace,
                                       "m_nPlayerState[%d] = eChBox_Idle #7\n");
                        other.Reset();
                    }
                }
            }
            break;
        case eChBox_Playing:
            AdvancePlaying(record, tasks, renderTime, cancelLead);
            break;
        case eChBox_Paused:
            AdvancePaused(record, tasks, renderTime, cancelLead);
            break;
        case eChBox_Stopping:
            shortSleep = true;
            if (showTime > task.nEndTime) {
                task.nTaskState = eChBox_Stopped;
                SetPlayerState(p, eChBox_Stopped, eLogLevel_Trace,
                               "m_nPlayerState[%d] = eChBox_Stopped #13\n");
            }
            break;
        case eChBox_CuedPlay:
            shortSleep = true;
            if (showTime > task.nStartTime) {
                startShown("m_nPlayerState[%d] = eChBox_Playing #12\n");
            }
            break;
        default:
            break;
    }
}

void CChannelBox::AdvancePlaying(int record, PlayerTasks& tasks, int64_t renderTime, int64_t cancelLead) {
    sPlayerTask& task = tasks[record];
    const int p = PlayerOfTask(record);
    const int head = HeadOfTask(record);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[p];

    if (task.nEndTime >= task.nStartTime + kHns24Hours) {
        const int64_t markOut = player->GetMarkOut(head);
        if (markOut != 0) {
            task.nEndTime = task.nStartTime + markOut;
            LogPrint(m_pLogger, eLogLevel_Trace, "m_nPlayerState[%d] fix movie duration by %s\n", p,
                     DurationText(markOut).c_str());
        }
    }

    if (renderTime + cancelLead + task.nFadeOutLead > task.nEndTime) {
        task.nTaskState = eChBox_Stopping;
        SetPlayerState(p, eChBox_Stopping, eLogLevel_Trace, "m_nPlayerState[%d] = eChBox_Stopping #8\n");
        player->Pause(head, task.nEndTime, false);
        if (p == 2) {
            const int otherRecord = PartnerTask(record);
            sPlayerTask& other = tasks[otherRecord];
            if (other.nTaskState == eChBox_CuedNext) {
                const int otherHead = HeadOfTask(otherRecord);
                // The queued head starts as its own Play asked, whatever the outgoing head ran at.
                const bool frozen = other.nLiveSource == 0 && IsStill(other.dRequestedSpeed);
                int result = 0;
                if (frozen) {
                    result = player->Pause(otherHead, task.nEndTime, true);
                    other.dSpeedFactor = 0.0;
                } else {
                    result = player->Show(otherHead, task.nEndTime, player);
                    other.dSpeedFactor = 1.0;
                }
                // The hand-over has no command left to fail; the log is all that tells of it.
                if (result != 0) {
                    LogPrint(m_pLogger, eLogLevel_Error,
                             "m_nPlayerState[%d] ERROR on hand-over to head %d = %d\n", p, otherHead, result);
                }
                other.nTaskState = eChBox_CuedPlay;
                Subtitle::LoadFile(*this, other.strSubtitleId, other.dStartTimecodeSec, other.dMarkInSec,
                                   task.nEndTime, p, frozen);
                other.nStartTime = task.nEndTime;
                const int64_t otherMarkOut = player->GetMarkOut(otherHead);
                other.nEndTime = task.nEndTime + (otherMarkOut != 0 ? otherMarkOut : kHns24Hours);
                SetPlayerState(p, eChBox_CuedPlay, eLogLevel_Trace,
                               "m_nPlayerState[%d] = eChBox_CuedPlay #9\n");
            }
        }
        if (m_nPlayerState[p] == eChBox_Stopping) {
            Subtitle::Clear(*this, task.nEndTime, p);
        }
        return;
    }

    if (task.nRequestedTime != 0 && renderTime + cancelLead >= task.nRequestedTime) {
        if (task.nLiveSource == 0 && IsStill(task.dRequestedSpeed)) {
            int onAir = 0;
            const int switchState = player->GetSwitchState(onAir);
            if (switchState == eSwitch_Pending) {
                return;
            }
            if (switchState == eSwitch_Frozen) {
                player->Pause(head, task.nRequestedTime, true);
                task.dSpeedFactor = 0.0;
                task.nTaskState = eChBox_Paused;
                SetPlayerState(p, eChBox_Paused, eLogLevel_Log, "m_nPlayerState[%d] = eChBox_Paused #10\n");
                Subtitle::Pause(*this,
                                static_cast<double>(task.nRequestedTime - task.nStartTime) / kHnsPerSecond +
                                    task.dMarkInSec,
                                task.nRequestedTime, true);
            }
        }
        task.nRequestedTime = 0;
    }
}

void CChannelBox::AdvancePaused(int record, PlayerTasks& tasks, int64_t renderTime, int64_t cancelLead) {
    sPlayerTask& task = tasks[record];
    const int p = PlayerOfTask(record);
    const int head = HeadOfTask(record);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[p];
    if (task.nRequestedTime == 0 || renderTime + cancelLead < task.nRequestedTime) {
        return;
    }
    if (task.nLiveSource != 0 || IsStill(task.dRequestedSpeed)) {
        task.nRequestedTime = 0;
        return;
    }
    int onAir = 0;
    const int switchState = player->GetSwitchState(onAir);
    if (switchState == eSwitch_Pending) {
        return;
    }
    if (switchState == eSwitch_Playing) {
        const int64_t length = task.nEndTime - task.nStartTime;
        const int64_t position = player->GetPosition(head);
        player->SwitchTo(head, task.nRequestedTime);
        task.dSpeedFactor = 1.0;
        task.nStartTime = task.nRequestedTime - position;
        task.nEndTime = task.nStartTime + length;
        task.nTaskState = eChBox_Playing;
        SetPlayerState(p, eChBox_Playing, eLogLevel_Log, "m_nPlayerState[%d] = eChBox_Playing #11\n");
        Subtitle::Pause(*this, static_cast<double>(position) / kHnsPerSecond + task.dMarkInSec,
                        task.nRequestedTime, false);
    }
    task.nRequestedTime = 0;
}

bool CChannelBox::SendAlives() {
    bool sent = false;
    for (const std::shared_ptr<IProgramTimedSender>& sender : m_pISCTE) {
        if (sender && sender->SendAlive()) {
            sent = true;
        }
    }
    return sent;
}
