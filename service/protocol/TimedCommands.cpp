/*
 * Parses the commands that carry a board time: three audio profile commands and the SCTE splice
 * message. Each Parse checks its parameters through a CCommandParse bound to the slot, refuses at
 * the first failed check, and otherwise aligns the time and hands over a finished command with
 * Accept. The three audio commands share one template and differ only in class and command type.
 * The splice command collects its values in an sSpliceRecord, which travels inside the command.
 */
#include "protocol/TimedCommands.h"

#include "common/Logging.h"
#include "protocol/CommandParse.h"
#include "common/JsonGetters.h"

using nlohmann::json;

namespace {

// TCommand and type have to name the same command: type gives the name used in logs and is stored
// in the object, while TCommand decides which class is built.
template <typename TCommand>
void ParseAudioProfile(CommandSlot& slot, eCommandType type, int clientId, const std::string& id,
                       const json& params, const sCommandContext& context) {
    const char* name = TimedCommandName(type);
    CCommandParse parse(slot, clientId, id, params, context, name);
    std::string profileName;
    int64_t time = 0;
    // Evaluation stops at the first parameter that fails, so the refusal lists both names instead
    // of telling which one was at fault.
    if (!(UpdateJsonString(params, "profile_name", profileName, true) &&
          UpdateJsonUInt64(params, "time", time, true))) {
        LogPrint(context.pLogger, eLogLevel_Error, "ERROR - command '%s'#%s have not one of params: %s.\n",
                 name, id.c_str(), "profile_name, time");
        parse.Refuse("All follow parameter must exist: profile_name, time");
        return;
    }
    if (HasNulByte(profileName)) {
        parse.RefuseWrong("profile_name");
        return;
    }
    // Runs before the command is built, because m_nTime is meant to lie on the frame grid.
    parse.AlignTime(time, name);
    parse.Accept(std::make_unique<TCommand>(clientId, type, id, time, std::move(profileName)), eLogLevel_Log);
}

// "StartNormal" 0, "EndNormal" 1, "StartImmediate" 2, "EndImmediate" 3, exact; -1 for any other.
int SpliceInsertTypeFromName(const std::string& name) {
    // The position in this table is the value kept in nSpliceInsertType, so the order matters and
    // the loop bound has to follow its length. "EndNormal" gives 1; "endnormal" gives -1.
    static constexpr const char* kNames[] = {"StartNormal", "EndNormal", "StartImmediate", "EndImmediate"};
    for (int i = 0; i < 4; ++i) {
        if (name == kNames[i]) {
            return i;
        }
    }
    return -1;
}

}  // namespace

CPlayerCommand_TimedMessage::CPlayerCommand_TimedMessage(int clientId, eCommandType type, std::string id,
                                                         int64_t time)
    : CPlayerCommand(clientId, type, std::move(id), kNoPlayer), m_nTime(time) {}

CPlayerCommand_AudioProfile::CPlayerCommand_AudioProfile(int clientId, eCommandType type, std::string id,
                                                         int64_t time, std::string profileName)
    : CPlayerCommand_TimedMessage(clientId, type, std::move(id), time),
      m_strProfileName(std::move(profileName)) {}

void CPlayerCommand_AudioSetNormProfile::Parse(CommandSlot& slot, int clientId, const std::string& id,
                                               const json& params, const sCommandContext& context) {
    ParseAudioProfile<CPlayerCommand_AudioSetNormProfile>(slot, eCmd_Audio_SetNormProfile, clientId, id,
                                                          params, context);
}

void CPlayerCommand_AudioSetRouteProfile::Parse(CommandSlot& slot, int clientId, const std::string& id,
                                                const json& params, const sCommandContext& context) {
    ParseAudioProfile<CPlayerCommand_AudioSetRouteProfile>(slot, eCmd_Audio_SetRouteProfile, clientId, id,
                                                           params, context);
}

void CPlayerCommand_AudioSetAC3Profile::Parse(CommandSlot& slot, int clientId, const std::string& id,
                                              const json& params, const sCommandContext& context) {
    ParseAudioProfile<CPlayerCommand_AudioSetAC3Profile>(slot, eCmd_Audio_SetAC3Profile, clientId, id, params,
                                                         context);
}

