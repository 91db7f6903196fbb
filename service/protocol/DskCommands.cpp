/*
 * Builds the DSK commands from request parameters and writes the answer of the status query.
 * Parsing follows one order: read the required keys, align the time if there is one, check the
 * ranges, then create the command and fill its fields, so a refusal leaves no half-made command
 * behind. Layer and head are checked and merged into one index by sDskAddress; play and stop share
 * one template, eject and status another. Reset and the test command take no address and carry the
 * all-layers index.
 */
#include "protocol/DskCommands.h"

#include "common/Logging.h"
#include "protocol/CommandParse.h"
#include "common/JsonGetters.h"
#include "protocol/SystemClock.h"

using nlohmann::json;

namespace {

// Stands in the place of a layer index; real indexes start at 0, so it cannot clash with one.
constexpr int kAllLayers = -1;
constexpr int64_t kMaxTransitionDuration = 1000000000LL;  // 100 s

// Use in this order: Read, then Wrong, and LayerIndex only when Wrong came back empty. The zero
// defaults are outside both ranges, so an address that was not read does not pass as good.
struct sDskAddress {
    uint8_t layer = 0;
    uint8_t head = 0;

    bool Read(const json& params) {
        return UpdateJsonByte(params, "layer_id", layer, true) &&
               UpdateJsonByte(params, "head_id", head, true);
    }
    // The key to blame, or empty when the address is good.
    std::string Wrong() const {
        if (layer < 1 || layer > 50) {
            return "layer_id";
        }
        if (head < 1 || head > 2) {
            return "head_id";
        }
        return {};
    }
    // Two heads per layer, packed without gaps from 0: layer 1 head 1 gives 2 + 1 - 3 = 0, layer 1
    // head 2 gives 1, layer 2 head 1 gives 2, layer 50 head 2 gives 99.
    int LayerIndex() const { return 2 * layer + head - 3; }
    std::string Label(const char* name) const {
        // to_string widens the bytes to int; appended as they are, they would be added as
        // characters.
        return std::string(name) + "[" + std::to_string(layer) + "/" + std::to_string(head) + "]";
    }
};

// name/value objects and bare strings (named by their 1-based position); the rest is skipped.
DskDataList ReadDskData(const json& params) {
    DskDataList pairs;
    const auto it = params.find("dsk_data");
    // The key is optional: absent or not an array, it gives an empty list and no refusal.
    if (it == params.end() || !it->is_array()) {
        return pairs;
    }
    size_t position = 0;
    for (const json& element : *it) {
        // Counted for skipped elements as well, so a name tells the place in the array: ["a", 5,
        // "b"] gives param1 and param3.
        ++position;
        if (element.is_object()) {
            std::string name, value;
            if (UpdateJsonString(element, "name", name, true) &&
                UpdateJsonString(element, "value", value, true)) {
                pairs.emplace_back(std::move(name), std::move(value));
            }
        } else if (element.is_string()) {
            pairs.emplace_back("param" + std::to_string(position), element.get<std::string>());
        }
    }
    return pairs;
}

// DSK_Play and DSK_Stop.
template <typename TCommand>
void ParseTransition(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                     const sCommandContext& context, const char* name) {
    CCommandParse parse(slot, clientId, id, params, context, name);
    sDskAddress address;
    int64_t time = 0, duration = 0;
    std::string transition;
    // One unreadable key is enough to refuse, and the message then lists all five, not the one at
    // fault.
    if (!(address.Read(params) && UpdateJsonUInt64(params, "time", time, true) &&
          UpdateJsonString(params, "transition_type", transition, true) &&
          UpdateJsonUInt64(params, "transition_duration", duration, true))) {
        parse.RefuseMissing("layer_id, head_id, time, transition_type, transition_duration");
        return;
    }
    // Runs before the address is checked, so the label can show numbers out of range, such as
    // DSK_Play[0/3].
    parse.AlignTime(time, address.Label(name));
    std::string wrong = address.Wrong();
    // A wrong address keeps the blame; the duration is looked at only when the address is good.
    // Both ends are allowed: 0 and exactly 1000000000 pass.
    if (wrong.empty() && (duration < 0 || duration > kMaxTransitionDuration)) {
        wrong = "transition_duration";
    }
    if (!wrong.empty()) {
        parse.RefuseWrong(wrong);
        return;
    }
    auto command = std::make_unique<TCommand>(clientId, id, address.LayerIndex());
    command->m_nTime = time;
    // A name other than Cut, Fade or Mix does not refuse the command; it is stored as
    // kTransitionInvalid.
    command->m_nTransition = TransitionTypeFromName(transition);
    command->m_nTransitionDuration = duration;
    parse.Accept(std::move(command), eLogLevel_Log);
}

// DSK_Eject and DSK_GetStatus.
template <typename TCommand>
void ParseAddressOnly(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                      const sCommandContext& context, const char* name, unsigned okLevel) {
    CCommandParse parse(slot, clientId, id, params, context, name);
    sDskAddress address;
    if (!address.Read(params)) {
        parse.RefuseMissing("layer_id, head_id");
        return;
    }
    const std::string wrong = address.Wrong();
    if (!wrong.empty()) {
        parse.RefuseWrong(wrong);
        return;
    }
    parse.Accept(std::make_unique<TCommand>(clientId, id, address.LayerIndex()), okLevel);
}

}  // namespace

