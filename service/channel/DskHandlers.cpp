// The DSK layer handlers: cueing, playing, continuing, stopping, ejecting and resetting the
// graphics heads and fill-and-key layers, and following them pass by pass until the output
// shows what was asked or the answer deadline passes.

#include <algorithm>
#include <limits>

#include "channel/ChannelBox.h"
#include "channel/CommandErrors.h"
#include "common/Logging.h"
#include "common/TimeUnits.h"
#include "protocol/DskCommands.h"

namespace {

// An action whose time is at most this far after the render time goes to the head at once.
constexpr int64_t kDskLead = kHnsPerSecond;

bool IsAcceptedDskCommand(const CPlayerCommand& command) {
    return command.m_nStatus == eCmdStatus_Accepted &&
           (command.m_nTarget >= kNoPlayer || command.m_nTarget < 0) && IsDskCommandType(command.m_nType);
}

int HeadIndex(const CPlayerCommand& command) {
    return static_cast<const CDSKCommand&>(command).m_nLayerIndex;
}

// 0 means no deadline, so a deadline that falls on 0 moves to 1.
uint32_t StoredDeadline(uint32_t deadline) {
    return deadline == 0 ? 1 : deadline;
}

// A deadline counted from the command's creation; a time-out of 0 sets none.
uint32_t DeadlineAfterCreation(uint32_t creationTick, int64_t timeoutMs) {
    return timeoutMs == 0 ? 0 : StoredDeadline(creationTick + static_cast<uint32_t>(timeoutMs));
}

void Complete(CPlayerCommand& command, sDskLayerState& state, int32_t newState) {
    command.m_nStatus = eCmdStatus_Ok;
    state.nAwaitedCommand = -1;
    state.nState = newState;
}

// Kept in a DSK command's progress once its call (cue, show, next, hide or reset) has gone to the
// head: from then on it can no longer be withdrawn, only answered.
constexpr int kDskCallIssued = 1;

bool IsHeldState(int32_t state) {
    return state == eDsk_WaitStart || state == eDsk_WaitContinue || state == eDsk_WaitStop;
}

// The head's record now follows this command; whatever it followed before has been taken over.
void Await(CPlayerCommand& command, sDskLayerState& state, int32_t newState) {
    command.m_nStatus = eCmdStatus_Accepted;
    command.m_nProgress = IsHeldState(newState) ? 0 : kDskCallIssued;
    state.nAwaitedCommand = command.m_nSerial;
    state.nAwaitedType = command.m_nType;
    state.nState = newState;
}

// A cue or an eject takes the head over: what it had accepted is answered "Cancelled".
void CancelHeadCommands(const CPlayerCommand& command, sDskLayerState& state, CommandList& pending) {
    const int head = HeadIndex(command);
    for (const std::unique_ptr<CPlayerCommand>& other : pending) {
        if (other.get() == &command || !IsAcceptedDskCommand(*other) || HeadIndex(*other) != head) {
            continue;
        }
        other->m_nStatus = eCmdStatus_Cancelled;
        if (other->m_nSerial == state.nAwaitedCommand) {
            state.nAwaitedCommand = -1;
        }
    }
}

// The graphics link adds the play offset to every time it sends: a continue goes by the next
// offset and a stop of an engine head by the stop offset.
int64_t EngineContinueTime(const sChannelBoxConfig& config, int64_t time) {
    return time + static_cast<int64_t>(config.dsk_next_offset_ms - config.dsk_play_offset_ms) * kHnsPerMs;
}

int64_t EngineStopTime(const sChannelBoxConfig& config, int64_t time) {
    return time + static_cast<int64_t>(config.dsk_stop_offset_ms - config.dsk_play_offset_ms) * kHnsPerMs;
}

// The time a play, continue or stop acts at, as its handler worked it out. The record keeps it
// only while the command drives the head.
int64_t OwnActionTime(const CPlayerCommand& command, bool overlay, const sChannelBoxConfig& config) {
    switch (command.m_nType) {
        case eCmd_DSK_Play:
            return static_cast<const CDSKCommand_Play&>(command).m_nTime;
        case eCmd_DSK_Continue:
            return EngineContinueTime(config, static_cast<const CDSKCommand_Continue&>(command).m_nTime);
        case eCmd_DSK_Stop: {
            const int64_t time = static_cast<const CDSKCommand_Stop&>(command).m_nTime;
            return overlay ? time : EngineStopTime(config, time);
        }
        default:
            return 0;  // no timed action
    }
}

void NoHead(const std::shared_ptr<ILogger>& logger, CPlayerCommand& command, const char* handler, int head) {
    LogPrint(logger, eLogLevel_Error, "CChannelBox::%s[%d] #1 ERROR - No layer/head\n", handler, head);
    Refuse(command, eCmdErr_UnexpectedCommand);
}

// A play, continue or stop whose time lay more than the lead ahead. What sets one apart from the
// others is its states and its log lines.
struct sHeldDskAction {
    int32_t nWaitState;         // held here until its time comes within the lead
    int32_t nIssuedState;       // the call went out; the output has yet to show its time
    int32_t nRefusedState;      // the call failed: the state the handler would have left
    int32_t nDoneState;         // the output showed the action time
    bool bStartsPlay;           // the play start becomes the action time when done
    const char* szRefusedLine;  // the handler's own error line for that call (head, result)
    const char* szIssuedLine;   // Trace lines of the head's kind (its log index)
    const char* szDoneLine;
};

constexpr sHeldDskAction kOverlayPlay{.nWaitState = eDsk_WaitStart,
                                      .nIssuedState = eDsk_Starting,
                                      .nRefusedState = eDsk_Loaded,
                                      .nDoneState = eDsk_Playing,
                                      .bStartsPlay = true,
                                      .szRefusedLine = "CChannelBox::OnDskPlay[%d] #0 ERROR on Show() = %d\n",
                                      .szIssuedLine = "m_vDskOverlay[%d] = eDsk_Starting #2\n",
                                      .szDoneLine = "m_vDskOverlay[%d] = eDsk_Playing #3\n"};
constexpr sHeldDskAction kOverlayStop{.nWaitState = eDsk_WaitStop,
                                      .nIssuedState = eDsk_Stopping,
                                      .nRefusedState = eDsk_Playing,
                                      .nDoneState = eDsk_Stopped,
                                      .bStartsPlay = false,
                                      .szRefusedLine = "CChannelBox::OnDskStop[%d] #0 ERROR on Hide() = %d\n",
                                      .szIssuedLine = "m_vDskOverlay[%d] = eDsk_Stopping #8\n",
                                      .szDoneLine = "m_vDskOverlay[%d] = eDsk_Stopped #9\n"};
constexpr sHeldDskAction kEnginePlay{.nWaitState = eDsk_WaitStart,
                                     .nIssuedState = eDsk_Starting,
                                     .nRefusedState = eDsk_Loaded,
                                     .nDoneState = eDsk_Playing,
                                     .bStartsPlay = true,
                                     .szRefusedLine = "CChannelBox::OnDskPlay[%d] #3 ERROR on Show() = %d\n",
                                     .szIssuedLine = "m_nDskState[%d] = eDsk_Starting #4\n",
                                     .szDoneLine = "m_nDskState[%d] = eDsk_Playing #5\n"};
constexpr sHeldDskAction kEngineContinue{
    .nWaitState = eDsk_WaitContinue,
    .nIssuedState = eDsk_Starting,
    .nRefusedState = eDsk_Playing,
    .nDoneState = eDsk_Playing,
    .bStartsPlay = false,
    .szRefusedLine = "CChannelBox::OnDskContinue[%d] #3 ERROR on Next() = %d\n",
    .szIssuedLine = "m_nDskState[%d] = eDsk_Starting on eDSK_Continue #6\n",
    .szDoneLine = "m_nDskState[%d] = eDsk_Playing after eDSK_Continue #7\n"};
constexpr sHeldDskAction kEngineStop{.nWaitState = eDsk_WaitStop,
                                     .nIssuedState = eDsk_Stopping,
                                     .nRefusedState = eDsk_Playing,
                                     .nDoneState = eDsk_Stopped,
                                     .bStartsPlay = false,
                                     .szRefusedLine = "CChannelBox::OnDskStop[%d] #3 ERROR on Hide() = %d\n",
                                     .szIssuedLine = "m_nDskState[%d] = eDsk_Stopping #10\n",
                                     .szDoneLine = "m_nDskState[%d] = eDsk_Stopped #11\n"};

enum class eHeldStep { Waiting, Issued, Ended };

// Issues the held call once its time has come within the lead, then ends the command in the pass
// whose show time lies after the action time. A held call that fails ends the command as it would
// have ended had the handler issued it at once. `logIndex` is the layer position on overlays and
// the head index on engine heads. A command that a later one has taken over after its call went
// out (`drivesHead` false) is answered on its own frame and leaves the record, which belongs to
// the later command, as it is.
template <typename IssueCall, typename ShowTimeOf>
eHeldStep AdvanceHeldAction(const std::shared_ptr<ILogger>& logger, const sHeldDskAction& action,
                            CPlayerCommand& command, sDskLayerState& state, bool drivesHead, int64_t time,
                            int head, int logIndex, int64_t renderTime, bool& shortSleep, IssueCall issue,
                            ShowTimeOf showTime) {
    if (drivesHead && state.nState == action.nWaitState) {
        if (renderTime + kDskLead <= time) {
            return eHeldStep::Waiting;
        }
        if (const int32_t result = issue(); result != 0) {
            LogPrint(logger, eLogLevel_Error, action.szRefusedLine, head, result);
            Refuse(command, result);
            state.nAwaitedCommand = -1;
            state.nState = action.nRefusedState;
            return eHeldStep::Ended;
        }
        command.m_nProgress = kDskCallIssued;
        state.nState = action.nIssuedState;
        LogPrint(logger, eLogLevel_Trace, action.szIssuedLine, logIndex);
        return eHeldStep::Issued;
    }
    shortSleep = true;
    if (showTime() <= time) {
        return eHeldStep::Waiting;
    }
    if (!drivesHead) {
        command.m_nStatus = eCmdStatus_Ok;
        return eHeldStep::Ended;
    }
    Complete(command, state, action.nDoneState);
    if (action.bStartsPlay) {
        state.nPlayStart = time;
    }
    LogPrint(logger, eLogLevel_Trace, action.szDoneLine, logIndex);
    return eHeldStep::Ended;
}

}  // namespace

