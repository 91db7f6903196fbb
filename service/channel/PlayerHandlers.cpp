// The player command handlers: cueing files and live inputs, starting, pausing, stopping,
// ejecting and reporting the heads, and withdrawing waiting commands. What they leave in the
// head's task, the dispatcher carries on pass by pass.

#include "channel/ChannelBox.h"
#include "channel/CommandErrors.h"
#include "common/Logging.h"
#include "common/TimeUnits.h"
#include "protocol/PlayerCommands.h"
#include "protocol/SystemCommands.h"
#include "protocol/TimedCommands.h"

namespace {

constexpr const char* kPlayerNames[kPlayerCount] = {"Player1", "Player2", "PlayerS"};
constexpr int kTransitionCut = 0;
constexpr int kTransitionFade = 1;
constexpr int kTransitionMix = 2;
// How far ahead of the start a late start is armed to join the file in progress.
constexpr int64_t kSkipLead = 2000000;

const char* PlayerStateName(int32_t state) {
    return state == eChBox_Starting ? "eChBox_Starting" : "eChBox_Wait4Starting";
}

// The end of a play of `length` from `start`; an unknown length leaves it open for 24 hours.
int64_t EndOfPlay(int64_t start, int64_t length) {
    return start + (length != 0 ? length : kHns24Hours);
}

// The earlier commands of the same head still in progress whose types the handler takes over
// are answered "Cancelled".
void CancelTargetCommands(const CPlayerCommand& command, sPlayerTask& task, CommandList& pending,
                          bool everyPlayerCommand) {
    for (const std::unique_ptr<CPlayerCommand>& other : pending) {
        if (other.get() == &command || other->m_nStatus != eCmdStatus_Accepted ||
            other->m_nTarget != command.m_nTarget) {
            continue;
        }
        const int type = other->m_nType;
        const bool taken = everyPlayerCommand ? IsPlayerCommandType(type)
                                              : type == eCmd_Player_CueLive || type == eCmd_Player_CueFile;
        if (!taken) {
            continue;
        }
        other->m_nStatus = eCmdStatus_Cancelled;
        if (other->m_nSerial == task.nOwnerSerial) {
            task.nOwnerSerial = -1;
        }
    }
}

void Answer(CPlayerCommand& command) {
    command.m_nStatus = eCmdStatus_Ok;
}

// A cue may not replace what its head is starting, playing, pausing or stopping; otherwise it
// takes over from the earlier cues of its head. The secondary player's two heads share one player
// state, which tells of whichever head is on air: its free head is judged by its own task, so a
// playlist can cue the next clip while the other head plays.
bool TakeOverForCue(CPlayerCommand& command, int32_t playerState, sPlayerTask& task, CommandList& pending) {
    const int player = PlayerOfTask(command.m_nTarget);
    const int32_t headState = player == 2 ? task.nTaskState : playerState;
    if (headState >= eChBox_Starting && headState <= eChBox_Stopping) {
        Refuse(command, eCmdErr_UnexpectedCommand);
        return false;
    }
    CancelTargetCommands(command, task, pending, false);
    return true;
}

// The live and file cues carry the same four transition values.
template <typename Cue>
void TakeTransitions(sPlayerTask& task, const Cue& cue) {
    task.nInTransitionKind = cue.m_nInTransition;
    task.nInTransitionDuration = cue.m_nInTransitionDuration;
    task.nOutTransitionKind = cue.m_nOutTransition;
    task.nOutTransitionDuration = cue.m_nOutTransitionDuration;
}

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
    // A waiting command of that "_id": the first one that can still be withdrawn.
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
                r->nLastProgress = m_components.steadyTimeNs();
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
        } else if (IsTimedMessageType(type)) {
            withdrawn =
                static_cast<CPlayerCommand_TimedMessage&>(*candidate).m_nState == eTimedMessage_Waiting &&
                candidate->m_nStatus == eCmdStatus_Accepted;
        }
        if (withdrawn) {
            candidate->m_nStatus = eCmdStatus_Cancelled;
            Answer(command);
            return;
        }
    }
    // A start that the board has not been given yet.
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
        Answer(command);
        return;
    }
    Refuse(command, eCmdErr_InvalidParam);
}

