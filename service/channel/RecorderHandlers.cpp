// The recorder handlers: cueing, starting, splitting, stopping and cancelling recordings,
// reporting them, and watching the recorder objects pass by pass.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "channel/ChannelBox.h"
#include "channel/CommandErrors.h"
#include "common/Logging.h"
#include "common/TimeUnits.h"
#include "protocol/RecorderCommands.h"

namespace {

// Used with the steady clock, which counts nanoseconds; recorder times count 100 ns units, so the
// two must not be mixed.
constexpr int64_t kNsPerSecond = 1000000000;
// A timed start or stop goes to the recorder object this far ahead.
constexpr int64_t kRecorderLead = kHnsPerSecond;
constexpr const char* kRecorderError = "Recorder error";

// Clearing nAwaitedCommand hands the recorder back to WatchRecorder, which AdvanceRecorders calls
// only while no command is awaited.
void Complete(CPlayerCommand& command, sRecorderState& state, int32_t newState) {
    command.m_nStatus = eCmdStatus_Ok;
    state.nAwaitedCommand = -1;
    state.nState = newState;
}

// Releases the recorder like Complete, but eRec_Error is not among the states AdvanceRecorders
// watches, so its object is no longer followed from there.
void Fail(CPlayerCommand& command, sRecorderState& state, const char* message) {
    command.SetError(message);
    state.nAwaitedCommand = -1;
    state.nState = eRec_Error;
}

// hh:mm:ss.mmm of a duration, the hours counted within the day.
std::string PositionText(int64_t position) {
    // For example, 90061007 ms is 25 h 1 min 1.007 s and prints as 01:01:01.007, because the hours
    // wrap at 24.
    const int64_t ms = HnsToMs(position);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3600000 % 24),
                  static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                  static_cast<int>(ms % 1000));
    return text;
}

}  // namespace

void CChannelBox::OnRecCue(CPlayerCommand& command, sRecorderState& state, CommandList&) {
    const auto& cue = static_cast<CRecorderCommand_Cue&>(command);
    const int i = RecorderOfTarget(command.m_nTarget);
    // The range test relies on the numeric order of the recorder states: a state inserted between
    // these two would refuse a cue as well.
    if (state.nState >= eRec_WaitStart && state.nState <= eRec_Stopping) {
        Refuse(command, eCmdErr_UnexpectedCommand);
        return;
    }
    // A path that cannot be looked at counts as free.
    std::error_code error;
    if (!m_config.overwrite_movie && std::filesystem::exists(cue.m_pathFile, error)) {
        LogPrint(m_pLogger, eLogLevel_Warning, "OnRecCue[%d] - ERROR - movie file already exist !!!\n", i);
        Refuse(command, eCmdErr_FileExists);
        return;
    }
    // The file is prepared before the record is touched, so a refused cue leaves the details of
    // the previous one in place.
    const int32_t result = m_pIRecorder[i]->PrepareFile(cue.m_pathFile, cue.m_nDuration);
    if (result != 0) {
        Refuse(command, result);
        return;
    }
    // A new cue starts the record afresh, the time mode included.
    state.Reset();
    // AdvanceRecorderCommand compares this serial on each call. When a later command overwrites
    // it, this cue ends as cancelled instead of changing the state.
    state.nAwaitedCommand = command.m_nSerial;
    state.nAwaitedType = eCmd_Recorder_Cue;
    state.strMediaId = cue.m_strMediaId;
    state.pathFile = cue.m_pathFile;
    state.nDuration = cue.m_nDuration;
    state.nState = eRec_Cueing;
    command.m_nStatus = eCmdStatus_Accepted;
}

