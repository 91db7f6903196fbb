#include "protocol/RecorderCommands.h"

#include "common/JsonGetters.h"
#include "common/Logging.h"
#include "common/TextCase.h"
#include "protocol/CommandParse.h"
#include "protocol/SystemClock.h"

using nlohmann::json;

namespace {

constexpr int64_t kMaxRecordingDuration = 25920000000000LL;  // 30 days
constexpr int64_t kRelativeMarkLimit = kHns24Hours;

bool IsRecordingDuration(int64_t duration) {
    return duration >= 0 && duration <= kMaxRecordingDuration;
}

// The recorder a head_id chooses, or -1 for a missing or wrong one.
int RecorderIndex(const json& params) {
    uint8_t head = 0;
    if (!UpdateJsonByte(params, "head_id", head, true) || (head != 1 && head != 2)) {
        return -1;
    }
    return head - 1;
}

// The commands whose only required key is port_id say so in their own words.
void RefuseNoPort(CCommandParse& parse) {
    LogPrint(parse.Context().pLogger, eLogLevel_Error, "ERROR - command '%s'#%s have not parameter %s.\n",
             parse.Name(), parse.Id().c_str(), "port_id");
    parse.Refuse("No parameter port_id");
}

// Refuses a port other than "Rec1" or a missing or wrong head; true when both are good.
bool CheckRecorderAddress(CCommandParse& parse, const std::string& port, int recorder) {
    if (!EqualsNoCase(port, "Rec1")) {
        parse.RefuseWrong("port_id");
        return false;
    }
    if (recorder < 0) {
        parse.RefuseWrong("head_id");
        return false;
    }
    return true;
}

std::string PortLabel(const char* name, const std::string& port) {
    return std::string(name) + "[" + port + "]";
}

// A media_id names a file inside the recording folder, sub-folders allowed; a client must not
// choose where on the disk the service writes, so no root and no way up.
bool StaysInRecordingFolder(const std::string& mediaId) {
    const std::filesystem::path name(mediaId);
    if (name.has_root_path()) {
        return false;
    }
    for (const std::filesystem::path& element : name) {
        if (element == "..") {
            return false;
        }
    }
    return true;
}

// The file goes into the recording folder, whether or not its setting ends in a slash ("/srv/rec"
// is that folder, not a name in /srv), and is always an .mxf.
std::filesystem::path RecordingPath(const std::filesystem::path& folder, const std::string& mediaId) {
    std::filesystem::path file = folder / mediaId;
    file.replace_extension(".mxf");
    return file;
}

}  // namespace

CRecorderCommand::CRecorderCommand(int clientId, eCommandType type, std::string id, int target)
    : CPlayerCommand(clientId, type, std::move(id), target) {}

CRecorderCommand_GetTime::CRecorderCommand_GetTime(int clientId, std::string id)
    : CRecorderCommand(clientId, eCmd_Recorder_GetTime, std::move(id), 0) {}

void CRecorderCommand_GetTime::Parse(CommandSlot& slot, int clientId, const std::string& id,
                                     const json& params, const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "Recorder_GetTime");
    std::string port;
    if (!UpdateJsonString(params, "port_id", port, true)) {
        RefuseNoPort(parse);
        return;
    }
    if (!EqualsNoCase(port, "Rec1")) {
        parse.RefuseWrong("port_id");
        return;
    }
    parse.Accept(std::make_unique<CRecorderCommand_GetTime>(clientId, id), 0);
}

json CRecorderCommand_GetTime::ToJson() const {
    return {{"_id", m_strId},
            {"type", CommandTypeName(m_nType)},
            {"status", "Ok"},
            {"data", {{"tc_sys", BoardTimeToClient(m_nSystemTime)}, {"tc_vitc", m_nVitcTime}}}};
}

CRecorderCommand_SetMode::CRecorderCommand_SetMode(int clientId, std::string id)
    : CRecorderCommand(clientId, eCmd_Recorder_SetMode, std::move(id), 0) {}

