// The subtitle and teletext handling: loading a started movie's subtitle, following pauses and
// ends, switching to the no-subtitle file, and serving the teletext clients' commands.

#include "channel/ChannelBox.h"
#include "common/Logging.h"
#include "common/TextCase.h"
#include "common/TimeUnits.h"
#include "protocol/TeletextCommands.h"

namespace {

constexpr const char* kNotInitialized = "Internal error - not initialized!";
// The owner of a subtitle that a teletext client set, or of none.
constexpr int kNoSubtitlePlayer = 3;
// Seconds of the steady clock only; the render times in this code are converted with
// kHnsPerSecond, so the two must not be compared or mixed.
constexpr int64_t kNsPerSecond = 1000000000;

}  // namespace

// The inserter turns the id into a record, and the teletext player takes ownership of that record
// for startTime. The channel then keeps the time, the result code and the owner, which Clear and
// Check use later to decide whether this subtitle is still the one to act on.
void Subtitle::LoadFile(CChannelBox& channel, const std::string& subtitleId, double startTimecodeSec,
                        double markInSec, int64_t startTime, int player, bool frozen) {
    // Returning here leaves the channel's subtitle state as it was, so Check does not start
    // waiting for a no-subtitle file on behalf of this playback.
    if (!channel.m_pITTPlayer || !channel.m_pITTInserter) {
        return;
    }
    std::string result;
    std::unique_ptr<sSubtitleFile> record;
    int32_t code = channel.m_pITTInserter->LoadFile(subtitleId, startTimecodeSec, true, false,
                                                    channel.m_config.ignore_STL_JC, result, record);
    channel.m_pITTInserter->SetLastLoad(subtitleId, result);
    LogPrintUtf8(channel.m_pLogger, eLogLevel_Log, "Subtitle::LoadFile '%s', result=%d+'%s'\n",
                 subtitleId.c_str(), code, result.c_str());
    // Also an empty record: the teletext player then ends the previous subtitle at that time.
    channel.m_pITTPlayer->ScheduleSubtitle(std::move(record), markInSec, startTime, frozen);
    // No id at all counts as no subtitle file.
    channel.m_nSubtitleTime = startTime;
    // eSubFile_NotFound is the state that Check waits on before it brings in the no-subtitle file,
    // so a playback without an id takes the same route as one whose file is missing. Other codes
    // are stored unchanged.
    channel.m_nSubtitleState = code == eSubFile_None ? eSubFile_NotFound : code;
    channel.m_nSubtitlePlayer = player;
}

// Only the current owner can end the subtitle. If player 1 has loaded one since, a late end from
// player 0 finds m_nSubtitlePlayer at 1 and returns, leaving the newer subtitle running.
void Subtitle::Clear(CChannelBox& channel, int64_t endTime, int player) {
    if (channel.m_nSubtitlePlayer != player || channel.m_nSubtitleState == 0) {
        return;
    }
    LogPrint(channel.m_pLogger, eLogLevel_Log, "Subtitle::Clear\n");
    // The channel's own fields are reset before the inserter and player are tested, so the state
    // is forgotten even when there is nothing to schedule.
    channel.m_nSubtitleState = 0;
    channel.m_nSubtitlePlayer = kNoSubtitlePlayer;
    channel.m_nSubtitleTime = 0;
    // An empty record ends the subtitle at that time.
    if (channel.m_pITTPlayer && channel.m_pITTInserter) {
        std::string result;
        std::unique_ptr<sSubtitleFile> record;
        channel.m_pITTInserter->LoadFile(std::string(), 0.0, false, true, channel.m_config.ignore_STL_JC,
                                         result, record);
        channel.m_pITTPlayer->ScheduleSubtitle(std::move(record), 0.0, endTime, false);
        channel.m_pITTInserter->SetLastLoad(std::string(), std::string());
    }
}

// Schedules the change only: the channel's state and owner are neither read nor altered, so the
// caller must know that the running subtitle belongs to the head being paused.
void Subtitle::Pause(CChannelBox& channel, double positionSec, int64_t time, bool pause) {
    if (!channel.m_pITTPlayer || !channel.m_pITTInserter) {
        return;
    }
    LogPrint(channel.m_pLogger, eLogLevel_Log, pause ? "Subtitle::Pause\n" : "Subtitle::Unpause\n");
    channel.m_pITTPlayer->SchedulePause(positionSec, time, pause);
}

