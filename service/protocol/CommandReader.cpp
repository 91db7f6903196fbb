/*
 * Turns framed JSON objects into commands on a pending list. ParseCommands hands the bytes to the
 * framer, which calls back for an object; ReadRequest picks the dialect by the keys present, and
 * that dialect's reader finds the kind and lets its Parse fill a slot. Exceptions are caught at
 * two levels: inside a reader, where the request is known well enough to get an error command, and
 * in the callback, where it can only be logged.
 */
#include "protocol/CommandReader.h"

#include <system_error>

#include "common/Logging.h"
#include "protocol/DskCommands.h"
#include "common/JsonGetters.h"
#include "protocol/PlayerCommands.h"
#include "protocol/RecorderCommands.h"
#include "protocol/SystemCommands.h"
#include "protocol/TeletextCommands.h"
#include "protocol/TimedCommands.h"

using nlohmann::json;

namespace {

// The number nlohmann::json gives its own exceptions; 0 for another exception type, so the log
// line has a number to print in either case.
int JsonErrorId(const std::exception& error) {
    const auto* jsonError = dynamic_cast<const json::exception*>(&error);
    return jsonError ? jsonError->id : 0;
}

// Runs the parse operation of the request's kind; leaves the slot empty only for kinds that
// have none in this dialect.
void RunParseOperation(eCommandType type, CommandSlot& slot, int clientId, const std::string& id,
                       const json& params, const sCommandContext& context) {
    // The slot comes in empty, and Parse fills it with the command or with a refusal. A new kind
    // needs a case here, or its requests are answered "Unknown type".
    switch (type) {
        case eCmd_System_GetInfo:
            CSystemCommand_GetInfo::Parse(slot, clientId, id, context);
            break;
        case eCmd_Player_CueLive:
            CPlayerCommand_CueLive::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Player_CueFile:
            CPlayerCommand_CueFile::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Player_Play:
            CPlayerCommand_Play::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Player_SetOutParams:
            CPlayerCommand_SetOutParams::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Player_GoTo:
            CPlayerCommand_GoTo::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Player_Stop:
            CPlayerCommand_Stop::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Player_Eject:
            CPlayerCommand_Eject::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Player_GetStatus:
            CPlayerCommand_GetStatus::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Recorder_GetTime:
            CRecorderCommand_GetTime::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Recorder_SetMode:
            CRecorderCommand_SetMode::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Recorder_Cue:
            CRecorderCommand_Cue::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Recorder_Start:
            CRecorderCommand_Start::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Recorder_Stop:
        // Both kinds share one class, so the type is passed along to tell them apart.
        case eCmd_Recorder_Cancel:
            CRecorderCommand_StopOrCancel::Parse(slot, type, clientId, id, params, context);
            break;
        case eCmd_Recorder_SetDuration:
            CRecorderCommand_SetDuration::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Recorder_GetStatus:
            CRecorderCommand_GetStatus::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_DSK_Cue:
            CDSKCommand_Cue::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_DSK_Play:
            CDSKCommand_Play::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_DSK_Continue:
            CDSKCommand_Continue::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_DSK_Stop:
            CDSKCommand_Stop::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_DSK_Eject:
            CDSKCommand_Eject::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_DSK_Reset:
            CDSKCommand_Reset::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_ZETA_DSK_TEST:
            CDSKCommand_Test4ZETA::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_DSK_GetStatus:
            CDSKCommand_GetStatus::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Audio_SetNormProfile:
            CPlayerCommand_AudioSetNormProfile::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Audio_SetRouteProfile:
            CPlayerCommand_AudioSetRouteProfile::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Audio_SetAC3Profile:
            CPlayerCommand_AudioSetAC3Profile::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_SCTE_SetMessage:
            CPlayerCommand_SCTESetMessage::Parse(slot, clientId, id, params, context);
            break;
        case eCmd_Cancel:
            CPlayerCommand_Cancel::Parse(slot, clientId, id, params, context);
            break;
        // Reached by eCmd_Unknown, by the teletext kinds, and by ExitLayer and DskScript, which
        // have a name in the table but no case here; the empty slot tells the caller.
        default:
            break;
    }
}

// {"_id": text, "type": name, "params": {...}}
void ReadAutomationRequest(const json& request, int clientId, CommandList& pending,
                           const sCommandContext& context) {
    // Throws when _id is not text. No try block of this function surrounds it, so the exception
    // ends in the handler of ParseCommands: without an id there is nothing to address an answer
    // to.
    const std::string id = request.at("_id").get<std::string>();
    std::string type;
    UpdateJsonString(request, "type", type, true);

    const auto params = request.find("params");
    if (params == request.end()) {
        // Only the one query without parameters is answered; anything else cannot be told apart
        // from a request that lost its parameters.
        if (type == "System_GetInfo") {
            CommandSlot slot;
            CSystemCommand_GetInfo::Parse(slot, clientId, id, context);
            pending.push_back(std::move(slot));
        }
        return;
    }
    // A key that is present with another type, such as "params": null, is not the missing key
    // above: it gets an error command, even for System_GetInfo.
    if (!params->is_object()) {
        pending.push_back(std::make_unique<CPlayerCommand_Unknown>(clientId, id, type, "No params"));
        return;
    }

    CommandSlot slot;
    const eCommandType kind = CommandTypeFromName(type);
    try {
        RunParseOperation(kind, slot, clientId, id, *params, context);
        // An empty slot after a normal return means that the kind has no parse operation; a Parse
        // that refused has already filled it.
        if (!slot) {
            LogPrintUtf8(context.pLogger, eLogLevel_Error, "ERROR - Unknown command '%s'.\n", type.c_str());
            slot = std::make_unique<CPlayerCommand_Unknown>(clientId, id, type, "Unknown type");
        }
    } catch (const std::system_error& error) {
        // system_error derives from std::exception, so its handler must stand first, or it would
        // never run and the error code would be lost.
        LogPrintUtf8(context.pLogger, eLogLevel_Error,
                     "Unexpected error on parse command '%s' with params '%s' ERROR=%d, %s\n", type.c_str(),
                     CompactDump(*params).c_str(), error.code().value(), error.what());
    } catch (const std::exception& error) {
        LogPrintUtf8(context.pLogger, eLogLevel_Error,
                     "Unexpected error on JSON parse command '%s' with params '%s' ERROR=%d, %s\n",
                     type.c_str(), CompactDump(*params).c_str(), JsonErrorId(error), error.what());
    }
    // Only an exception leaves the slot empty here. If Parse threw after filling it, that command
    // is kept, so the request still appends exactly one command.
    if (!slot) {
        slot = std::make_unique<CPlayerCommand_Unknown>(clientId, id, type, "Wrong format");
    }
    pending.push_back(std::move(slot));
}

// {"Command": name, ...}
void ReadTeletextRequest(const json& request, int clientId, CommandList& pending,
                         const sCommandContext& context) {
    // Throws on a value that is not text, before the try block, so the request is logged by
    // ParseCommands and gets no command.
    const std::string name = request.at("Command").get<std::string>();
    CommandSlot slot;
    try {
        // Only two kinds belong to this dialect; a name of the other one, such as Player_Play, is
        // known to the table but ends in default as an unknown command.
        switch (CommandTypeFromName(name)) {
            case eCmd_GetStatus:
                slot = std::make_unique<CTeletextCommand_GetStatus>(clientId);
                LogPrint(context.pLogger, eLogLevel_Trace, "OK - successfully parse teletext command '%s'.\n",
                         "GetStatus");
                break;
            case eCmd_SetSubtitle:
                // The whole request is passed, as this dialect has no params object: the fields
                // stand beside "Command".
                CTeletextCommand_SetSubtitle::Parse(slot, clientId, request, context);
                break;
            default:
                LogPrintUtf8(context.pLogger, eLogLevel_Error, "ERROR - Unknown teletext command '%s'.\n",
                             name.c_str());
                slot = std::make_unique<CTeletextCommand_Unknown>(clientId, name, "Unknown type");
                break;
        }
    } catch (const std::system_error& error) {
        LogPrintUtf8(context.pLogger, eLogLevel_Error,
                     "Unexpected error on parse teletext command '%s' ERROR=%d, %s\n",
                     CompactDump(request).c_str(), error.code().value(), error.what());
    } catch (const std::exception& error) {
        LogPrintUtf8(context.pLogger, eLogLevel_Error,
                     "Unexpected error on JSON parse teletext command '%s' ERROR=%d, %s\n",
                     CompactDump(request).c_str(), JsonErrorId(error), error.what());
    }
    // Whatever left the slot empty, the list must not get a null entry, so a "Wrong format"
    // command takes its place.
    if (!slot) {
        slot = std::make_unique<CTeletextCommand_Unknown>(clientId, name, "Wrong format");
    }
    pending.push_back(std::move(slot));
}

void ReadRequest(const json& request, int clientId, CommandList& pending, const sCommandContext& context) {
    // The order decides when a request has all three keys: it is read as an automation request.
    // One with "_id" but neither "type" nor "Command" is dropped without a command or a log line.
    if (request.contains("_id") && request.contains("type")) {
        ReadAutomationRequest(request, clientId, pending, context);
    } else if (request.contains("Command")) {
        ReadTeletextRequest(request, clientId, pending, context);
    }
}

}  // namespace

