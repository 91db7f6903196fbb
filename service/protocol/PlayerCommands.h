#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "protocol/CommandContext.h"
#include "protocol/PlayerCommand.h"

// The commands that address one head of a player (Player1, Player2 or a head of PlayerS).
// Times, marks and durations are 100-ns units; start and end times are board times.

class CPlayerCommand_CueLive : public CPlayerCommand {
public:
    CPlayerCommand_CueLive(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    uint8_t m_nSource = 0;   // live input, 1-based
    int64_t m_nMarkOut = 0;  // duration below 24 h, else absolute board time
    bool m_bHasEnd = true;
    int m_nInTransition = 0;
    int64_t m_nInTransitionDuration = 0;
    int m_nOutTransition = 0;
    int64_t m_nOutTransitionDuration = 0;
};

class CPlayerCommand_CueFile : public CPlayerCommand {
public:
    CPlayerCommand_CueFile(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    std::string m_strMediaId;
    std::string m_strSubtitleId;
    std::array<std::filesystem::path, 2> m_pathMedia;  // the movie in each media folder; second may be empty
    int64_t m_nMarkIn = 0;
    int64_t m_nMarkOut = 0;
    bool m_bHasMarkOut = true;
    int m_nInTransition = 0;
    int64_t m_nInTransitionDuration = 0;
    int m_nOutTransition = 0;
    int64_t m_nOutTransitionDuration = 0;
};

class CPlayerCommand_Play : public CPlayerCommand {
public:
    CPlayerCommand_Play(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    double m_dSpeed = 1.0;
    int64_t m_nStartTime = 0;  // board time
};

class CPlayerCommand_SetOutParams : public CPlayerCommand {
public:
    CPlayerCommand_SetOutParams(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    int64_t m_nMarkOut = 0;  // -1 cancel, 0 keep, below 24 h a position or duration, else a board time
    int m_nOutTransition = 0;
    int64_t m_nOutTransitionDuration = 0;
};

class CPlayerCommand_GoTo : public CPlayerCommand {
public:
    CPlayerCommand_GoTo(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    int64_t m_nPosition = 0;
};

class CPlayerCommand_Stop : public CPlayerCommand {
public:
    CPlayerCommand_Stop(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);
};

class CPlayerCommand_Eject : public CPlayerCommand {
public:
    CPlayerCommand_Eject(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);
};

// Answered with the head's state; the handler fills the fields.
class CPlayerCommand_GetStatus : public CPlayerCommand {
public:
    CPlayerCommand_GetStatus(int clientId, std::string id, int target);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);
    nlohmann::json ToJson() const override;

    int64_t m_nPosition = 0;
    int64_t m_nMarkIn = 0;
    int64_t m_nMarkOut = 0;
    std::filesystem::path m_pathMedia;
    bool m_bMedia2 = false;
    double m_dSpeed = 1.0;
    int64_t m_nPlayStart = 0;   // board time, 0 when not playing
    uint8_t m_nLiveSource = 0;  // 0 when no live input is cued
};