// Only books the start: it works out the moment in board time and in time of day, corrects it for
// the capture history and the other recorder, and leaves the object's Start call to
// AdvanceRecorderCommand, UpdateSplitTime or WatchRecorder.
void CChannelBox::OnRecStart(CPlayerCommand& command, sRecorderState& state, sRecorderState&, CommandList&) {
    const auto& start = static_cast<CRecorderCommand_Start&>(command);
    const int i = RecorderOfTarget(command.m_nTarget);
    const int j = 1 - i;
    const std::shared_ptr<IRecorder>& recorder = m_pIRecorder[i];
    // A start needs a finished cue, as eRec_Prepare is set once the object reports that its file
    // is ready.
    if (state.nState != eRec_Prepare) {
        Refuse(command, eCmdErr_UnexpectedCommand);
        return;
    }
    // Without the board's time there is nothing to place the start on.
    int64_t boardTime = 0;
    int64_t timeOfDay = 0;
    if (!recorder->GetTime(boardTime, timeOfDay)) {
        LogPrint(m_pLogger, eLogLevel_Error, "Recorder[%d] OnRecStart ERROR - can't read the current time\n",
                 i);
        Refuse(command, eCmdErr_Internal);
        return;
    }
    state.nAwaitedCommand = command.m_nSerial;
    state.nAwaitedType = eCmd_Recorder_Start;
    state.nState = eRec_WaitStart;
    // Both fields name the same instant on two clocks, converted through the pair just read. With
    // board time 100 s and time of day 36000 s, a VITC start of 36005 s becomes board time 105 s,
    // and a board start of 105 s becomes 36005 s. Later shifts must move both by the same amount.
    if (state.bVitcMode) {
        state.nStartTimeOfDay = start.m_nStartTime;
        state.nStartTime = start.m_nStartTime - timeOfDay + boardTime;
    } else {
        state.nStartTime = start.m_nStartTime;
        state.nStartTimeOfDay = start.m_nStartTime - boardTime + timeOfDay;
    }
    // A start in the past reaches back as far as the capture history does.
    if (state.nStartTime < boardTime) {
        const int32_t frames = recorder->GetFifoFrames();
        // Converts frames to 100 ns units, rounded to the nearest: 5 frames at 25 fps give
        // 2000000, which is 0.2 s.
        const auto history =
            static_cast<int64_t>(frames * static_cast<double>(kHnsPerSecond) / m_dFps + 0.499);
        DebugPrint("Can use %d frames into capture FIFO\n", frames);
        if (boardTime > state.nStartTime + history) {
            // The part beyond the history is rounded up to whole frames, so the shifted start
            // falls inside it. At 25 fps with 0.2 s of history, a start 1.01 s ago is 0.81 s or
            // 20.25 frames too early; that becomes 21 frames, a shift of 0.84 s, and the start
            // then lies 0.17 s back.
            const auto late = static_cast<int64_t>(
                static_cast<double>(boardTime - state.nStartTime - history) * m_dFps / kHnsPerSecond + 0.999);
            const auto shift =
                static_cast<int64_t>(static_cast<double>(late) * kHnsPerSecond / m_dFps + 0.499);
            LogPrint(m_pLogger, eLogLevel_Warning,
                     "Recorder[%d] OnRecStart: start time too early => shift start time %dms forward\n", i,
                     static_cast<int>(HnsToMs(shift)));
            state.nStartTime += shift;
            state.nStartTimeOfDay += shift;
            // The duration shrinks by the shift so that the planned end stays where it was: 10 s
            // with a shift of 0.84 s leaves 9.16 s. At least one frame remains, because 0 would
            // mean a recording with no planned end.
            if (state.nDuration != 0) {
                const int64_t frame = FrameDuration(m_dFps);
                state.nDuration = state.nDuration > frame + shift ? state.nDuration - shift : frame;
            }
        }
    }
    // The other recorder still records: this file begins where that one ends.
    if (m_pIRecorder[j]) {
        const int64_t stopTime = m_pIRecorder[j]->GetStopTime();
        // A stop time of 0 means there is no end to join on to. An end at or before the wanted
        // start leaves the start alone, and the recorder then starts independently.
        if (stopTime != 0 && stopTime > state.nStartTime) {
            const int64_t distance = stopTime - state.nStartTime;
            LogPrint(m_pLogger, eLogLevel_Trace,
                     "Recorder[%d] OnRecStart: CuedRec => shift start time %dms forward\n", i,
                     static_cast<int>(HnsToMs(distance)));
            state.nStartTimeOfDay += distance;
            state.nStartTime = stopTime;
            // In this state the start is tied to the other recorder's end: UpdateSplitTime and
            // WatchRecorder may still move it until Start has been issued.
            state.nState = eRec_WaitSplit;
        }
    }
    command.m_nStatus = eCmdStatus_Accepted;
}