std::shared_ptr<IFillKey> CChannelBox::DskOverlay(int head) const {
    const size_t layer = static_cast<size_t>(head / 2);
    return head >= 0 && layer < m_vDskOverlay.size() ? m_vDskOverlay[layer] : nullptr;
}

std::shared_ptr<IDskPlayer> CChannelBox::DskEngineHead(int head) const {
    return head >= 0 && head < kDskHeadCount ? m_pIDsk[head] : nullptr;
}

int64_t CChannelBox::DskRenderTime(int head) const {
    if (std::shared_ptr<IFillKey> overlay = DskOverlay(head)) {
        return overlay->GetRenderTime();
    }
    return m_pISCTE[0] ? m_pISCTE[0]->GetRenderTime() : 0;
}

int64_t CChannelBox::DskShowTime(int head) const {
    if (std::shared_ptr<IFillKey> overlay = DskOverlay(head)) {
        return overlay->GetShowTime();
    }
    return m_pISCTE[0] ? m_pISCTE[0]->GetShowTime() : 0;
}

uint32_t CChannelBox::DskActionDeadline(const CPlayerCommand& command, int head, int64_t actionTime) {
    const int64_t timeoutMs = static_cast<int64_t>(m_config.dsk_answer_timeout_sec) * 1000;
    if (timeoutMs == 0) {
        return 0;
    }
    const int64_t ahead = actionTime - DskRenderTime(head);
    if (ahead >= kHnsPerMs) {
        // Counted from now: the answer cannot come before the action's frame is shown. A time far
        // ahead must not wrap the tick count round to a deadline in the past.
        const int64_t span =
            std::min<int64_t>(timeoutMs + ahead / kHnsPerMs, std::numeric_limits<int32_t>::max());
        return StoredDeadline(m_components.tick() + static_cast<uint32_t>(span));
    }
    return DeadlineAfterCreation(static_cast<const CDSKCommand&>(command).m_nCreationTick, timeoutMs);
}