void CRecorderCommand_SetMode::Parse(CommandSlot& slot, int clientId, const std::string& id,
                                     const json& params, const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "Recorder_SetMode");
    std::string port, type;
    if (!(UpdateJsonString(params, "port_id", port, true) && UpdateJsonString(params, "type", type, true))) {
        parse.RefuseMissing("port_id, type");
        return;
    }
    if (!EqualsNoCase(port, "Rec1")) {
        parse.RefuseWrong("port_id");
        return;
    }
    int mode = 0;
    if (EqualsNoCase(type, "Sys")) {
        mode = 0;
    } else if (EqualsNoCase(type, "VITC")) {
        mode = 1;
    } else {
        parse.RefuseWrong("type");
        return;
    }
    auto command = std::make_unique<CRecorderCommand_SetMode>(clientId, id);
    command->m_nMode = mode;
    parse.Accept(std::move(command), eLogLevel_Trace);
}

CRecorderCommand_Cue::CRecorderCommand_Cue(int clientId, std::string id, int target)
    : CRecorderCommand(clientId, eCmd_Recorder_Cue, std::move(id), target) {}

void CRecorderCommand_Cue::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                 const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "Recorder_Cue");
    std::string port, mediaId;
    int64_t duration = 0;
    if (!(UpdateJsonString(params, "port_id", port, true) &&
          UpdateJsonString(params, "media_id", mediaId, true) &&
          UpdateJsonUInt64(params, "duration", duration, true))) {
        parse.RefuseMissing("port_id, media_id, duration");
        return;
    }
    const int recorder = RecorderIndex(params);
    std::filesystem::path file = RecordingPath(context.pathRec, mediaId);
    if (!CheckRecorderAddress(parse, port, recorder)) {
        return;
    }
    if (!IsRecordingDuration(duration)) {
        parse.RefuseWrong("duration");
        return;
    }
    if (HasNulByte(mediaId) || !StaysInRecordingFolder(mediaId)) {
        parse.RefuseWrong("media_id");
        return;
    }
    auto command = std::make_unique<CRecorderCommand_Cue>(clientId, id, recorder);
    command->m_strMediaId = mediaId;
    command->m_pathFile = std::move(file);
    command->m_nDuration = duration;
    parse.Accept(std::move(command), eLogLevel_Trace);
}

CRecorderCommand_Start::CRecorderCommand_Start(int clientId, std::string id, int target)
    : CRecorderCommand(clientId, eCmd_Recorder_Start, std::move(id), target) {}

void CRecorderCommand_Start::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                   const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "Recorder_Start");
    std::string port;
    int64_t time = 0;
    if (!(UpdateJsonString(params, "port_id", port, true) && UpdateJsonUInt64(params, "time", time, true))) {
        parse.RefuseMissing("port_id, time");
        return;
    }
    const int recorder = RecorderIndex(params);
    parse.AlignTime(time, PortLabel("Recorder_Start", port));
    if (!CheckRecorderAddress(parse, port, recorder)) {
        return;
    }
    auto command = std::make_unique<CRecorderCommand_Start>(clientId, id, recorder);
    command->m_nStartTime = time;
    parse.Accept(std::move(command), eLogLevel_Trace);
}

CRecorderCommand_StopOrCancel::CRecorderCommand_StopOrCancel(int clientId, eCommandType type, std::string id,
                                                             int target)
    : CRecorderCommand(clientId, type, std::move(id), target) {}

