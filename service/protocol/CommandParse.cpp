/*
 * Ends a parse in one of two ways: a refusal puts an error command in the slot, an acceptance
 * moves the finished command there. The refusals for missing and wrong keys log their line first,
 * then share Refuse.
 */
#include "protocol/CommandParse.h"

#include "common/Logging.h"
#include "protocol/ExtTime.h"

// The id, params and context are kept by reference and the name as a bare pointer, so this object
// must not outlive the arguments of the call.
CCommandParse::CCommandParse(CommandSlot& slot, int clientId, const std::string& id,
                             const nlohmann::json& params, const sCommandContext& context,
                             const char* commandName)
    : m_slot(slot),
      m_nClientId(clientId),
      m_strId(id),
      m_params(params),
      m_context(context),
      m_szName(commandName) {}

void CCommandParse::RefuseMissing(const char* keyList) {
    LogPrint(m_context.pLogger, eLogLevel_Error, "ERROR - command '%s'#%s have not one of params: %s.\n",
             m_szName, m_strId.c_str(), keyList);
    Refuse(std::string("All follow params must exist: ") + keyList);
}

void CCommandParse::RefuseWrong(const std::string& key) {
    LogPrintUtf8(m_context.pLogger, eLogLevel_Error, "ERROR - command '%s'#%s use wrong %s (params:'%s')\n",
                 m_szName, m_strId.c_str(), key.c_str(), ParamsText().c_str());
    Refuse("Wrong " + key);
}

void CCommandParse::Refuse(const std::string& message) {
    m_slot = std::make_unique<CPlayerCommand_Unknown>(m_nClientId, m_strId, m_szName, message);
}

void CCommandParse::Accept(std::unique_ptr<CPlayerCommand> command, unsigned level) {
    m_slot = std::move(command);
    // The line is made from the request's params, not from the command, which has already been
    // moved away.
    if (level != 0) {
        LogPrintUtf8(m_context.pLogger, level, "OK - successfully parse command '%s'#%s with params '%s'.\n",
                     m_szName, m_strId.c_str(), ParamsText().c_str());
    }
}

void CCommandParse::AlignTime(int64_t& time, const std::string& label) const {
    // The system time is fetched at this moment; the render and show times are those stored in the
    // context.
    LogExtTime(time, m_context.nRenderTime, m_context.nShowTime, m_context.nTimeOffset, m_context.dFps, label,
               m_context.pLogger, m_context.fnSystemTime());
}

bool HasNulByte(const std::string& text) {
    return text.find('\0') != std::string::npos;
}
