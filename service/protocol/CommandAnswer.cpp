#include "protocol/CommandAnswer.h"

#include "common/JsonGetters.h"

CCommandAnswer::CCommandAnswer(std::string id, std::string type, std::string status)
    : m_strId(std::move(id)), m_strType(std::move(type)), m_strStatus(std::move(status)) {}

int CCommandAnswer::GetId() const {
    return TextToInt32(m_strId);
}

eCommandType CCommandAnswer::GetType() const {
    return CommandTypeFromName(m_strType);
}

std::unique_ptr<CCommandAnswer> ParseCommandAnswer(const nlohmann::json& value,
                                                   const std::shared_ptr<ILogger>&) {
    std::string id, type, status;
    if (!(UpdateJsonString(value, "_id", id, true) && UpdateJsonString(value, "type", type, true) &&
          UpdateJsonString(value, "status", status, true))) {
        return nullptr;
    }
    auto answer = std::make_unique<CCommandAnswer>(std::move(id), std::move(type), std::move(status));
    UpdateJsonString(value, "message", answer->m_strMessage, true);
    const auto data = value.find("data");
    if (data != value.end() && data->is_object()) {
        answer->m_jsData = *data;
    }
    UpdateJsonInt(value, "elapsed", answer->m_nElapsed, true);
    return answer;
}