void CChannelBox::OnDskCue(CPlayerCommand& command, sDskLayerState& state, CommandList& pending) {
    auto& cue = static_cast<CDSKCommand_Cue&>(command);
    const int head = cue.m_nLayerIndex;
    // An overlay layer only takes the graphics it was configured for.
    if (DskOverlay(head)) {
        const std::string& task = m_vDskTask[static_cast<size_t>(head / 2)];
        if (!task.empty() && task != cue.m_strGraphicsId) {
            LogPrintUtf8(m_pLogger, eLogLevel_Error,
                         "CChannelBox::OnDskCue[%d] #3 ERROR - wrang taskID('%s') for FillKey layer (must be "
                         "'%s'): \n",
                         head, cue.m_strGraphicsId.c_str(), task.c_str());
            Refuse(command, eCmdErr_InvalidParam);
            return;
        }
        state.Reset();
        state.nState = eDsk_Loaded;
        state.strGraphicsId = cue.m_strGraphicsId;
        state.pathGraphics = cue.m_pathGraphics;
        state.dskData = cue.m_lstDskData;
        state.bAudio = cue.m_bEnableAudio;
        command.m_nStatus = eCmdStatus_Ok;
        return;
    }
    const std::shared_ptr<IDskPlayer> engine = DskEngineHead(head);
    if (!engine) {
        NoHead(m_pLogger, command, "OnDskCue", head);
        return;
    }
    const int32_t engineState = engine->GetState();
    if (engineState == eDskEngine_PlaySent || engineState == eDskEngine_Playing ||
        engineState == eDskEngine_StopSent ||
        (engineState == eDskEngine_ResetPending && state.nAwaitedCommand != -1)) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CChannelBox::OnDskCue[%d] #2 ERROR - Layer/head in PLAY mode now, state=%d\n", head,
                 engineState);
        Refuse(command, eCmdErr_UnexpectedCommand);
        return;
    }
    CancelHeadCommands(command, state, pending);
    const int32_t result = engine->Cue(cue.m_pathGraphics, cue.m_lstDskData);
    if (result != 0) {
        Refuse(command, result);
        return;
    }
    state.Reset();
    Await(command, state, eDsk_Loading);
    state.strGraphicsId = cue.m_strGraphicsId;
    state.pathGraphics = cue.m_pathGraphics;
    state.dskData = cue.m_lstDskData;
    state.bAudio = cue.m_bEnableAudio;
    cue.m_nCreationTick = DeadlineAfterCreation(
        cue.m_nCreationTick, static_cast<int64_t>(m_config.dsk_cue_answer_timeout_sec) * 1000);
}