void CChannelBox::OnCueLive(CPlayerCommand& command, sPlayerTask& task, sPlayerTask* partner,
                            CommandList& pending) {
    const auto& cue = static_cast<CPlayerCommand_CueLive&>(command);
    const int p = PlayerOfTask(command.m_nTarget);
    const int head = HeadOfTask(command.m_nTarget);
    if (!TakeOverForCue(command, m_nPlayerState[p], task, pending)) {
        return;
    }
    const int result = m_pIPlayer[p]->CueLive(head, cue.m_nSource - 1);
    if (result != 0) {
        Refuse(command, result);
        return;
    }
    Answer(command);
    task.Reset();
    task.nTaskState = eChBox_Cued;
    task.nOwnerSerial = command.m_nSerial;
    task.nTaskKind = eCmd_Player_CueLive;
    task.strSubtitleId = m_config.no_subtitle_id;
    task.nLiveSource = cue.m_nSource;
    task.nMarkOut = cue.m_bHasEnd && cue.m_nMarkOut < kHns24Hours ? cue.m_nMarkOut : 0;
    // A duration or an absolute board time; the start makes it absolute.
    task.nEndTime = cue.m_bHasEnd ? cue.m_nMarkOut : 0;
    TakeTransitions(task, cue);
    // The secondary player shows a cued live input at once unless its other head is busy.
    if (p == 2) {
        if (partner && (partner->nTaskState == eChBox_Idle || partner->nTaskState == eChBox_Stopped)) {
            m_pIPlayer[p]->Pause(head, 0, true);
            SetPlayerState(p, eChBox_Cued, eLogLevel_Trace,
                           "m_nPlayerState[%d] = eChBox_Cued #20 (show live)\n");
        }
    } else {
        SetPlayerState(p, eChBox_Cued, eLogLevel_Trace,
                       "m_nPlayerState[%d] = eChBox_Cued #21 (don't show live)\n");
    }
}

void CChannelBox::OnCueFile(CPlayerCommand& command, sPlayerTask& task, CommandList& pending) {
    const auto& cue = static_cast<CPlayerCommand_CueFile&>(command);
    const int p = PlayerOfTask(command.m_nTarget);
    const int head = HeadOfTask(command.m_nTarget);
    const int32_t playerState = m_nPlayerState[p];
    if (!TakeOverForCue(command, playerState, task, pending)) {
        return;
    }
    int storage = 0;
    int64_t startTimecode = 0;
    const int result =
        m_pIPlayer[p]->PrepareFile(head, cue.m_pathMedia[0], cue.m_pathMedia[1], storage, cue.m_nMarkIn,
                                   cue.m_nMarkOut, cue.m_bHasMarkOut, startTimecode);
    if (result != 0) {
        Refuse(command, result);
        return;
    }
    // Answered by the dispatcher once the head reports the file prepared.
    if (storage < 0 || storage > 1) {
        storage = 0;
    }
    const std::filesystem::path& taken = cue.m_pathMedia[storage];
    LogPrintUtf8(m_pLogger, eLogLevel_Trace, "Player[%d] CueFile(%s) from storage[%d] OK\n", p, taken.c_str(),
                 storage);
    command.m_nStatus = eCmdStatus_Accepted;
    if (playerState == eChBox_Idle) {
        m_nPlayerState[p] = eChBox_Preparing;
    }
    task.Reset();
    task.nTaskState = eChBox_Preparing;
    task.nOwnerSerial = command.m_nSerial;
    task.nTaskKind = eCmd_Player_CueFile;
    task.strSubtitleId = cue.m_strSubtitleId.empty() ? cue.m_strMediaId : cue.m_strSubtitleId;
    task.pathMedia = taken;
    task.nMediaFolderIndex = storage;
    task.dStartTimecodeSec = static_cast<double>(startTimecode) / kHnsPerSecond;
    task.dMarkInSec = static_cast<double>(cue.m_nMarkIn) / kHnsPerSecond;
    task.nMarkIn = cue.m_nMarkIn;
    task.nMarkOut = cue.m_bHasMarkOut ? cue.m_nMarkOut : 0;
    TakeTransitions(task, cue);
}