CPlayerCommand_SCTESetMessage::CPlayerCommand_SCTESetMessage(int clientId, std::string id, int64_t time,
                                                             sSpliceRecord splice)
    : CPlayerCommand_TimedMessage(clientId, eCmd_SCTE_SetMessage, std::move(id), time),
      m_splice(std::move(splice)) {}

void CPlayerCommand_SCTESetMessage::Parse(CommandSlot& slot, int clientId, const std::string& id,
                                          const json& params, const sCommandContext& context) {
    const char* name = "SCTE_SetMessage";
    CCommandParse parse(slot, clientId, id, params, context, name);
    int64_t time = 0;
    // The presence of message is tested here because operator[] on a const json object must not be
    // used with a missing key.
    if (!(UpdateJsonUInt64(params, "time", time, true) && params.contains("message"))) {
        LogPrint(context.pLogger, eLogLevel_Error, "ERROR - command '%s'#%s have not one of params: %s.\n",
                 name, id.c_str(), "time, message");
        parse.Refuse("All follow params must exist: time, message");
        return;
    }
    const json& message = params["message"];
    // The members below are looked up by key, which makes sense only for an object; a string or
    // array is refused here with its own message.
    if (!message.is_object()) {
        LogPrintUtf8(context.pLogger, eLogLevel_Error,
                     "ERROR - command '%s'#%s have not valid parameter 'message' (param: '%s').\n", name,
                     id.c_str(), parse.ParamsText().c_str());
        parse.Refuse("Parameter 'message' is not a valid object.");
        return;
    }
    sSpliceRecord splice;
    std::string insertType;
    // The values go into a local record, so a failure halfway through leaves no partly filled
    // command behind. As the chain stops at the first failure, the refusal names the whole list.
    if (!(UpdateJsonString(message, "splice_insert_type", insertType, true) &&
          UpdateJsonUInt(message, "splice_event_id", splice.nSpliceEventId, true) &&
          UpdateJsonUInt(message, "unique_program_id", splice.nUniqueProgramId, true) &&
          UpdateJsonUInt64(message, "preroll_time", splice.nPrerollTime, true) &&
          UpdateJsonUInt64(message, "break_duration", splice.nBreakDuration, true) &&
          UpdateJsonUInt(message, "avail_num", splice.nAvailNum, true) &&
          UpdateJsonUInt(message, "avails_expected", splice.nAvailsExpected, true) &&
          UpdateJsonBool(message, "auto_return_flag", splice.bAutoReturn, true))) {
        static constexpr const char* kRequired =
            "splice_insert_type, splice_event_id, unique_program_id, preroll_time, break_duration, "
            "avail_num, "
            "avails_expected, auto_return_flag";
        LogPrintUtf8(context.pLogger, eLogLevel_Error,
                     "ERROR - command '%s'#%s have not one of params: %s (params:'%s').\n", name, id.c_str(),
                     kRequired, parse.ParamsText().c_str());
        parse.Refuse(std::string("All follow params must exist: ") + kRequired);
        return;
    }
    std::string proprietary;
    // This member is optional: when it cannot be read, strProprietaryData stays empty and the
    // command is still accepted.
    if (UpdateJsonString(message, "proprietary_command_request_data", proprietary, true)) {
        // The size counts bytes, not characters: 4095 bytes pass and 4096 are refused.
        if (proprietary.size() > sSpliceRecord::kMaxProprietaryData) {
            LogPrint(context.pLogger, eLogLevel_Error,
                     "ERROR - command '%s'#%s have big parameter 'proprietary_command_request_data'.\n", name,
                     id.c_str());
            parse.Refuse("Parameter 'proprietary_command_request_data' is too big.");
            return;
        }
        splice.strProprietaryData = std::move(proprietary);
    }
    // Looked up after the required members and the proprietary data have been checked, so a wrong
    // type name is reported only when those are in order.
    splice.nSpliceInsertType = SpliceInsertTypeFromName(insertType);
    if (splice.nSpliceInsertType < 0) {
        parse.RefuseWrong("splice_insert_type");
        return;
    }
    parse.AlignTime(time, name);
    // The splice is moved into the command, so the local record must not be used after this line.
    parse.Accept(std::make_unique<CPlayerCommand_SCTESetMessage>(clientId, id, time, std::move(splice)),
                 eLogLevel_Log);
}