void CChannelBox::OnDskPlay(CPlayerCommand& command, sDskLayerState& state, CommandList&) {
    auto& play = static_cast<CDSKCommand_Play&>(command);
    const int head = play.m_nLayerIndex;
    const int64_t time = play.m_nTime;
    int32_t newState = eDsk_Starting;
    if (std::shared_ptr<IFillKey> overlay = DskOverlay(head)) {
        overlay->SetShowTransition(play.m_nTransition, play.m_nTransitionDuration);
        if (time > overlay->GetRenderTime() + kDskLead) {
            newState = eDsk_WaitStart;
        } else if (const int result = overlay->Show(time, state.bAudio ? 1.0 : 0.0); result != 0) {
            LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::OnDskPlay[%d] #0 ERROR on Show() = %d\n", head,
                     result);
            Refuse(command, result);
            return;
        }
    } else {
        const std::shared_ptr<IDskPlayer> engine = DskEngineHead(head);
        if (!engine) {
            NoHead(m_pLogger, command, "OnDskPlay", head);
            return;
        }
        const int32_t engineState = engine->GetState();
        if (engineState != eDskEngine_Loaded) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CChannelBox::OnDskPlay[%d] #2 ERROR - Task was not prepared, state=%d\n", head,
                     engineState);
            Refuse(command, eCmdErr_UnexpectedCommand);
            return;
        }
        engine->SetShowTransition(play.m_nTransition, play.m_nTransitionDuration);
        if (time > DskRenderTime(head) + kDskLead) {
            newState = eDsk_WaitStart;
        } else {
            if (const int32_t result = engine->Show(time); result != 0) {
                LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::OnDskPlay[%d] #3 ERROR on Show() = %d\n",
                         head, result);
                Refuse(command, result);
                return;
            }
            // The two heads of a layer alternate: the new one replaces the other on the same frame.
            const std::shared_ptr<IDskPlayer> other = DskEngineHead(head ^ 1);
            if (other && other->GetState() == eDskEngine_Playing) {
                other->Hide(time);
            }
        }
    }
    LogPrint(m_pLogger, eLogLevel_Trace, "CChannelBox::OnDskPlay[%d] #4 state = %s\n", head,
             newState == eDsk_Starting ? "eDsk_Starting" : "eDsk_WaitStart");
    Await(command, state, newState);
    state.nStartTime = time;
    play.m_nCreationTick = DskActionDeadline(command, head, time);
}