// Serves both stop and cancel, which differ only once the object has finished stopping:
// AdvanceRecorderStop then deletes the file for a cancel. The command is accepted in whatever
// state the recorder is.
void CChannelBox::OnRecStop(CPlayerCommand& command, sRecorderState& state, sRecorderState& other,
                            CommandList& pending) {
    const auto& stop = static_cast<CRecorderCommand_StopOrCancel&>(command);
    const int i = RecorderOfTarget(command.m_nTarget);
    const std::shared_ptr<IRecorder>& recorder = m_pIRecorder[i];
    // A start not yet carried out is given up.
    if (state.nAwaitedType == eCmd_Recorder_Start) {
        for (const std::unique_ptr<CPlayerCommand>& waiting : pending) {
            if (waiting->m_nSerial == state.nAwaitedCommand && waiting->m_nStatus == eCmdStatus_Accepted) {
                waiting->m_nStatus = eCmdStatus_Cancelled;
            }
        }
        LogPrint(m_pLogger, eLogLevel_Trace, "m_nRecorder[%d] Stop => Cancel last recording start\n", i);
    }
    state.nAwaitedCommand = command.m_nSerial;
    state.nAwaitedType = command.m_nType;
    // GetStatus reports an error while this flag is set, so clearing it lets the progress of the
    // stop show.
    state.bStalled = false;
    const int64_t now = recorder->GetCurrentTime();
    const int64_t stopTimeout = static_cast<int64_t>(m_config.rec_stop_timeout_sec) * kHnsPerSecond;
    const int32_t objectState = recorder->GetState();
    // A stop time of 0 means at once. The deadline bounds how long AdvanceRecorderStop waits for
    // the file to close before it gives up on the object.
    if (stop.m_nStopTime == 0) {
        LogPrint(m_pLogger, eLogLevel_Trace, "m_nRecorder[%d] Stop Now\n", i);
        recorder->Stop(0);
        state.nState = eRec_Stopping;
        state.nStopDeadline = now + stopTimeout;
    } else if (objectState == 4 || objectState == 5 || objectState == 6) {
        // The recording runs on to the stop time.
        const int64_t begin = state.bVitcMode ? state.nStartTimeOfDay : state.nStartTime;
        state.nState = eRec_WaitStop;
        // The stop time is on the clock of the current mode, so it is measured from the start on
        // that same clock: from 36005 s to 36065 s gives 60 s. A stop before the start gives 0
        // rather than a negative duration.
        state.nDuration = stop.m_nStopTime > begin ? stop.m_nStopTime - begin : 0;
        recorder->SetDuration(state.nDuration);
        // Counted from the later of the planned end and now, so an end already past still gets the
        // full timeout. With a start at 100 s, a duration of 60 s and a timeout of 10 s, the
        // deadline is 170 s, or 180 s if it is already 170 s.
        state.nStopDeadline = std::max(state.nStartTime + state.nDuration, now) + stopTimeout;
    } else {
        // Object state 7 is already stopped and needs no further call. Either way the command
        // stays accepted, and AdvanceRecorderStop settles it from the object's state.
        if (objectState != 7) {
            recorder->Stop(0);
        }
        state.nState = eRec_Stopping;
        state.nStopDeadline = now + stopTimeout;
    }
    command.m_nStatus = eCmdStatus_Accepted;
    // The other recorder may be waiting to begin where this one ends, and that end has just
    // changed.
    UpdateSplitTime(i, other, 1 - i);
}

