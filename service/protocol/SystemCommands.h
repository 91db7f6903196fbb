#pragma once
#include <string>

#include "protocol/CommandContext.h"
#include "protocol/PlayerCommand.h"

// System_GetInfo: answered with what the channel offers; the handler fills the fields.
class CSystemCommand_GetInfo : public CPlayerCommand {
public:
    CSystemCommand_GetInfo(int clientId, std::string id);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const sCommandContext& context);
    nlohmann::json ToJson() const override;

    nlohmann::json m_jsPlaybackPorts = nlohmann::json::array();
    nlohmann::json m_jsRecordingPorts = nlohmann::json::array();
    int m_nSourceCount = 0;
    int m_nDskCount = 0;
};

// Cancel: withdraws the waiting command whose "_id" it names.
class CPlayerCommand_Cancel : public CPlayerCommand {
public:
    CPlayerCommand_Cancel(int clientId, std::string id, std::string commandId);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    std::string m_strCommandId;
};
