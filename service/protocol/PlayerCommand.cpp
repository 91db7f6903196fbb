/*
 * Gives every command its identity and the common part of its answer. The constructor stamps a
 * serial, SetError records a failure, and BaseAnswer turns id, type and status into JSON that
 * derived classes can extend.
 */
#include "protocol/PlayerCommand.h"

#include "protocol/SystemClock.h"

// Atomic, so commands constructed on different threads still get distinct serials.
std::atomic<int64_t> CPlayerCommand::s_nNextSerial{0};

CPlayerCommand::CPlayerCommand(int clientId, eCommandType type, std::string id, int target)
    : m_nClientId(clientId),
      m_nSerial(s_nNextSerial.fetch_add(1)),
      m_nType(type),
      m_strId(std::move(id)),
      m_nTarget(target) {}

void CPlayerCommand::SetError(const std::string& message) {
    m_nStatus = eCmdStatus_Error;
    m_strMessage = message;
}

// Any status but Ok and Cancelled is reported as Error, including the initial New, whose message
// is empty unless set.
nlohmann::json CPlayerCommand::BaseAnswer() const {
    nlohmann::json answer = nlohmann::json::object();
    answer["_id"] = m_strId;
    answer["type"] = CommandTypeName(m_nType);
    if (m_nStatus == eCmdStatus_Ok) {
        answer["status"] = "Ok";
    } else if (m_nStatus == eCmdStatus_Cancelled) {
        answer["status"] = "Cancelled";
    } else {
        answer["status"] = "Error";
        answer["message"] = m_strMessage;
    }
    return answer;
}

nlohmann::json CPlayerCommand::ToJson() const {
    return BaseAnswer();
}

CPlayerCommand_Unknown::CPlayerCommand_Unknown(int clientId, std::string id, std::string receivedType,
                                               std::string errorText)
    : CPlayerCommand(clientId, eCmd_Unknown, std::move(id), kNoPlayer),
      m_strReceivedType(std::move(receivedType)),
      m_strErrorText(std::move(errorText)) {
    m_nStatus = eCmdStatus_Error;
    m_strMessage = m_strErrorText;
}

// Bypasses BaseAnswer, which would send the name of eCmd_Unknown instead of the client's own type
// text.
nlohmann::json CPlayerCommand_Unknown::ToJson() const {
    return {{"_id", m_strId}, {"type", m_strReceivedType}, {"status", "Error"}, {"message", m_strErrorText}};
}

std::string CompactDump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Shifting 0 would yield a large negative time.
int64_t BoardTimeToClient(int64_t boardTime) {
    return boardTime == 0 ? 0 : boardTime - kFileTimeEpochOffset;
}