// Settles its commands within the call and leaves nAwaitedCommand alone, so a cue, start or stop
// still under way carries on undisturbed.
void CChannelBox::OnRecInline(CPlayerCommand& command, int recorder, RecorderStates& recorders,
                              CommandList&) {
    sRecorderState& state = recorders[recorder];
    const int other = 1 - recorder;
    switch (command.m_nType) {
        case eCmd_Recorder_SetDuration: {
            const int64_t duration = static_cast<CRecorderCommand_SetDuration&>(command).m_nDuration;
            // This too depends on the order of the states: the duration can be changed from a
            // finished cue through to a running recording.
            if (state.nState < eRec_Prepare || state.nState > eRec_Recording) {
                Refuse(command, eCmdErr_UnexpectedCommand);
                return;
            }
            LogPrint(m_pLogger, eLogLevel_Trace, "m_nRecorder[%d] Update duration %dms -> %dms\n", recorder,
                     static_cast<int>(HnsToMs(state.nDuration)), static_cast<int>(HnsToMs(duration)));
            m_pIRecorder[recorder]->SetDuration(duration);
            state.nDuration = duration;
            command.m_nStatus = eCmdStatus_Ok;
            // A new duration moves the end of this file, and with it the start of a file waiting
            // to follow.
            UpdateSplitTime(recorder, recorders[other], other);
            return;
        }
        case eCmd_Recorder_GetStatus: {
            auto& status = static_cast<CRecorderCommand_GetStatus&>(command);
            const std::shared_ptr<IRecorder>& object = m_pIRecorder[recorder];
            // Without the board's time the answer carries no time rather than a stale one.
            int64_t boardTime = 0;
            int64_t timeOfDay = 0;
            if (!object->GetTime(boardTime, timeOfDay)) {
                boardTime = 0;
                timeOfDay = 0;
            }
            // A stall is shown as an error only in the answer. nState keeps its value, so the
            // recorder is still watched and can still be stopped at its planned end.
            status.m_nRecorderState = state.bStalled ? eRec_Error : state.nState;
            status.m_bVitc = state.bVitcMode;
            status.m_nTime = state.bVitcMode ? timeOfDay : boardTime;
            status.m_strMediaId = state.strMediaId;
            status.m_nMarkIn = object->GetStartTimecode();
            status.m_nTargetDuration = state.nDuration;
            status.m_nActualDuration = object->GetDuration(status.m_nDropDuration);
            status.m_nRecordStart = state.nRecordStart;
            command.m_nStatus = eCmdStatus_Ok;
            return;
        }
        case eCmd_Recorder_GetTime: {
            auto& time = static_cast<CRecorderCommand_GetTime&>(command);
            // The time comes from recorder 0 whichever recorder was addressed; if it is absent or
            // cannot tell the time, both values are zeroed.
            if (!m_pIRecorder[0] || !m_pIRecorder[0]->GetTime(time.m_nSystemTime, time.m_nVitcTime)) {
                time.m_nSystemTime = 0;
                time.m_nVitcTime = 0;
            }
            command.m_nStatus = eCmdStatus_Ok;
            return;
        }
        case eCmd_Recorder_SetMode: {
            const bool vitc = static_cast<CRecorderCommand_SetMode&>(command).m_nMode == 1;
            // The mode applies to all recorders at once. It may change between start and stop,
            // because OnRecStart stores the start on both clocks and OnRecStop picks the one that
            // matches.
            for (sRecorderState& each : recorders) {
                each.bVitcMode = vitc;
            }
            command.m_nStatus = eCmdStatus_Ok;
            return;
        }
        default:
            command.SetError("Internal error");
            return;
    }
}

// Called after this recorder's end may have changed. It acts only if the other one is in
// eRec_WaitSplit, and pulls that start on to the new end.
void CChannelBox::UpdateSplitTime(int recorder, sRecorderState& other, int otherRecorder) {
    if (other.nState != eRec_WaitSplit || !m_pIRecorder[recorder] || !m_pIRecorder[otherRecorder]) {
        return;
    }
    const int64_t stopTime = m_pIRecorder[recorder]->GetStopTime();
    if (stopTime == 0 || stopTime == other.nStartTime) {
        return;
    }
    // The offset can be negative: a start at 200 s with a new end at 190 s moves 10 s back, in
    // time of day as well.
    const int64_t offset = stopTime - other.nStartTime;
    LogPrint(m_pLogger, eLogLevel_Trace, "Recorder[%d] Update split start time: offset %dms\n", otherRecorder,
             static_cast<int>(HnsToMs(offset)));
    other.nStartTime += offset;
    other.nStartTimeOfDay += offset;
    // If the moved start is less than the lead away, it is issued here. Setting eRec_Splitting
    // keeps AdvanceRecorderCommand from issuing it a second time.
    if (m_pIRecorder[otherRecorder]->GetCurrentTime() + kRecorderLead > other.nStartTime) {
        m_pIRecorder[otherRecorder]->Start(other.nStartTime, other.nStartTimeOfDay);
        LogPrint(m_pLogger, eLogLevel_Trace, "m_nRecorderState[%d] = eRec_Splitting\n", otherRecorder);
        other.nState = eRec_Splitting;
    }
}