void CChannelBox::OnDskContinue(CPlayerCommand& command, sDskLayerState& state, CommandList&) {
    auto& next = static_cast<CDSKCommand_Continue&>(command);
    const int head = next.m_nLayerIndex;
    // An overlay has nothing to continue.
    if (DskOverlay(head)) {
        command.m_nStatus = eCmdStatus_Ok;
        return;
    }
    const std::shared_ptr<IDskPlayer> engine = DskEngineHead(head);
    if (!engine) {
        NoHead(m_pLogger, command, "OnDskContinue", head);
        return;
    }
    const int32_t engineState = engine->GetState();
    if (engineState != eDskEngine_Playing) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CChannelBox::OnDskContinue[%d] #2 ERROR - Layer/head not playing now, state=%d\n", head,
                 engineState);
        Refuse(command, eCmdErr_UnexpectedCommand);
        return;
    }
    // The link adds the play offset to every time; a continue goes by the next offset.
    const int64_t time = EngineContinueTime(m_config, next.m_nTime);
    int32_t newState = eDsk_Starting;
    if (time > DskRenderTime(head) + kDskLead) {
        newState = eDsk_WaitContinue;
    } else if (const int32_t result = engine->Next(time, next.m_strTriggerId); result != 0) {
        LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::OnDskContinue[%d] #3 ERROR on Next() = %d\n", head,
                 result);
        Refuse(command, result);
        return;
    }
    LogPrint(m_pLogger, eLogLevel_Trace, "CChannelBox::OnDskContinue[%d] #4 state = %s\n", head,
             newState == eDsk_Starting ? "eDsk_Starting" : "eDsk_WaitContinue");
    Await(command, state, newState);
    state.strTriggerId = next.m_strTriggerId;
    state.nContinueTime = time;
    next.m_nCreationTick = DskActionDeadline(command, head, time);
}