void CChannelBox::OnPlay(CPlayerCommand& command, sPlayerTask& task, sPlayerTask& partner, CommandList&) {
    const auto& play = static_cast<CPlayerCommand_Play&>(command);
    const int r = command.m_nTarget;
    const int p = PlayerOfTask(r);
    const int head = HeadOfTask(r);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[p];
    const int64_t start = play.m_nStartTime;
    double speed = play.m_dSpeed;

    // Files start running or frozen; live inputs only run.
    const bool file = task.nLiveSource == 0;
    if (file && IsStill(speed)) {
        speed = 0.0;
    } else if (speed < 0.999 || speed > 1.001) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CChannelBox::OnPlay #5 ERROR - Speed=%.3f must be 0.0 or 1.0 (task is %s) !!!\n", speed,
                 file ? "FILE" : "LIVE");
        Refuse(command, eCmdErr_WrongSpeed);
        return;
    }

    int64_t inDuration = static_cast<int64_t>(RoundToFrames(task.nInTransitionDuration, m_dFps));
    int64_t outDuration = static_cast<int64_t>(RoundToFrames(task.nOutTransitionDuration, m_dFps));
    int inKind = task.nInTransitionKind;
    int outKind = outDuration != 0 ? task.nOutTransitionKind : kTransitionCut;
    int64_t fadeOutLead = 0;
    if (inKind == kTransitionMix && inDuration != 0) {
        outKind = kTransitionMix;
        outDuration = inDuration;
    } else {
        if (inDuration == 0) {
            inKind = kTransitionCut;
        }
        if (outKind == kTransitionFade) {
            fadeOutLead = outDuration;
        }
    }
    if (outKind == kTransitionCut) {
        outDuration = 0;
    }
    if (inKind == kTransitionCut) {
        inDuration = 0;
    }

    // A transition needs the outgoing source on air and the time to fade it.
    if (inKind != kTransitionCut || outKind != kTransitionCut) {
        const int64_t precision = static_cast<int64_t>(m_config.time_precision_ms) * kHnsPerMs;
        bool drop = false;
        if (partner.nEndTime + precision < start) {
            LogPrint(m_pLogger, eLogLevel_Warning,
                     "CChannelBox::OnPlay #1 WARNING - Player[%d] ignore transition - EndTime=%s < "
                     "StartTime=%s => "
                     "use CUT only !!!\n",
                     p, FileTimeToText(static_cast<uint64_t>(partner.nEndTime)).c_str(),
                     FileTimeToText(static_cast<uint64_t>(start)).c_str());
            drop = true;
        } else if (const int64_t now = player->GetRenderTime(); now + fadeOutLead > start + precision) {
            LogPrint(
                m_pLogger, eLogLevel_Warning,
                "CChannelBox::OnPlay #2 WARNING - Player[%d] ignore transition - CurTime=%s > StartTime=%s - "
                "FadeOut=%dms => use CUT only !!!\n",
                p, FileTimeToText(static_cast<uint64_t>(now)).c_str(),
                FileTimeToText(static_cast<uint64_t>(start)).c_str(), static_cast<int>(HnsToMs(fadeOutLead)));
            drop = true;
        }
        if (drop) {
            inKind = outKind = kTransitionCut;
            inDuration = outDuration = fadeOutLead = 0;
        }
    }

    player->SetTransition(outKind, outDuration, inKind, inDuration);

    switch (task.nTaskKind) {
        case eCmd_Player_CueLive:
            PlayCuedLive(command, task, partner, start, fadeOutLead);
            return;
        case eCmd_Player_CueFile:
            PlayCuedFile(command, task, partner, start, speed, fadeOutLead);
            return;
        case eCmd_Player_Play: {
            const int32_t state = task.nTaskState;
            const bool scheduled = (state >= eChBox_Skipping && state <= eChBox_Paused) ||
                                   state == eChBox_CuedNext || state == eChBox_CuedPlay;
            if (!scheduled) {
                LogPrint(
                    m_pLogger, eLogLevel_Error,
                    "CChannelBox::OnPlay #28 ERROR - task=Player_Play for player[%d/%d] but task_state=%d is "
                    "wrang !!!\n",
                    p, head, state);
                Refuse(command, eCmdErr_UnexpectedCommand);
                return;
            }
            // The dispatcher pauses or resumes the running file at the requested time.
            if (file) {
                task.nRequestedTime = start;
                task.dRequestedSpeed = speed;
                if (state == eChBox_Wait4Starting) {
                    task.nEndTime = start + (task.nEndTime - task.nStartTime);
                    task.nStartTime = start;
                }
            }
            Answer(command);
            return;
        }
        default:
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CChannelBox::OnPlay #3 ERROR - task=%d != CueLive|CueFile for player[%d/%d]\n",
                     task.nTaskKind, p, head);
            Refuse(command, eCmdErr_UnexpectedCommand);
            return;
    }
}