void CRecorderCommand_StopOrCancel::Parse(CommandSlot& slot, eCommandType type, int clientId,
                                          const std::string& id, const json& params,
                                          const sCommandContext& context) {
    const std::string name = CommandTypeName(type);
    CCommandParse parse(slot, clientId, id, params, context, name.c_str());
    std::string port;
    if (!UpdateJsonString(params, "port_id", port, true)) {
        RefuseNoPort(parse);
        return;
    }
    int64_t time = 0;
    UpdateJsonUInt64(params, "time", time, true);
    const int recorder = RecorderIndex(params);
    if (time != 0) {
        parse.AlignTime(time, PortLabel(name.c_str(), port));
    }
    if (!CheckRecorderAddress(parse, port, recorder)) {
        return;
    }
    auto command = std::make_unique<CRecorderCommand_StopOrCancel>(clientId, type, id, recorder);
    command->m_nStopTime = time;
    parse.Accept(std::move(command), eLogLevel_Trace);
}

CRecorderCommand_SetDuration::CRecorderCommand_SetDuration(int clientId, std::string id, int target)
    : CRecorderCommand(clientId, eCmd_Recorder_SetDuration, std::move(id), target) {}

void CRecorderCommand_SetDuration::Parse(CommandSlot& slot, int clientId, const std::string& id,
                                         const json& params, const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "Recorder_SetDuration");
    std::string port;
    int64_t duration = 0;
    if (!(UpdateJsonString(params, "port_id", port, true) &&
          UpdateJsonUInt64(params, "duration", duration, true))) {
        parse.RefuseMissing("port_id, duration");
        return;
    }
    const int recorder = RecorderIndex(params);
    if (!CheckRecorderAddress(parse, port, recorder)) {
        return;
    }
    if (!IsRecordingDuration(duration)) {
        parse.RefuseWrong("duration");
        return;
    }
    auto command = std::make_unique<CRecorderCommand_SetDuration>(clientId, id, recorder);
    command->m_nDuration = duration;
    parse.Accept(std::move(command), eLogLevel_Trace);
}

CRecorderCommand_GetStatus::CRecorderCommand_GetStatus(int clientId, std::string id, int target)
    : CRecorderCommand(clientId, eCmd_Recorder_GetStatus, std::move(id), target) {}

void CRecorderCommand_GetStatus::Parse(CommandSlot& slot, int clientId, const std::string& id,
                                       const json& params, const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "Recorder_GetStatus");
    std::string port;
    if (!UpdateJsonString(params, "port_id", port, true)) {
        RefuseNoPort(parse);
        return;
    }
    const int recorder = RecorderIndex(params);
    if (!CheckRecorderAddress(parse, port, recorder)) {
        return;
    }
    parse.Accept(std::make_unique<CRecorderCommand_GetStatus>(clientId, id, recorder), 0);
}

namespace {

const char* RecorderStatusName(int state) {
    static constexpr const char* kNames[] = {"Idle",    "Idle",    "Idle",    "Cued", "CuedRec",
                                             "CuedRec", "CuedRec", "CuedRec", "Rec",  "Rec",
                                             "Rec",     "Idle",    "Idle"};
    return state >= 0 && state < 13 ? kNames[state] : "Idle";
}

}  // namespace

json CRecorderCommand_GetStatus::ToJson() const {
    int64_t time = 0;
    if (m_nTime != 0) {
        time = m_bVitc ? m_nTime : m_nTime - kFileTimeEpochOffset;
    }
    const int64_t markIn = m_nMarkIn <= kRelativeMarkLimit ? m_nMarkIn : m_nMarkIn - kFileTimeEpochOffset;
    json data = {{"status", RecorderStatusName(m_nRecorderState)},
                 {"mode", m_bVitc ? "VITC" : "Sys"},
                 {"time", time},
                 {"media_id", m_strMediaId},
                 {"mark_in", markIn},
                 {"target_duration", m_nTargetDuration},
                 {"actual_duration", m_nActualDuration},
                 {"drop_duration", m_nDropDuration},
                 {"record_start", BoardTimeToClient(m_nRecordStart)}};
    return {
        {"_id", m_strId}, {"type", CommandTypeName(m_nType)}, {"status", "Ok"}, {"data", std::move(data)}};
}