void CChannelBox::OnDskStop(CPlayerCommand& command, sDskLayerState& state, CommandList&) {
    auto& stop = static_cast<CDSKCommand_Stop&>(command);
    const int head = stop.m_nLayerIndex;
    int64_t time = stop.m_nTime;
    int32_t newState = eDsk_Stopping;
    if (std::shared_ptr<IFillKey> overlay = DskOverlay(head)) {
        overlay->SetHideTransition(stop.m_nTransition, stop.m_nTransitionDuration);
        if (time > overlay->GetRenderTime() + kDskLead) {
            newState = eDsk_WaitStop;
        } else if (const int result = overlay->Hide(time); result != 0) {
            LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::OnDskStop[%d] #0 ERROR on Hide() = %d\n", head,
                     result);
            Refuse(command, result);
            return;
        }
    } else {
        const std::shared_ptr<IDskPlayer> engine = DskEngineHead(head);
        if (!engine) {
            NoHead(m_pLogger, command, "OnDskStop", head);
            return;
        }
        time = EngineStopTime(m_config, time);
        const int32_t engineState = engine->GetState();
        if (engineState == eDskEngine_CueSent) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CChannelBox::OnDskStop[%d] #2 ERROR - Layer/head not loaded yet, state=%d\n", head,
                     engineState);
            Refuse(command, eCmdErr_UnexpectedCommand);
            return;
        }
        // Nothing on air to take off.
        if (engineState == eDskEngine_Empty || engineState == eDskEngine_Stopped ||
            engineState == eDskEngine_ResetPending) {
            command.m_nStatus = eCmdStatus_Ok;
            return;
        }
        engine->SetHideTransition(stop.m_nTransition, stop.m_nTransitionDuration);
        if (time > DskRenderTime(head) + kDskLead) {
            newState = eDsk_WaitStop;
        } else if (const int32_t result = engine->Hide(time); result != 0) {
            const int32_t now = engine->GetState();
            if (now == eDskEngine_Empty || now == eDskEngine_StopSent || now == eDskEngine_Stopped ||
                now == eDskEngine_ResetPending) {
                command.m_nStatus = eCmdStatus_Ok;
                return;
            }
            LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::OnDskStop[%d] #3 ERROR on Hide() = %d\n", head,
                     result);
            Refuse(command, result);
            return;
        }
    }
    LogPrint(m_pLogger, eLogLevel_Trace, "CChannelBox::OnDskStop[%d] #4 state = %s\n", head,
             newState == eDsk_Stopping ? "eDsk_Stopping" : "eDsk_WaitStop");
    Await(command, state, newState);
    state.nStopTime = time;
    stop.m_nCreationTick = DskActionDeadline(command, head, time);
}

void CChannelBox::OnDskEject(CPlayerCommand& command, sDskLayerState& state, CommandList& pending) {
    auto& eject = static_cast<CDSKCommand_Eject&>(command);
    const int head = eject.m_nLayerIndex;
    // The overlay itself stays as it is.
    if (DskOverlay(head)) {
        state.Reset();
        command.m_nStatus = eCmdStatus_Ok;
        return;
    }
    const std::shared_ptr<IDskPlayer> engine = DskEngineHead(head);
    if (!engine) {
        NoHead(m_pLogger, command, "OnDskEject", head);
        return;
    }
    CancelHeadCommands(command, state, pending);
    engine->Reset();
    LogPrint(m_pLogger, eLogLevel_Trace, "CChannelBox::OnDskEject[%d] #2 OK\n", head);
    Await(command, state, eDsk_Ejecting);
    eject.m_nCreationTick = DeadlineAfterCreation(
        eject.m_nCreationTick, static_cast<int64_t>(m_config.dsk_answer_timeout_sec) * 1000);
}

void CChannelBox::OnDskGetStatus(CPlayerCommand& command, sDskLayerState& state, CommandList& pending) {
    auto& status = static_cast<CDSKCommand_GetStatus&>(command);
    const int head = status.m_nLayerIndex;
    if (DskOverlay(head)) {
        status.m_nDskState = state.nState;
    } else {
        const std::shared_ptr<IDskPlayer> engine = DskEngineHead(head);
        if (!engine) {
            NoHead(m_pLogger, command, "OnDskGetStatus", head);
            return;
        }
        const bool busy =
            std::any_of(pending.begin(), pending.end(), [head](const std::unique_ptr<CPlayerCommand>& c) {
                return IsAcceptedDskCommand(*c) && HeadIndex(*c) == head;
            });
        if (state.nState != eDsk_Idle && !busy) {
            // The engine may have dropped or ended the graphics by itself.
            const int32_t engineState = engine->GetState();
            if (engineState == eDskEngine_Empty) {
                LogPrint(m_pLogger, eLogLevel_Error,
                         "CChannelBox::OnDskGetStatus[%d] #2 - Layer goes to empty state !\n", head);
                state.nState = eDsk_Idle;
                state.strGraphicsId.clear();
                state.dskData.clear();
            } else if (engineState == eDskEngine_Stopped && state.nState != eDsk_Stopped) {
                LogPrint(m_pLogger, eLogLevel_Error,
                         "CChannelBox::OnDskGetStatus[%d] #3 - Layer goes to stopped state !\n", head);
                state.nState = eDsk_Stopped;
            }
        }
        status.m_nDskState = engine->IsAlive() ? state.nState : eDsk_Error;
    }
    status.m_strGraphicsId = state.strGraphicsId;
    status.m_lstDskData = state.dskData;
    status.m_bEnableAudio = state.bAudio;
    status.m_nPlayStart = state.nPlayStart;
    command.m_nStatus = eCmdStatus_Ok;
}