void CChannelBox::PlayCuedLive(CPlayerCommand& command, sPlayerTask& task, sPlayerTask& partner,
                               int64_t start, int64_t fadeOutLead) {
    const int r = command.m_nTarget;
    const int p = PlayerOfTask(r);
    const int head = HeadOfTask(r);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[p];
    const int headState = player->GetHeadState(head);
    if (headState != eHead_NoFile) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CChannelBox::OnPlay #13 ERROR - task=CueLive, player.state=%d != Stopped\n", headState);
        Refuse(command, eCmdErr_UnexpectedCommand);
        return;
    }
    const int64_t commitTime =
        start - static_cast<int64_t>(m_config.delay4cancel_play_ms) * kHnsPerMs - fadeOutLead;
    const int64_t renderTime = player->GetRenderTime();
    int32_t newState = eChBox_Wait4Starting;
    if (renderTime < commitTime) {
        task.nFadeOutLead = fadeOutLead;
        partner.nFadeOutLead = fadeOutLead;
    } else {
        const std::shared_ptr<IHBPlayer>& offAir = m_pIPlayer[PartnerPlayer(r)];
        int result = player->Show(head, start, offAir);
        if (result == eCmdErr_TimeFinished && m_config.enable_restored_start) {
            // A live input has no position to catch up with: it goes on air as soon as it can.
            const int64_t fourFrames = static_cast<int64_t>(40000000.0 / m_dFps + 0.499);
            result = player->Show(head, renderTime + fourFrames, offAir);
        }
        if (result != 0) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CChannelBox::OnPlay #11 ERROR - task=CueLive, player.state=Stopped, "
                     "m_pIPlayer[%d]->Show(%d) = "
                     "%d\n",
                     p, head, result);
            Refuse(command, result);
            return;
        }
        newState = eChBox_Starting;
        Subtitle::LoadFile(*this, m_config.no_subtitle_id, 0.0, 0.0, start, p, false);
    }
    Answer(command);
    m_nPlayerState[p] = newState;
    task.nTaskState = newState;
    LogPrint(m_pLogger, eLogLevel_Trace, "m_nPlayerState[%d] = %s #12\n", p, PlayerStateName(newState));
    task.nOwnerSerial = -1;
    task.strPlayId = command.m_strId;
    task.nTaskKind = eCmd_Player_Play;
    task.nStartTime = start;
    if (task.nEndTime == 0) {
        task.nEndTime = start + kHns24Hours;
    } else if (task.nEndTime < kHns24Hours) {
        task.nEndTime = start + task.nEndTime;
    }
}

