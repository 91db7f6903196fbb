#include "protocol/SystemCommands.h"

#include "common/Logging.h"
#include "protocol/CommandParse.h"
#include "common/JsonGetters.h"

using nlohmann::json;

CSystemCommand_GetInfo::CSystemCommand_GetInfo(int clientId, std::string id)
    : CPlayerCommand(clientId, eCmd_System_GetInfo, std::move(id), kNoPlayer) {}

void CSystemCommand_GetInfo::Parse(CommandSlot& slot, int clientId, const std::string& id,
                                   const sCommandContext& context) {
    slot = std::make_unique<CSystemCommand_GetInfo>(clientId, id);
    LogPrint(context.pLogger, eLogLevel_Trace, "OK - successfully parse command '%s'#%s.\n", "System_GetInfo",
             id.c_str());
}

json CSystemCommand_GetInfo::ToJson() const {
    json data = {{"device_type", "RorozirUdIRur"},
                 {"protocol_version", 1},
                 {"playback_ports", m_jsPlaybackPorts},
                 {"recording_ports", m_jsRecordingPorts},
                 {"dsk_count", m_nDskCount},
                 {"source_count", m_nSourceCount}};
    return {
        {"_id", m_strId}, {"type", CommandTypeName(m_nType)}, {"status", "Ok"}, {"data", std::move(data)}};
}

CPlayerCommand_Cancel::CPlayerCommand_Cancel(int clientId, std::string id, std::string commandId)
    : CPlayerCommand(clientId, eCmd_Cancel, std::move(id), kNoPlayer), m_strCommandId(std::move(commandId)) {}

void CPlayerCommand_Cancel::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                  const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "Cancel");
    std::string commandId;
    if (!UpdateJsonString(params, "command_id", commandId, true)) {
        LogPrint(context.pLogger, eLogLevel_Error, "ERROR - command '%s'#%s have not parameter: %s.\n",
                 "Cancel", id.c_str(), "command_id");
        parse.Refuse("All follow parameter must exist: command_id");
        return;
    }
    parse.Accept(std::make_unique<CPlayerCommand_Cancel>(clientId, id, std::move(commandId)), eLogLevel_Log);
}
