/*
 * Declares the requests that clients send to the downstream-key heads, as typed objects. Each
 * concrete class pairs public parameter fields with a static Parse, which receives the slot for
 * the resulting command, the raw JSON and the context. CDSKCommand adds the addressed head and a
 * creation tick to what CPlayerCommand holds. Apart from the status query, the classes inherit the
 * plain answer made of id, type and status.
 */
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "protocol/CommandContext.h"
#include "protocol/PlayerCommand.h"

// The commands of the downstream-key heads: 50 layers of two heads, index 2 x (layer - 1) +
// (head - 1), or -1 for all of them.
class CDSKCommand : public CPlayerCommand {
public:
    CDSKCommand(int clientId, eCommandType type, std::string id, int layerIndex);

    // Runs from 0 to 99 for a single head: layer 3, head 2 gives 2 x 2 + 1 = 5, and layer 50, head
    // 2 gives 99. Test for -1 before using it as an array index.
    int m_nLayerIndex;
    uint32_t m_nCreationTick;  // when the command was made, for its answer deadline
};

using DskDataList = std::vector<std::pair<std::string, std::string>>;

class CDSKCommand_Cue : public CDSKCommand {
public:
    CDSKCommand_Cue(int clientId, std::string id, int layerIndex);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    std::string m_strGraphicsId;
    std::filesystem::path m_pathGraphics;
    // A vector of pairs keeps the entries in order and lets the same first string occur twice,
    // which a map would merge.
    DskDataList m_lstDskData;
    bool m_bEnableAudio = false;
};

// DSK_Play and DSK_Stop carry the same parameters.
class CDSKCommand_Play : public CDSKCommand {
public:
    CDSKCommand_Play(int clientId, std::string id, int layerIndex);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    int64_t m_nTime = 0;  // board time
    int m_nTransition = 0;
    int64_t m_nTransitionDuration = 0;
};

class CDSKCommand_Continue : public CDSKCommand {
public:
    CDSKCommand_Continue(int clientId, std::string id, int layerIndex);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    int64_t m_nTime = 0;  // board time
    std::string m_strTriggerId;
};

// Not derived from CDSKCommand_Play although the fields match, so a cast from one to the other is
// invalid and a new shared parameter has to be added to both.
class CDSKCommand_Stop : public CDSKCommand {
public:
    CDSKCommand_Stop(int clientId, std::string id, int layerIndex);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    int64_t m_nTime = 0;  // board time
    int m_nTransition = 0;
    int64_t m_nTransitionDuration = 0;
};

class CDSKCommand_Eject : public CDSKCommand {
public:
    CDSKCommand_Eject(int clientId, std::string id, int layerIndex);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);
};

class CDSKCommand_Reset : public CDSKCommand {
public:
    // Takes no layer index, so the constructor itself has to settle which heads the base class is
    // given.
    CDSKCommand_Reset(int clientId, std::string id);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);
};

class CDSKCommand_Test4ZETA : public CDSKCommand {
public:
    CDSKCommand_Test4ZETA(int clientId, std::string id);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);

    int32_t m_nTestNumber = 1;
};

// Answered with the head's state; the handler fills the fields.
class CDSKCommand_GetStatus : public CDSKCommand {
public:
    CDSKCommand_GetStatus(int clientId, std::string id, int layerIndex);
    static void Parse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                      const sCommandContext& context);
    // Overridden because the inherited answer has no place for the fields below.
    nlohmann::json ToJson() const override;

    // These defaults are what an answer has to work with if it is built before the handler has
    // filled them.
    int m_nDskState = 0;
    std::string m_strGraphicsId;
    DskDataList m_lstDskData;
    bool m_bEnableAudio = false;
    int64_t m_nPlayStart = 0;  // board time
};