void CChannelBox::PlayCuedFile(CPlayerCommand& command, sPlayerTask& task, sPlayerTask& partner,
                               int64_t start, double speed, int64_t fadeOutLead) {
    const int r = command.m_nTarget;
    const int p = PlayerOfTask(r);
    const int head = HeadOfTask(r);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[p];
    const int headState = player->GetHeadState(head);
    if (headState != eHead_Loading && headState != eHead_Prepared) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CChannelBox::OnPlay #27 ERROR - task=CueFile, player.state=%d != "
                 "eHBPr_Prepared|eHBPr_Preparing|eHBPr_Paused\n",
                 headState);
        Refuse(command, eCmdErr_UnexpectedCommand);
        return;
    }
    const int64_t markOutLength = player->GetMarkOut(head);
    if (p == 2) {
        const int32_t other = partner.nTaskState;
        if (other == eChBox_Starting || other == eChBox_Playing || other == eChBox_Paused ||
            other == eChBox_Stopping) {
            PlayBehindOtherHead(command, task, partner, speed, fadeOutLead, markOutLength);
            return;
        }
    }

    const int64_t commitTime =
        start - static_cast<int64_t>(m_config.delay4cancel_play_ms) * kHnsPerMs - fadeOutLead;
    const bool paused = speed == 0.0;
    int32_t newState = eChBox_Wait4Starting;
    if (player->GetRenderTime() < commitTime) {
        task.nFadeOutLead = fadeOutLead;
        partner.nFadeOutLead = fadeOutLead;
    } else {
        const int result = paused ? player->Pause(head, start, true)
                                  : player->Show(head, start, m_pIPlayer[PartnerPlayer(r)]);
        if (result == eCmdErr_TimeFinished && m_config.enable_restored_start) {
            // The start lies in the past: the file joins in progress at the frame it would show now.
            const int skip = player->StartSkip4StartTime(head, start, kSkipLead);
            if (skip != 0) {
                LogPrint(m_pLogger, eLogLevel_Error,
                         "CChannelBox::OnPlay #24 ERROR - can't start skipping for 'OLD' play start, "
                         "m_pIPlayer[%d]->StartSkip4StartTime(%d)\n",
                         p, head);
                Refuse(command, skip);
                return;
            }
            Answer(command);
            m_nPlayerState[p] = eChBox_Skipping;
            LogPrint(m_pLogger, eLogLevel_Trace, "m_nPlayerState[%d] = eChBox_Skipping #23\n", p);
            task.nTaskState = eChBox_Skipping;
            task.nOwnerSerial = -1;
            task.strPlayId = command.m_strId;
            task.nRequestedTime = start;
            task.dRequestedSpeed = speed;
            task.dSpeedFactor = 1.0;
            task.nTaskKind = eCmd_Player_Play;
            task.nMarkOut = markOutLength != 0 ? task.nMarkIn + markOutLength : 0;
            task.nStartTime = start;
            task.nEndTime = EndOfPlay(start, markOutLength);
            return;
        }
        if (result != 0) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CChannelBox::OnPlay #25 ERROR - task=CueFile, player.state=%d, "
                     "m_pIPlayer[%d]->Show(%d) = %d\n",
                     headState, p, head, result);
            Refuse(command, result);
            return;
        }
        newState = eChBox_Starting;
        Subtitle::LoadFile(*this, task.strSubtitleId, task.dStartTimecodeSec, task.dMarkInSec, start, p,
                           paused);
    }
    Answer(command);
    m_nPlayerState[p] = newState;
    task.nTaskState = newState;
    LogPrint(m_pLogger, eLogLevel_Trace, "m_nPlayerState[%d] = %s #26\n", p, PlayerStateName(newState));
    task.nOwnerSerial = -1;
    task.strPlayId = command.m_strId;
    task.dRequestedSpeed = speed;
    task.dSpeedFactor = newState == eChBox_Starting && paused ? 0.0 : 1.0;
    task.nTaskKind = eCmd_Player_Play;
    task.nMarkOut = markOutLength != 0 ? task.nMarkIn + markOutLength : 0;
    task.nStartTime = start;
    task.nEndTime = EndOfPlay(start, markOutLength);
}

