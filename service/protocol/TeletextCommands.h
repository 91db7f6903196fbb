#pragma once
#include <cstdint>
#include <string>

#include "protocol/CommandContext.h"
#include "protocol/PlayerCommand.h"

// The teletext inserter's own dialect: {"Command": name, ...}, answered without "_id".

// Answered with the subtitle file in use and its status; the handler fills both.
class CTeletextCommand_GetStatus : public CPlayerCommand {
public:
    explicit CTeletextCommand_GetStatus(int clientId);
    nlohmann::json ToJson() const override;

    std::string m_strFileName;
    int m_nSubtitleStatus = 0;
};

class CTeletextCommand_SetSubtitle : public CPlayerCommand {
public:
    CTeletextCommand_SetSubtitle(int clientId, std::string fileName, uint8_t requestedStatus);
    // Reads the members of the whole request object.
    static void Parse(CommandSlot& slot, int clientId, const nlohmann::json& request,
                      const sCommandContext& context);
    nlohmann::json ToJson() const override;

    std::string m_strFileName;
    uint8_t m_nRequestedStatus;  // 0 to 3
    int m_nHandlerState = 4;
};

// A teletext request that cannot be carried out; answered at once with "Result" "-1".
class CTeletextCommand_Unknown : public CPlayerCommand {
public:
    CTeletextCommand_Unknown(int clientId, std::string receivedName, std::string errorText);
    nlohmann::json ToJson() const override;

    std::string m_strReceivedName;
};