// Carries an accepted command forward by polling the recorder object. It returns true once the
// command is settled and false while it must be looked at again; shortSleep is set when the
// object's next change is being waited for.
bool CChannelBox::AdvanceRecorderCommand(CPlayerCommand& command, int recorder, RecorderStates& recorders,
                                         bool& shortSleep, CommandList&) {
    sRecorderState& state = recorders[recorder];
    const std::shared_ptr<IRecorder>& object = m_pIRecorder[recorder];
    // A later command of the same recorder took over this one.
    if (state.nAwaitedCommand != command.m_nSerial) {
        command.m_nStatus = eCmdStatus_Cancelled;
        return true;
    }
    switch (command.m_nType) {
        case eCmd_Recorder_Cue: {
            const int32_t objectState = object->GetState();
            // Object state 2 is still preparing the file and 3 is ready; any other state makes the
            // cue fail.
            if (objectState == 2) {
                return false;
            }
            if (objectState == 3) {
                Complete(command, state, eRec_Prepare);
                LogPrint(m_pLogger, eLogLevel_Trace, "m_nRecorderState[%d] = eRec_Prepare\n", recorder);
            } else {
                Fail(command, state, "Internal recorder error");
            }
            return true;
        }
        case eCmd_Recorder_Start: {
            const int64_t now = object->GetCurrentTime();
            if (state.nState == eRec_WaitStart || state.nState == eRec_WaitSplit) {
                // Start is handed over up to one second early, so a start at 100 s goes out once
                // the clock passes 99 s. The state change below makes sure this happens once.
                if (now + kRecorderLead > state.nStartTime) {
                    object->Start(state.nStartTime, state.nStartTimeOfDay);
                    LogPrint(m_pLogger, eLogLevel_Trace, "m_nRecorderState[%d] = eRec_Starting\n", recorder);
                    state.nState = state.nState == eRec_WaitStart ? eRec_Starting : eRec_Splitting;
                }
                return false;
            }
            shortSleep = true;
            // The object's state is not judged until the start time has passed; before that, not
            // recording yet is no error.
            if (now <= state.nStartTime) {
                return false;
            }
            const int32_t objectState = object->GetState();
            if (objectState == 4) {
                return false;
            }
            if (objectState == 5) {
                Complete(command, state, eRec_Recording);
                // nLastProgress is set along with the state so that the stall check in
                // WatchRecorder counts from the start of this recording and not from an older
                // value.
                state.nRecordStart = state.nStartTime;
                state.nLastProgress = m_components.steadyTimeNs();
                LogPrint(m_pLogger, eLogLevel_Trace, "m_nRecorderState[%d] = eRec_Recording\n", recorder);
                return true;
            }
            LogPrint(
                m_pLogger, eLogLevel_Error,
                "m_nRecorderState[%d] ERROR after command eRecorder_Start - internal state changed to %d, "
                "last_rec_state=%d\n",
                recorder, objectState, state.nState);
            Fail(command, state, kRecorderError);
            return true;
        }
        case eCmd_Recorder_Stop:
        case eCmd_Recorder_Cancel:
            return AdvanceRecorderStop(command, recorder, state, shortSleep);
        default:
            command.SetError("Internal error");
            return true;
    }
}