// kNoPlayer goes to the base because a DSK command addresses a layer, not a player port. The
// creation tick is taken here, at the time of parsing.
CDSKCommand::CDSKCommand(int clientId, eCommandType type, std::string id, int layerIndex)
    : CPlayerCommand(clientId, type, std::move(id), kNoPlayer),
      m_nLayerIndex(layerIndex),
      m_nCreationTick(SystemTickCount()) {}

CDSKCommand_Cue::CDSKCommand_Cue(int clientId, std::string id, int layerIndex)
    : CDSKCommand(clientId, eCmd_DSK_Cue, std::move(id), layerIndex) {}

void CDSKCommand_Cue::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                            const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "DSK_Cue");
    sDskAddress address;
    std::string graphicsId;
    if (!(address.Read(params) && UpdateJsonString(params, "graphics_id", graphicsId, true))) {
        parse.RefuseMissing("layer_id, head_id, graphics_id");
        return;
    }
    // Optional key: the result of the read is ignored, and false is the value for a request
    // without it.
    bool enableAudio = false;
    UpdateJsonBool(params, "enable_audio", enableAudio, true);
    DskDataList dskData = ReadDskData(params);
    std::string wrong = address.Wrong();
    if (wrong.empty() && HasNulByte(graphicsId)) {
        wrong = "graphics_id";
    }
    if (!wrong.empty()) {
        parse.RefuseWrong(wrong);
        return;
    }
    auto command = std::make_unique<CDSKCommand_Cue>(clientId, id, address.LayerIndex());
    command->m_strGraphicsId = graphicsId;
    // A relative graphics_id lives in the DSK folder; an absolute one stands for itself.
    command->m_pathGraphics = context.pathDsk / graphicsId;
    command->m_lstDskData = std::move(dskData);
    command->m_bEnableAudio = enableAudio;
    parse.Accept(std::move(command), eLogLevel_Log);
}

CDSKCommand_Play::CDSKCommand_Play(int clientId, std::string id, int layerIndex)
    : CDSKCommand(clientId, eCmd_DSK_Play, std::move(id), layerIndex) {}

void CDSKCommand_Play::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                             const sCommandContext& context) {
    // The template argument decides the class that is made, the text only the messages; both must
    // name the same command.
    ParseTransition<CDSKCommand_Play>(slot, clientId, id, params, context, "DSK_Play");
}

CDSKCommand_Continue::CDSKCommand_Continue(int clientId, std::string id, int layerIndex)
    : CDSKCommand(clientId, eCmd_DSK_Continue, std::move(id), layerIndex) {}

void CDSKCommand_Continue::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                 const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "DSK_Continue");
    sDskAddress address;
    std::string triggerId;
    int64_t time = 0;
    if (!(address.Read(params) && UpdateJsonString(params, "trigger_id", triggerId, true) &&
          UpdateJsonUInt64(params, "time", time, true))) {
        parse.RefuseMissing("layer_id, head_id, trigger_id, time");
        return;
    }
    parse.AlignTime(time, address.Label("DSK_Continue"));
    const std::string wrong = address.Wrong();
    if (!wrong.empty()) {
        parse.RefuseWrong(wrong);
        return;
    }
    auto command = std::make_unique<CDSKCommand_Continue>(clientId, id, address.LayerIndex());
    command->m_nTime = time;
    command->m_strTriggerId = triggerId;
    parse.Accept(std::move(command), eLogLevel_Log);
}