// One pass has three steps in a fixed order: answer the new commands, drop a client file that
// timed out, then replace a missing subtitle. As commands come first, a renewal in this pass
// counts before the time-out is tested.
bool Subtitle::Check(CChannelBox& channel, sSubtitleRequest& request, CommandList& pending) {
    bool didWork = false;
    for (const std::unique_ptr<CPlayerCommand>& command : pending) {
        // Commands stay in the list after being answered; this status test keeps them from being
        // served again. SetNewFile receives the list too but does not touch it, so the loop's
        // iterators stay valid.
        if (command->m_nStatus != eCmdStatus_New) {
            continue;
        }
        if (command->m_nType == eCmd_GetStatus) {
            didWork = true;
            // The cast is unchecked and relies on m_nType alone, so a command of this type must
            // really be a CTeletextCommand_GetStatus.
            auto& status = static_cast<CTeletextCommand_GetStatus&>(*command);
            if (!channel.m_pITTInserter) {
                status.m_nSubtitleStatus = eSubFile_Error;
                status.m_strFileName = request.strFileName;
                status.SetError(kNotInitialized);
                continue;
            }
            status.m_nSubtitleStatus = channel.m_pITTInserter->GetCurrentFile(status.m_strFileName);
            // With no file loaded, the client gets back the name last requested instead.
            if (status.m_nSubtitleStatus != eSubFile_Loaded) {
                status.m_strFileName = request.strFileName;
            }
            status.m_nStatus = eCmdStatus_Ok;
        } else if (command->m_nType == eCmd_SetSubtitle) {
            didWork = true;
            TeletextInserter::SetNewFile(channel, *command, request, pending);
        }
    }
    // A client that stopped renewing its request loses its file.
    const int64_t now = channel.m_components.steadyTimeNs();
    // The division drops fractions of a second: with a time-out of 10, an age of 10.9 s gives 10
    // and passes, and the file is dropped from 11 s on.
    const int64_t timeout = channel.m_config.client_timeout_in_sec;
    if (!request.strFileName.empty() && (now - request.nRequestTime) / kNsPerSecond > timeout) {
        LogPrintUtf8(channel.m_pLogger, eLogLevel_Log,
                     "TeletextInserter: reset insertion of '%s' by timeout.\n", request.strFileName.c_str());
        request.nRequestTime = now;
        LogPrint(channel.m_pLogger, eLogLevel_Log, "Subtitle::Check - RESET by TIMEOUT\n");
        // If a playback has loaded its own subtitle since, the owner is that player, and the
        // client's time-out must not remove it.
        if (channel.m_nSubtitlePlayer == kNoSubtitlePlayer && channel.m_pITTInserter) {
            channel.m_pITTInserter->Clear();
            channel.m_pITTInserter->SetLastLoad(std::string(), std::string());
        }
        // An empty name switches the time-out off until a later SetSubtitle stores a name again.
        request.strFileName.clear();
    }
    // A playback without subtitle gets the no-subtitle file after a while.
    if (channel.m_nSubtitleState == eSubFile_NotFound && channel.m_pISCTE[0] && channel.m_pITTInserter) {
        const sChannelBoxConfig& config = channel.m_config;
        const int64_t renderTime = channel.m_pISCTE[0]->GetRenderTime();
        // With a delay of 5, the switch comes once the render time is more than five seconds past
        // the subtitle's start. The delay is widened to 64 bits before it is multiplied.
        if (renderTime >
            channel.m_nSubtitleTime + static_cast<int64_t>(config.no_subtitle_delay) * kHnsPerSecond) {
            if (config.no_subtitle_id.empty()) {
                // Without a configured file, leaving eSubFile_NotFound ends the wait, so later
                // passes skip this step.
                channel.m_nSubtitleState = 0;
            } else {
                std::string result;
                LogPrintUtf8(channel.m_pLogger, eLogLevel_Log,
                             "Subtitle::Check - set EMPTY file '%s', result='%s'  offset=%lld sec.\n",
                             config.no_subtitle_id.c_str(), result.c_str(),
                             static_cast<long long>((renderTime - channel.m_nSubtitleTime) / kHnsPerSecond));
                channel.m_pITTInserter->SetNewFile(config.no_subtitle_id, 0.0, false, false,
                                                   config.ignore_STL_JC, result);
                channel.m_pITTInserter->SetLastLoad(config.no_subtitle_id, result);
                // Leaving eSubFile_NotFound makes the switch happen once per playback. The owner
                // is unchanged, so the player's own Clear still ends this file.
                channel.m_nSubtitleState = eSubFile_Loaded;
            }
        }
    }
    // Only served commands count as work; a time-out or a switch to the no-subtitle file does not.
    return didWork;
}