void CChannelBox::PlayBehindOtherHead(CPlayerCommand& command, sPlayerTask& task, sPlayerTask& partner,
                                      double speed, int64_t fadeOutLead, int64_t markOutLength) {
    const int r = command.m_nTarget;
    const int p = PlayerOfTask(r);
    const int head = HeadOfTask(r);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[p];
    const bool paused = speed == 0.0;
    if (partner.nTaskState != eChBox_Stopping) {
        // The other head runs: this one follows when the dispatcher sees it end.
        Answer(command);
        m_nPlayerState[p] = eChBox_CuedPlay;
        LogPrint(m_pLogger, eLogLevel_Trace, "m_nPlayerState[%d] = eChBox_CuedPlay #21\n", p);
        task.nFadeOutLead = fadeOutLead;
        partner.nFadeOutLead = fadeOutLead;
        task.nTaskState = eChBox_CuedNext;
        task.nOwnerSerial = -1;
        task.strPlayId = command.m_strId;
        task.dRequestedSpeed = speed;
        task.dSpeedFactor = speed;
        // A scheduled play: a later Player_Play pauses or resumes it instead of starting it again.
        task.nTaskKind = eCmd_Player_Play;
        return;
    }
    // The other head already stops at its end: this one starts on that frame.
    const int64_t end = partner.nEndTime;
    const int result = paused ? player->Pause(head, end, true) : player->Show(head, end, player);
    if (result != 0) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CChannelBox::OnPlay #22 ERROR - PlayerS head %d can't follow at the end of the other head "
                 "= %d\n",
                 head, result);
        Refuse(command, result);
        return;
    }
    Answer(command);
    m_nPlayerState[p] = eChBox_CuedPlay;
    LogPrint(m_pLogger, eLogLevel_Trace, "m_nPlayerState[%d] = eChBox_CuedPlay #22\n", p);
    task.dSpeedFactor = paused ? 0.0 : 1.0;
    task.nTaskState = eChBox_CuedPlay;
    task.nStartTime = end;
    task.nEndTime = EndOfPlay(end, markOutLength);
    task.nOwnerSerial = -1;
    task.strPlayId = command.m_strId;
    task.dRequestedSpeed = speed;
    task.nTaskKind = eCmd_Player_Play;
    Subtitle::LoadFile(*this, task.strSubtitleId, task.dStartTimecodeSec, task.dMarkInSec, end, p, paused);
}

void CChannelBox::OnSetOutParams(CPlayerCommand& command, sPlayerTask& task, CommandList&) {
    const auto& params = static_cast<CPlayerCommand_SetOutParams&>(command);
    const int head = HeadOfTask(command.m_nTarget);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[PlayerOfTask(command.m_nTarget)];
    const int kind = task.nTaskKind;
    if (kind != eCmd_Player_CueLive && kind != eCmd_Player_CueFile && kind != eCmd_Player_Play) {
        Refuse(command, eCmdErr_UnexpectedCommand);
        return;
    }
    task.nOutTransitionKind = params.m_nOutTransition;
    task.nOutTransitionDuration = params.m_nOutTransitionDuration;
    const int64_t value = params.m_nMarkOut;
    if (value != 0) {
        if (kind == eCmd_Player_CueLive) {
            if (value == -1) {
                task.nEndTime = 0;
                task.nMarkOut = 0;
            } else if (value < kHns24Hours) {
                // The start turns the end time into an absolute one: a duration kept only in the mark-out
                // would be lost there and the event would run open-ended.
                task.nMarkOut = value;
                task.nEndTime = value;
            } else {
                task.nEndTime = value;
                task.nMarkOut = 0;
            }
        } else if (kind == eCmd_Player_CueFile) {
            const int64_t markOut = value == -1 ? 0 : value;
            if (markOut != task.nMarkOut) {
                const int result = player->SetMarkOut(head, markOut);
                if (result != 0) {
                    Refuse(command, result);
                    return;
                }
                task.nMarkOut = markOut;
            }
        } else if (task.nLiveSource != 0) {
            if (value == -1) {
                task.nEndTime = task.nStartTime + kHns24Hours;
            } else if (value < kHns24Hours) {
                task.nEndTime = task.nStartTime + value;
            } else {
                task.nEndTime = value;
            }
        } else if (value == -1) {
            if (task.nMarkOut != 0) {
                const int result = player->SetMarkOut(head, 0);
                if (result != 0) {
                    Refuse(command, result);
                    return;
                }
                task.nMarkOut = 0;
                task.nEndTime = task.nStartTime + kHns24Hours;
            }
        } else if (value != task.nMarkOut) {
            const int result = player->SetMarkOut(head, value);
            if (result != 0) {
                Refuse(command, result);
                return;
            }
            task.nMarkOut = value;
            task.nEndTime = task.nStartTime + player->GetMarkOut(head);
        }
    }
    Answer(command);
}

