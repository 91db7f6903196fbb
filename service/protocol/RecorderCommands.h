#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "protocol/CommandContext.h"
#include "protocol/PlayerCommand.h"

// The commands of the recorder port "Rec1"; the target is the recorder object, 0 or 1.
class CRecorderCommand : public CPlayerCommand {
public:
    CRecorderCommand(int clientId, eCommandType type, std::string id, int target);
};

// Answered with the board time and the time of day; the handler fills both.
class CRecorderCommand_GetTime : public CRecorderCommand {
public:
    CRecorderCommand_GetTime(int clientId, std::string id);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);
    nlohmann::json ToJson() const override;

    int64_t m_nSystemTime = 0;  // board time
    int64_t m_nVitcTime = 0;
};

class CRecorderCommand_SetMode : public CRecorderCommand {
public:
    CRecorderCommand_SetMode(int clientId, std::string id);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    int m_nMode = 0;  // 0 "Sys", 1 "VITC"
};

class CRecorderCommand_Cue : public CRecorderCommand {
public:
    CRecorderCommand_Cue(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    std::string m_strMediaId;
    std::filesystem::path m_pathFile;
    int64_t m_nDuration = 0;
};

class CRecorderCommand_Start : public CRecorderCommand {
public:
    CRecorderCommand_Start(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    int64_t m_nStartTime = 0;  // board time
};

// Recorder_Stop and Recorder_Cancel.
class CRecorderCommand_StopOrCancel : public CRecorderCommand {
public:
    CRecorderCommand_StopOrCancel(int clientId, eCommandType type, std::string id, int target);
    static void Parse(CommandSlot& slot, eCommandType type, int clientId, const std::string& id,
                      const nlohmann::json& params, const sCommandContext& context);

    int64_t m_nStopTime = 0;  // board time, 0 for now
};

class CRecorderCommand_SetDuration : public CRecorderCommand {
public:
    CRecorderCommand_SetDuration(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    int64_t m_nDuration = 0;
};

// Answered with the recorder's state; the handler fills the fields.
class CRecorderCommand_GetStatus : public CRecorderCommand {
public:
    CRecorderCommand_GetStatus(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);
    nlohmann::json ToJson() const override;

    int m_nRecorderState = 0;
    bool m_bVitc = false;
    int64_t m_nTime = 0;
    std::string m_strMediaId;
    int64_t m_nMarkIn = 0;  // relative up to 24 h, else a board time
    int64_t m_nTargetDuration = 0;
    int64_t m_nActualDuration = 0;
    int64_t m_nDropDuration = 0;
    int64_t m_nRecordStart = 0;  // board time
};