void CChannelBox::OnDskReset(CPlayerCommand& command, DskLayerStates& dskState, CommandList& pending) {
    for (const std::unique_ptr<CPlayerCommand>& other : pending) {
        if (other.get() == &command || !IsAcceptedDskCommand(*other)) {
            continue;
        }
        other->m_nStatus = eCmdStatus_Cancelled;
        const int head = HeadIndex(*other);
        if (head >= 0 && head < kDskHeadCount && dskState[head].nAwaitedCommand == other->m_nSerial) {
            dskState[head].nAwaitedCommand = -1;
        }
    }
    for (const std::shared_ptr<IFillKey>& overlay : m_vDskOverlay) {
        if (overlay) {
            overlay->Hide(0);
        }
    }
    for (int i = 0; i < 2 * m_nDskLayerCnt && i < kDskHeadCount; ++i) {
        if (m_pIDsk[i]) {
            m_pIDsk[i]->ExitLayer();
            dskState[i].Reset();
        }
    }
    LogPrint(m_pLogger, eLogLevel_Trace, "CChannelBox::OnDskReset - OK\n");
    command.m_nStatus = eCmdStatus_Ok;
}

bool CChannelBox::AdvanceDskCommand(CPlayerCommand& command, DskLayerStates& dskState, bool& shortSleep,
                                    CommandList&) {
    const int head = HeadIndex(command);
    if (head < 0 || head >= kDskHeadCount) {
        command.SetError("Internal error");
        return true;
    }
    sDskLayerState& state = dskState[head];
    // One record per head: a later command of the head that was accepted since has taken it over.
    // A call still held for this one never goes out, and its answer says so.
    const bool drivesHead = state.nAwaitedCommand == command.m_nSerial;
    if (!drivesHead && command.m_nProgress != kDskCallIssued) {
        command.m_nStatus = eCmdStatus_Cancelled;
        return true;
    }
    bool ended = false;
    if (DskOverlay(head)) {
        ended = AdvanceDskOnOverlay(command, head, state, drivesHead, shortSleep);
    } else if (DskEngineHead(head)) {
        ended = AdvanceDskOnEngine(command, head, state, drivesHead, shortSleep);
    } else {
        command.SetError("Internal error");
        return true;
    }
    if (ended || command.m_nStatus != eCmdStatus_Accepted) {
        return true;
    }
    // The deadline is a wrapping tick count: only the signed distance tells whether it passed.
    const uint32_t deadline = static_cast<CDSKCommand&>(command).m_nCreationTick;
    if (deadline != 0 && static_cast<int32_t>(deadline - m_components.tick()) < 0) {
        LogPrint(m_pLogger, eLogLevel_Error, "DSK[%d] timeout !!!\n", head);
        command.SetError("Timeout on DSK command");
        return true;
    }
    return false;
}

bool CChannelBox::AdvanceDskOnOverlay(CPlayerCommand& command, int head, sDskLayerState& state,
                                      bool drivesHead, bool& shortSleep) {
    const std::shared_ptr<IFillKey> overlay = DskOverlay(head);
    const int layer = head / 2;
    const int64_t renderTime = overlay->GetRenderTime();
    const auto showTime = [&overlay] { return overlay->GetShowTime(); };
    const int64_t time = OwnActionTime(command, true, m_config);
    switch (command.m_nType) {
        case eCmd_DSK_Play:
            return AdvanceHeldAction(
                       m_pLogger, kOverlayPlay, command, state, drivesHead, time, head, layer, renderTime,
                       shortSleep, [&] { return overlay->Show(state.nStartTime, state.bAudio ? 1.0 : 0.0); },
                       showTime) == eHeldStep::Ended;
        case eCmd_DSK_Stop:
            return AdvanceHeldAction(
                       m_pLogger, kOverlayStop, command, state, drivesHead, time, head, layer, renderTime,
                       shortSleep, [&] { return overlay->Hide(state.nStopTime); },
                       showTime) == eHeldStep::Ended;
        default:
            // Cue, continue and eject of an overlay are answered at once and never wait.
            command.SetError("Internal error");
            return true;
    }
}