void CChannelBox::OnStop(CPlayerCommand& command, sPlayerTask& task, sPlayerTask* partner,
                         CommandList& pending) {
    const int r = command.m_nTarget;
    const int p = PlayerOfTask(r);
    const int head = HeadOfTask(r);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[p];
    if (m_nPlayerState[p] != eChBox_Playing && m_nPlayerState[p] != eChBox_Paused) {
        Refuse(command, eCmdErr_UnexpectedCommand);
        return;
    }
    CancelTargetCommands(command, task, pending, true);
    // The head freezes on the picture it shows.
    const int result = player->Pause(head, 0, false);
    if (result != 0) {
        Refuse(command, result);
        return;
    }
    SetPlayerState(p, eChBox_Stopped, eLogLevel_Trace, "m_nPlayerState[%d] = eChBox_Stopped #31\n");
    task.nTaskState = eChBox_Stopped;
    Answer(command);
    Subtitle::Clear(*this, 0, p);
    // A file cued on the secondary player's other head shows its first frame.
    if (p == 2 && partner && partner->nTaskState == eChBox_Cued) {
        player->Pause(HeadOfTask(PartnerTask(r)), 0, true);
        SetPlayerState(p, eChBox_Cued, eLogLevel_Trace, "m_nPlayerState[%d] = eChBox_Cued #32\n");
    }
}

void CChannelBox::OnEject(CPlayerCommand& command, sPlayerTask& task, sPlayerTask* partner,
                          CommandList& pending) {
    const int r = command.m_nTarget;
    const int p = PlayerOfTask(r);
    const int head = HeadOfTask(r);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[p];
    CancelTargetCommands(command, task, pending, true);
    player->ResetHead(head);
    int onAir = 0;
    player->GetSwitchState(onAir);
    if (onAir != 0) {
        LogPrint(m_pLogger, eLogLevel_Trace, "m_pIPlayer[%d]->ShowBlack() #33, cur_input=%d\n", p, onAir);
        player->ShowBlack();
    }
    if (m_pIPreview) {
        m_pIPreview->AfterStartDefault(p);
    }
    SetPlayerState(p, eChBox_Idle, eLogLevel_Trace, "m_nPlayerState[%d] = eChBox_Idle & task.Reset() #34\n");
    task.Reset();
    if (p == 2 && partner) {
        LogPrint(m_pLogger, eLogLevel_Trace, "m_pIPlayer[%d] task2.Reset #35\n", p);
        partner->Reset();
    }
    Answer(command);
    Subtitle::Clear(*this, 0, p);
}

void CChannelBox::OnGetStatus(CPlayerCommand& command, sPlayerTask& task, CommandList&) {
    auto& status = static_cast<CPlayerCommand_GetStatus&>(command);
    const int p = PlayerOfTask(command.m_nTarget);
    const int head = HeadOfTask(command.m_nTarget);
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[p];
    if (task.nLiveSource != 0) {
        status.m_nLiveSource = task.nLiveSource;
        status.m_nPosition = player->GetShowTime();
        status.m_pathMedia.clear();
    } else {
        status.m_nPosition = task.nMarkIn + player->GetPosition(head);
        status.m_pathMedia = task.pathMedia;
        status.m_bMedia2 = task.nMediaFolderIndex != 0;
        status.m_nLiveSource = 0;
        status.m_nMarkIn = task.nMarkIn;
        status.m_nMarkOut = task.nMarkOut;
    }
    // The status index travels in the processing state.
    status.m_dSpeed = task.dSpeedFactor;
    status.m_nPlayStart = task.nStartedAt;
    status.m_nProgress = PlayerStatusIndex(m_nPlayerState[p]);
    Answer(command);
    // Logged when it changed since a client last asked.
    if (m_nPlayerState[p] != m_nLastState[p] || task.nLiveSource != m_nLastSource[p]) {
        LogPrint(m_pLogger, eLogLevel_Log, "%s change state to %d, src=%d", kPlayerNames[p],
                 m_nPlayerState[p], task.nLiveSource);
        m_nLastState[p] = m_nPlayerState[p];
        m_nLastSource[p] = task.nLiveSource;
    }
}