CDSKCommand_Stop::CDSKCommand_Stop(int clientId, std::string id, int layerIndex)
    : CDSKCommand(clientId, eCmd_DSK_Stop, std::move(id), layerIndex) {}

void CDSKCommand_Stop::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                             const sCommandContext& context) {
    ParseTransition<CDSKCommand_Stop>(slot, clientId, id, params, context, "DSK_Stop");
}

CDSKCommand_Eject::CDSKCommand_Eject(int clientId, std::string id, int layerIndex)
    : CDSKCommand(clientId, eCmd_DSK_Eject, std::move(id), layerIndex) {}

void CDSKCommand_Eject::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                              const sCommandContext& context) {
    ParseAddressOnly<CDSKCommand_Eject>(slot, clientId, id, params, context, "DSK_Eject", eLogLevel_Log);
}

CDSKCommand_Reset::CDSKCommand_Reset(int clientId, std::string id)
    : CDSKCommand(clientId, eCmd_DSK_Reset, std::move(id), kAllLayers) {}

void CDSKCommand_Reset::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                              const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "DSK_Reset");
    // Cannot be refused: no key is read, and params serve only the log line.
    parse.Accept(std::make_unique<CDSKCommand_Reset>(clientId, id), eLogLevel_Log);
}

CDSKCommand_Test4ZETA::CDSKCommand_Test4ZETA(int clientId, std::string id)
    : CDSKCommand(clientId, eCmd_ZETA_DSK_TEST, std::move(id), kAllLayers) {}

void CDSKCommand_Test4ZETA::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                  const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "ZETA_DSK_TEST");
    int32_t testNumber = 1;
    UpdateJsonInt(params, "param", testNumber, true);
    auto command = std::make_unique<CDSKCommand_Test4ZETA>(clientId, id);
    command->m_nTestNumber = testNumber;
    parse.Accept(std::move(command), eLogLevel_Log);
}

CDSKCommand_GetStatus::CDSKCommand_GetStatus(int clientId, std::string id, int layerIndex)
    : CDSKCommand(clientId, eCmd_DSK_GetStatus, std::move(id), layerIndex) {}

void CDSKCommand_GetStatus::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                  const sCommandContext& context) {
    ParseAddressOnly<CDSKCommand_GetStatus>(slot, clientId, id, params, context, "DSK_GetStatus", 0);
}

namespace {

// Folds 13 states into five names: 0 to 2 Idle, 3 to 5 Cued, 6 to 9 Play, 10 and 11 Stop, 12
// Error. A value outside the table also reads Error, so the array is not indexed out of bounds.
const char* DskStatusName(int state) {
    static constexpr const char* kNames[] = {"Idle", "Idle", "Idle", "Cued", "Cued", "Cued", "Play",
                                             "Play", "Play", "Play", "Stop", "Stop", "Error"};
    return state >= 0 && state < 13 ? kNames[state] : "Error";
}

}  // namespace

// Parse sets none of the status fields read here; they must be filled after it and before the
// answer is made.
json CDSKCommand_GetStatus::ToJson() const {
    // Made as an array from the start, as a default json value is null and an empty list must come
    // out as [].
    json dskData = json::array();
    for (const auto& [name, value] : m_lstDskData) {
        dskData.push_back(json{{"name", name}, {"value", value}});
    }
    json data = {{"status", DskStatusName(m_nDskState)},
                 {"graphics_id", m_strGraphicsId},
                 {"enable_audio", m_bEnableAudio},
                 {"play_start", BoardTimeToClient(m_nPlayStart)},
                 {"dsk_data", std::move(dskData)}};
    // The outer status tells that the query worked and is Ok even when the inner one, the layer's
    // state, is Error.
    return {
        {"_id", m_strId}, {"type", CommandTypeName(m_nType)}, {"status", "Ok"}, {"data", std::move(data)}};
}
