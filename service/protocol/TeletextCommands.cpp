/*
 * Turns teletext requests into command objects and those objects into JSON answers. SetSubtitle's
 * Parse leaves either a ready command or a CTeletextCommand_Unknown in the slot, so a refused
 * request still has something to answer with. ToJson reads whatever status, message and file name
 * the object holds at the time of the call.
 */
#include "protocol/TeletextCommands.h"

#include "common/Logging.h"
#include "protocol/CommandParse.h"
#include "common/JsonGetters.h"

using nlohmann::json;

CTeletextCommand_GetStatus::CTeletextCommand_GetStatus(int clientId)
    : CPlayerCommand(clientId, eCmd_GetStatus, std::string(), kNoPlayer) {}

json CTeletextCommand_GetStatus::ToJson() const {
    return {{"Command", "GetStatus"}, {"Status", m_nSubtitleStatus}, {"FileName", m_strFileName}};
}

CTeletextCommand_SetSubtitle::CTeletextCommand_SetSubtitle(int clientId, std::string fileName,
                                                           uint8_t requestedStatus)
    : CPlayerCommand(clientId, eCmd_SetSubtitle, std::string(), kNoPlayer),
      m_strFileName(std::move(fileName)),
      m_nRequestedStatus(requestedStatus) {}

void CTeletextCommand_SetSubtitle::Parse(CommandSlot& slot, int clientId, const json& request,
                                         const sCommandContext& context) {
    const char* name = "SetSubtitle";
    auto refuse = [&](const char* reason, const char* message) {
        LogPrint(context.pLogger, eLogLevel_Error,
                 "KRTeletextInserter: ERROR - Wrong command format '%s' - %s.\n", name, reason);
        slot = std::make_unique<CTeletextCommand_Unknown>(clientId, name, message);
    };
    uint8_t status = 0;
    // Status comes first because it decides whether FileName is needed: with Status 0 the name is
    // not even read and stays empty.
    if (!UpdateJsonByte(request, "Status", status, true)) {
        refuse("no Status", "Wrong format - no Status.");
        return;
    }
    std::string fileName;
    if (status != 0 && !UpdateJsonString(request, "FileName", fileName, true)) {
        refuse("no FileName", "Wrong format - no FileName.");
        return;
    }
    // Checked after FileName, so a request with Status 7 and no FileName is refused for the
    // missing name.
    if (status > 3) {
        refuse("bad Status", "Wrong format - bad Status.");
        return;
    }
    // JSON strings may hold a zero byte, which would cut the name short wherever it is used as a C
    // string.
    if (HasNulByte(fileName)) {
        refuse("bad FileName", "Wrong format - bad FileName.");
        return;
    }
    slot = std::make_unique<CTeletextCommand_SetSubtitle>(clientId, std::move(fileName), status);
    LogPrint(context.pLogger, eLogLevel_Trace, "OK - successfully parse teletext command '%s'.\n", name);
}

json CTeletextCommand_SetSubtitle::ToJson() const {
    // Result is a string here, "2" for a failed command and "1" for any other state.
    if (m_nStatus == eCmdStatus_Error) {
        return {{"Command", "SetSubtitle"}, {"Result", "2"}, {"Message", m_strMessage}};
    }
    return {{"Command", "SetSubtitle"}, {"Result", "1"}};
}

CTeletextCommand_Unknown::CTeletextCommand_Unknown(int clientId, std::string receivedName,
                                                   std::string errorText)
    : CPlayerCommand(clientId, eCmd_Teletext_Unknown, std::string(), kNoPlayer),
      m_strReceivedName(std::move(receivedName)) {
    SetError(errorText);
}

json CTeletextCommand_Unknown::ToJson() const {
    return {{"Command", m_strReceivedName}, {"Result", "-1"}, {"Message", m_strMessage}};
}
