#pragma once
#include <cstdint>
#include <string>

#include "protocol/CommandContext.h"
#include "protocol/PlayerCommand.h"

// A command the channel carries out at a board time: the audio profiles and SCTE messages.
class CPlayerCommand_TimedMessage : public CPlayerCommand {
public:
    CPlayerCommand_TimedMessage(int clientId, eCommandType type, std::string id, int64_t time);

    int64_t m_nTime;   // board time, on the frame grid
    int m_nState = 0;  // free for the handler
};

// Audio_SetNormProfile, Audio_SetRouteProfile and Audio_SetAC3Profile.
class CPlayerCommand_AudioProfile : public CPlayerCommand_TimedMessage {
public:
    CPlayerCommand_AudioProfile(int clientId, eCommandType type, std::string id, int64_t time,
                                std::string profileName);

    std::string m_strProfileName;
};

class CPlayerCommand_AudioSetNormProfile : public CPlayerCommand_AudioProfile {
public:
    using CPlayerCommand_AudioProfile::CPlayerCommand_AudioProfile;
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);
};

class CPlayerCommand_AudioSetRouteProfile : public CPlayerCommand_AudioProfile {
public:
    using CPlayerCommand_AudioProfile::CPlayerCommand_AudioProfile;
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);
};

class CPlayerCommand_AudioSetAC3Profile : public CPlayerCommand_AudioProfile {
public:
    using CPlayerCommand_AudioProfile::CPlayerCommand_AudioProfile;
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);
};

// One splice request as the SCTE sender takes it.
struct sSpliceRecord {
    static constexpr size_t kMaxProprietaryData = 4095;

    uint64_t nPrerollTime = 0;  // 100-ns units
    int nSpliceInsertType = 0;  // 0 StartNormal, 1 EndNormal, 2 StartImmediate, 3 EndImmediate
    uint32_t nSpliceEventId = 0;
    uint32_t nUniqueProgramId = 0;
    uint32_t nAvailNum = 0;
    uint32_t nAvailsExpected = 0;
    uint64_t nBreakDuration = 0;  // 100-ns units
    bool bAutoReturn = false;
    std::string strProprietaryData;  // at most kMaxProprietaryData bytes
};

class CPlayerCommand_SCTESetMessage : public CPlayerCommand_TimedMessage {
public:
    CPlayerCommand_SCTESetMessage(int clientId, std::string id, int64_t time, sSpliceRecord splice);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    sSpliceRecord m_splice;
};