// Works in two stages: a timed stop waits in eRec_WaitStop until its end is near, then the
// object's state decides how the command ends.
bool CChannelBox::AdvanceRecorderStop(CPlayerCommand& command, int recorder, sRecorderState& state,
                                      bool& shortSleep) {
    // A copy rather than a reference, so that it still names the old object after the slot has
    // been given the clone.
    const std::shared_ptr<IRecorder> object = m_pIRecorder[recorder];
    const int64_t now = object->GetCurrentTime();
    if (state.nState == eRec_WaitStop) {
        // With a start at 100 s and a duration of 60 s, the stop goes out once the clock passes
        // 159 s. Stop takes the length of the recording, not a clock time.
        if (now + kRecorderLead > state.nStartTime + state.nDuration) {
            object->Stop(state.nDuration);
            LogPrint(m_pLogger, eLogLevel_Trace, "m_nRecorderState[%d] = eRec_Stopping\n", recorder);
            state.nState = eRec_Stopping;
        }
        return false;
    }
    shortSleep = true;
    const int32_t objectState = object->GetState();
    if (objectState == 6) {
        // Waiting goes on without a deadline, before the deadline, or when capture has already
        // ended. Parking is for an object still capturing, since ReleaseFinishedDeadlocked drops a
        // parked one as soon as its capture ends.
        if (state.nStopDeadline == 0 || now <= state.nStopDeadline || !object->IsCapturing()) {
            return false;
        }
        // The file does not close: the object is parked until its capture ends, and a fresh one
        // on the same input takes its place.
        LogPrint(m_pLogger, eLogLevel_Error,
                 "Recorder[%d] in deadlock - try close file later (%d files in deadlock) !!!\n", recorder,
                 static_cast<int>(m_lstDeadlocked.size()));
        // The command fails whether or not a clone can be made; without one, the old object simply
        // keeps its slot.
        Fail(command, state, kRecorderError);
        if (std::shared_ptr<IRecorder> clone = object->Clone()) {
            m_lstDeadlocked.push_back(object);
            m_pIRecorder[recorder] = clone;
        }
        return true;
    }
    // Tested after object state 6, so the file is not deleted while the object is still closing
    // it.
    if (command.m_nType == eCmd_Recorder_Cancel) {
        LogPrint(m_pLogger, eLogLevel_Trace, "DeleteFile & m_nRecorderState[%d] = eRec_Idle\n", recorder);
        if (object->DeleteFile()) {
            Complete(command, state, eRec_Idle);
        } else {
            // Refuse is given only the command, so the record is released by hand. The recorder
            // goes idle even though its file could not be deleted.
            Refuse(command, eCmdErr_UnexpectedCommand);
            state.nAwaitedCommand = -1;
            state.nState = eRec_Idle;
        }
        return true;
    }
    if (objectState == 7 || objectState == 1) {
        LogPrint(m_pLogger, eLogLevel_Trace, "m_nRecorderState[%d] = eRec_Stopped\n", recorder);
        Complete(command, state, eRec_Stopped);
    } else if (objectState == 8) {
        LogPrint(m_pLogger, eLogLevel_Error, "m_nRecorderState[%d] = eRec_Error = stop on error !!!\n",
                 recorder);
        Fail(command, state, kRecorderError);
    } else {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "m_nRecorderState[%d] = eRec_Error = stoped by wrang recorder state = %d !!!\n", recorder,
                 objectState);
        Fail(command, state, kRecorderError);
    }
    return true;
}

bool CChannelBox::AdvanceRecorders(RecorderStates& recorders, bool&) {
    for (int i = 0; i < kRecorderCount; ++i) {
        const int32_t state = recorders[i].nState;
        // While a command is awaited, AdvanceRecorderCommand drives the state instead.
        // eRec_Stopping is included because a stop at the planned end belongs to no command, and
        // only WatchRecorder sees it finish.
        if (m_pIRecorder[i] && recorders[i].nAwaitedCommand == -1 &&
            (state == eRec_Recording || state == eRec_WaitStop || state == eRec_Stopping)) {
            WatchRecorder(i, recorders);
        }
    }
    ReleaseFinishedDeadlocked();
    return false;
}