bool CChannelBox::AdvanceDskOnEngine(CPlayerCommand& command, int head, sDskLayerState& state,
                                     bool drivesHead, bool& shortSleep) {
    const std::shared_ptr<IDskPlayer> engine = DskEngineHead(head);
    const int64_t renderTime = DskRenderTime(head);
    const auto showTime = [this, head] { return DskShowTime(head); };
    const int64_t time = OwnActionTime(command, false, m_config);
    switch (command.m_nType) {
        case eCmd_DSK_Cue: {
            const int32_t engineState = engine->GetState();
            if (engineState == eDskEngine_CueSent) {
                return false;
            }
            if (engineState == eDskEngine_Loaded && !drivesHead) {
                command.m_nStatus = eCmdStatus_Ok;
                return true;
            }
            if (engineState == eDskEngine_Loaded) {
                Complete(command, state, eDsk_Loaded);
                LogPrint(m_pLogger, eLogLevel_Trace, "m_nDskState[%d] = eDsk_Loaded #1\n", head);
                return true;
            }
            if (engine->IsCueing()) {
                return false;
            }
            const std::string error = engine->GetLastError();
            command.SetError(error.empty() ? "Internal error on file preparing" : error);
            return true;
        }
        case eCmd_DSK_Play: {
            const eHeldStep step = AdvanceHeldAction(
                m_pLogger, kEnginePlay, command, state, drivesHead, time, head, head, renderTime, shortSleep,
                [&] { return engine->Show(state.nStartTime); }, showTime);
            // The two heads of a layer alternate: the new one replaces the other on the same frame.
            if (step == eHeldStep::Issued) {
                const std::shared_ptr<IDskPlayer> other = DskEngineHead(head ^ 1);
                if (other && other->GetState() == eDskEngine_Playing) {
                    other->Hide(state.nStartTime);
                }
            }
            return step == eHeldStep::Ended;
        }
        case eCmd_DSK_Continue:
            return AdvanceHeldAction(
                       m_pLogger, kEngineContinue, command, state, drivesHead, time, head, head, renderTime,
                       shortSleep, [&] { return engine->Next(state.nContinueTime, state.strTriggerId); },
                       showTime) == eHeldStep::Ended;
        case eCmd_DSK_Stop: {
            const auto hide = [&]() -> int32_t {
                const int32_t result = engine->Hide(state.nStopTime);
                if (result == 0) {
                    return 0;
                }
                // A head that is already going or gone needs no hide: the stop ends on time.
                const int32_t now = engine->GetState();
                return now == eDskEngine_Empty || now == eDskEngine_StopSent || now == eDskEngine_Stopped ||
                               now == eDskEngine_ResetPending
                           ? 0
                           : result;
            };
            return AdvanceHeldAction(m_pLogger, kEngineStop, command, state, drivesHead, time, head, head,
                                     renderTime, shortSleep, hide, showTime) == eHeldStep::Ended;
        }
        case eCmd_DSK_Eject: {
            const int32_t engineState = engine->GetState();
            if (engineState == eDskEngine_ResetPending) {
                return false;
            }
            if (engineState == eDskEngine_Empty && !drivesHead) {
                command.m_nStatus = eCmdStatus_Ok;
                return true;
            }
            if (engineState == eDskEngine_Empty) {
                state.Reset();
                command.m_nStatus = eCmdStatus_Ok;
                LogPrint(m_pLogger, eLogLevel_Trace, "m_nDskState[%d] = eDsk_Idle #12\n", head);
                return true;
            }
            const std::string error = engine->GetLastError();
            command.SetError(error.empty() ? "Internal error on layer eject" : error);
            return true;
        }
        default:
            command.SetError("Internal error");
            return true;
    }
}