bool ParseCommands(int clientId, const char* buffer, int length, CommandList& pending,
                   const sCommandContext& context, CCommandFramer& framer) {
    // Taken before anything is appended, since the list may already hold commands from before this
    // call.
    const size_t before = pending.size();
    // Must come before the cast below, which would turn -1 into a huge size. The framer is not
    // touched, so a kept partial object goes on waiting.
    if (length <= 0) {
        return false;
    }
    framer.Feed(
        buffer, static_cast<size_t>(length),
        [&](json&& request) {
            // A request that cannot be attributed is skipped alone; the ones behind it still count.
            try {
                ReadRequest(request, clientId, pending, context);
            } catch (const std::system_error& error) {
                LogPrintUtf8(context.pLogger, eLogLevel_Error,
                             "Unexpected error on parse '%s' ERROR=%d, %s\n", CompactDump(request).c_str(),
                             error.code().value(), error.what());
            } catch (const std::exception& error) {
                LogPrintUtf8(context.pLogger, eLogLevel_Error,
                             "Unexpected error on parse JSON '%s' ERROR=%d, %s\n",
                             CompactDump(request).c_str(), JsonErrorId(error), error.what());
            }
        },
        context.pLogger);
    // Counts error commands too, so a read with nothing but refused requests gives true, while a
    // read that ends inside its only object gives false.
    return pending.size() > before;
}