// Follows a recorder that has no command under way: it checks that the position advances, stops at
// the planned end, takes over state changes of the object and sets off a second file waiting for
// this one to end.
void CChannelBox::WatchRecorder(int i, RecorderStates& recorders) {
    sRecorderState& state = recorders[i];
    const int j = 1 - i;
    sRecorderState& other = recorders[j];
    const std::shared_ptr<IRecorder>& object = m_pIRecorder[i];
    // Kept before the new position overwrites it, as the comparison of the two is what shows
    // progress.
    const int64_t previous = state.nLastPosition;
    int64_t dropped = 0;
    state.nLastPosition = object->GetDuration(dropped);
    const int32_t objectState = object->GetState();
    switch (objectState) {
        case 5: {
            const int64_t steadyNow = m_components.steadyTimeNs();
            if (state.nLastPosition != previous) {
                // The division drops fractions, so a timeout of 10 s trips once 11 full seconds
                // have passed without movement. The flag then keeps the message from repeating on
                // each pass.
                state.nLastProgress = steadyNow;
            } else if (!state.bStalled &&
                       (steadyNow - state.nLastProgress) / kNsPerSecond > m_config.rec_stop_timeout_sec) {
                state.bStalled = true;
                LogPrint(m_pLogger, eLogLevel_Error,
                         "Recorder[%d] don't change position %s during %d seconds !!!\n", i,
                         PositionText(state.nLastPosition).c_str(), m_config.rec_stop_timeout_sec);
            }
            // The planned end; a stop already issued is not issued again.
            if (state.nState != eRec_Stopping && state.nDuration != 0 &&
                object->GetCurrentTime() + kRecorderLead > state.nStartTime + state.nDuration) {
                object->Stop(state.nDuration);
                LogPrint(m_pLogger, eLogLevel_Trace, "m_nRecorderState[%d] = eRec_Stopping\n", i);
                state.nState = eRec_Stopping;
            }
            break;
        }
        case 6:
            // The object can begin to stop without a command; taking over its state here also lets
            // the waiting file below be started.
            state.nState = eRec_Stopping;
            break;
        case 7:
            LogPrint(m_pLogger, eLogLevel_Trace, "m_nRecorderState[%d] stopped now\n", i);
            state.nState = eRec_Stopped;
            break;
        default:
            LogPrint(m_pLogger, eLogLevel_Error,
                     "m_nRecorderState[%d] internal state changed to %d, last_rec_state=%d\n", i, objectState,
                     state.nState);
            // An object state other than 5, 6 or 7 ends the recording as an error. A file waiting
            // to follow is still started below.
            state.nState = eRec_Error;
            break;
    }
    // A second file waiting to follow begins on the frame where this one ends.
    if (state.nState != eRec_Recording && m_pIRecorder[j] && other.nState == eRec_WaitSplit) {
        // Reached once this recorder has left eRec_Recording, through an error too. If no stop
        // time is known, the second file starts at the time already planned for it.
        const int64_t stopTime = object->GetStopTime();
        if (stopTime != 0) {
            // The time of day must be moved first, as it needs the old start: with a start at 200
            // s and an end at 198 s it goes back 2 s. In the other order the difference would be
            // 0.
            other.nStartTimeOfDay += stopTime - other.nStartTime;
            other.nStartTime = stopTime;
        }
        m_pIRecorder[j]->Start(other.nStartTime, other.nStartTimeOfDay);
        // Tells AdvanceRecorderCommand that Start has been issued, so it now only waits for the
        // object to record.
        other.nState = eRec_Splitting;
    }
}

// The list keeps parked objects alive while they still capture; removing an entry gives up that
// hold.
void CChannelBox::ReleaseFinishedDeadlocked() {
    for (auto it = m_lstDeadlocked.begin(); it != m_lstDeadlocked.end();) {
        if ((*it)->IsCapturing()) {
            ++it;
            continue;
        }
        // erase returns the next entry, so the iterator is advanced by hand only for objects that
        // stay.
        it = m_lstDeadlocked.erase(it);
        LogPrint(m_pLogger, eLogLevel_Error,
                 "Recorder finish deadlocked file NOW (%d files in deadlock) !!!\n",
                 static_cast<int>(m_lstDeadlocked.size()));
    }
}