// The requested status picks the action: 1 or 3 sets a file, 2 compares with the running one, and
// other values reset. The outcome goes into m_nHandlerState as well as the command's status.
void TeletextInserter::SetNewFile(CChannelBox& channel, CPlayerCommand& command, sSubtitleRequest& request,
                                  CommandList&) {
    auto& set = static_cast<CTeletextCommand_SetSubtitle&>(command);
    const std::shared_ptr<ITTInserter>& inserter = channel.m_pITTInserter;
    const std::string& file = set.m_strFileName;
    if (!inserter) {
        request.strFileName.clear();
        set.m_nHandlerState = eSubFile_Error;
        set.SetError(kNotInitialized);
    } else if (set.m_nRequestedStatus == 1 || set.m_nRequestedStatus == 3) {
        // The file goes into the inserter at once.
        request.strFileName = file;
        LogPrintUtf8(channel.m_pLogger, eLogLevel_Log, "SetSubtitle(%s)=%d+'%s'\n", file.c_str(),
                     set.m_nHandlerState, "");
        std::string result;
        // Requests 1 and 3 differ only in the third argument, which is true for 1.
        const int32_t code = inserter->SetNewFile(file, 0.0, set.m_nRequestedStatus == 1, false,
                                                  channel.m_config.ignore_STL_JC, result);
        set.m_nHandlerState = code;
        inserter->SetLastLoad(file, result);
        // Taking the ownership away from a playback means that player's later Clear no longer
        // matches and leaves the client's file alone.
        channel.m_nSubtitlePlayer = kNoSubtitlePlayer;
        if (code == eSubFile_Loaded) {
            set.m_nStatus = eCmdStatus_Ok;
        } else {
            LogPrintUtf8(channel.m_pLogger, eLogLevel_Error, "TeletextInserter::SetNewFile(%s) ERROR %s\n",
                         file.c_str(), result.c_str());
            set.SetError(result);
        }
    } else if (set.m_nRequestedStatus == 2) {
        // Is the client's file the one running?
        std::string current;
        const int32_t code = inserter->GetCurrentFile(current);
        set.m_nHandlerState = code;
        if (code != eSubFile_Loaded) {
            set.SetError("No play before");
        } else {
            // The running file becomes the remembered request even when the client asked about
            // another, so the time-out then applies to the running one.
            request.strFileName = current;
            if (EqualsNoCase(current, file)) {
                set.m_nStatus = eCmdStatus_Ok;
            } else {
                // The variable file refers to this same member, so it changes here too; the
                // comparison has to come first.
                set.m_strFileName = current;
                set.SetError("Play another file");
            }
        }
    } else {
        // Ends only a subtitle that a client set.
        request.strFileName.clear();
        // When a playback owns the subtitle, neither step below affects it, yet the client is
        // still answered with Ok.
        LogPrint(channel.m_pLogger, eLogLevel_Log, "SetSubtitle() - RESET\n");
        const bool clientFile = channel.m_nSubtitlePlayer == kNoSubtitlePlayer;
        Subtitle::Clear(channel, 0, kNoSubtitlePlayer);
        // A file a client set went straight into the inserter, so the reset takes it out there too,
        // as the time-out does; the clear above only ends a subtitle a playback loaded.
        if (clientFile) {
            inserter->Clear();
            inserter->SetLastLoad(std::string(), std::string());
        }
        set.m_nHandlerState = 0;
        set.m_nStatus = eCmdStatus_Ok;
    }
    // Every request, a check included, renews the client's claim.
    ++request.nRequestCount;
    request.nRequestTime = channel.m_components.steadyTimeNs();
}
