/*
 * Turns the JSON parameters of the player requests into typed commands and builds the answer to
 * the status query. Each parse opens a CCommandParse on the slot, reads the required parameters,
 * resolves port and head to a player index, checks the values and then either refuses the request
 * or hands a filled command to Accept. Checks run in a fixed order and the first failure names the
 * culprit. For a status query the data flows back: the fields of the command become the "data"
 * object of its answer.
 */
#include "protocol/PlayerCommands.h"

#include "common/JsonGetters.h"
#include "common/Logging.h"
#include "protocol/CommandParse.h"
#include "protocol/SystemClock.h"

using nlohmann::json;

namespace {

// Also the dividing line for mark_out in CueLive and SetOutParams: below 24 hours (864000000000
// units) it is a duration, from there on a clock time. The two cannot be confused in practice,
// since a time since 1970 below that limit would lie on the first day of 1970.
constexpr int64_t kMaxFilePosition = kHns24Hours;
constexpr int64_t kMaxTransitionDuration = 1000000000LL;  // 100 s

// Both ends are allowed: 0 passes, and so does exactly 100 s.
bool IsTransitionDuration(int64_t duration) {
    return duration >= 0 && duration <= kMaxTransitionDuration;
}

// Exactly 24 hours still passes here, whereas the same number as a mark_out in CueLive or
// SetOutParams already counts as a clock time.
bool IsFilePosition(int64_t position) {
    return position >= 0 && position <= kMaxFilePosition;
}

// to_string widens the byte to an int, so head 1 on port X reads "Player_Play[X/1]"; appending the
// uint8_t directly would add a raw character.
std::string HeadLabel(const char* name, const std::string& port, uint8_t head) {
    return std::string(name) + "[" + port + "/" + std::to_string(head) + "]";
}

// The port and head every player command begins with.
struct sPlayerAddress {
    std::string port;
    uint8_t head = 0;

    // Stops at the first failure, so port may be filled while head still has its default. Use the
    // members only after a true result.
    bool Read(const json& params) {
        return UpdateJsonString(params, "port_id", port, true) &&
               UpdateJsonByte(params, "head_id", head, true);
    }
};

// The movie in one media folder: the folder's last component gives way to media_id and lends
// it its extension, so a configured "/media/clip.mxf" makes every movie an .mxf.
std::filesystem::path MoviePath(const std::filesystem::path& configured, const std::string& mediaId) {
    // Works on the path text alone and never touches the disk. An extension in media_id is
    // replaced as well: with "/media/clip.mxf" configured, both "news" and "news.mov" become
    // "/media/news.mxf".
    std::filesystem::path movie = configured;
    movie.replace_filename(mediaId);
    movie.replace_extension(configured.filename().extension());
    return movie;
}

// Player_Stop, Player_Eject and Player_GetStatus: an address and nothing else.
template <typename TCommand>
void ParseAddressOnly(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                      const sCommandContext& context, const char* name, unsigned okLevel) {
    // TCommand must be constructible from client id, request id and player index. The okLevel goes
    // to Accept unchanged.
    CCommandParse parse(slot, clientId, id, params, context, name);
    sPlayerAddress address;
    if (!address.Read(params)) {
        parse.RefuseMissing("port_id, head_id");
        return;
    }
    std::string wrong;
    // An unknown address yields kNoPlayer, and the text in wrong then becomes the refusal.
    const int target = PortIndexFromName(address.port, address.head, wrong);
    if (target == kNoPlayer) {
        parse.RefuseWrong(wrong);
        return;
    }
    parse.Accept(std::make_unique<TCommand>(clientId, id, target), okLevel);
}

}  // namespace

CPlayerCommand_CueLive::CPlayerCommand_CueLive(int clientId, std::string id, int target)
    : CPlayerCommand(clientId, eCmd_Player_CueLive, std::move(id), target) {}

void CPlayerCommand_CueLive::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                   const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "Player_CueLive");
    sPlayerAddress address;
    uint32_t source = 0;
    int64_t markOut = 0, inDuration = 0, outDuration = 0;
    std::string inType, outType;
    // The chain ends at the first parameter that cannot be read. It does not record which one that
    // was, so the refusal lists all the required names.
    if (!(address.Read(params) && UpdateJsonUInt(params, "source", source, true) &&
          UpdateJsonUInt64(params, "mark_out", markOut, true) &&
          UpdateJsonString(params, "in_transition_type", inType, true) &&
          UpdateJsonUInt64(params, "in_transition_duration", inDuration, true) &&
          UpdateJsonString(params, "out_transition_type", outType, true) &&
          UpdateJsonUInt64(params, "out_transition_duration", outDuration, true))) {
        parse.RefuseMissing(
            "port_id, head_id, source, mark_out, in_transition_type, in_transition_duration, "
            "out_transition_type, "
            "out_transition_duration");
        return;
    }
    std::string wrong;
    const int target = PortIndexFromName(address.port, address.head, wrong);
    const int inKind = TransitionTypeFromName(inType);
    const int outKind = TransitionTypeFromName(outType);
    // The ranges are checked only once the player is known. Otherwise a second error could
    // overwrite the text that PortIndexFromName left in wrong.
    bool failed = target == kNoPlayer;
    if (!failed) {
        // -1 is the one negative value with a meaning, no end at all, so refusal starts at -2.
        if (markOut < -1) {
            wrong = "mark_out";
        } else if (!IsTransitionDuration(inDuration)) {
            wrong = "in_transition_duration";
        } else if (!IsTransitionDuration(outDuration)) {
            wrong = "out_transition_duration";
        }
        // A bad transition name leaves wrong empty. The refusal below relies on that: failed with
        // an empty text means "transition type".
        failed = !wrong.empty() || inKind == kTransitionInvalid || outKind == kTransitionInvalid;
    }
    if (failed) {
        parse.RefuseWrong(wrong.empty() ? "transition type" : wrong);
        return;
    }

    auto command = std::make_unique<CPlayerCommand_CueLive>(clientId, id, target);
    // Three readings of mark_out. -1 clears m_bHasEnd and stores 0, so a handler has to look at
    // the flag before the number. 300000000 is a duration, logged as 30 sec and stored as it is.
    // From 24 hours up it is a clock time and goes through AlignTime.
    if (markOut == -1) {
        command->m_bHasEnd = false;
        markOut = 0;
        LogPrint(context.pLogger, eLogLevel_Trace, "Player_CueLive[%s/%d] without end (unlimited).\n",
                 address.port.c_str(), address.head);
    } else if (markOut >= kMaxFilePosition) {
        parse.AlignTime(markOut, HeadLabel("Player_CueLive", address.port, address.head));
    } else {
        LogPrint(context.pLogger, eLogLevel_Trace, "Player_CueLive[%s/%d] with duration %d sec.\n",
                 address.port.c_str(), address.head, static_cast<int>(markOut / 10000000));
    }
    command->m_nSource = static_cast<uint8_t>(source);
    command->m_nMarkOut = markOut;
    command->m_nInTransition = inKind;
    command->m_nInTransitionDuration = inDuration;
    command->m_nOutTransition = outKind;
    command->m_nOutTransitionDuration = outDuration;
    // The pointer is empty after the move, so every field has to be set before this call.
    parse.Accept(std::move(command), eLogLevel_Log);
}

CPlayerCommand_CueFile::CPlayerCommand_CueFile(int clientId, std::string id, int target)
    : CPlayerCommand(clientId, eCmd_Player_CueFile, std::move(id), target) {}

void CPlayerCommand_CueFile::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                   const sCommandContext& context) {
    // Both marks are positions inside the movie here, at most 24 hours, so unlike in CueLive no
    // clock time is accepted and AlignTime is not involved.
    CCommandParse parse(slot, clientId, id, params, context, "Player_CueFile");
    sPlayerAddress address;
    std::string mediaId, inType, outType, subtitleId;
    int64_t markIn = 0, markOut = 0, inDuration = 0, outDuration = 0;
    if (!(address.Read(params) && UpdateJsonString(params, "media_id", mediaId, true) &&
          UpdateJsonUInt64(params, "mark_in", markIn, true) &&
          UpdateJsonUInt64(params, "mark_out", markOut, true) &&
          UpdateJsonString(params, "in_transition_type", inType, true) &&
          UpdateJsonUInt64(params, "in_transition_duration", inDuration, true) &&
          UpdateJsonString(params, "out_transition_type", outType, true) &&
          UpdateJsonUInt64(params, "out_transition_duration", outDuration, true))) {
        parse.RefuseMissing(
            "port_id, head_id, media_id, mark_in, mark_out, in_transition_type, in_transition_duration, "
            "out_transition_type, out_transition_duration");
        return;
    }
    // Optional: the result is ignored, so a request without subtitles is not refused.
    UpdateJsonString(params, "subtitle_id", subtitleId, true);

    std::string wrong;
    const int target = PortIndexFromName(address.port, address.head, wrong);
    const int inKind = TransitionTypeFromName(inType);
    const int outKind = TransitionTypeFromName(outType);
    bool hasMarkOut = true;
    // Has to come before the range check, which would refuse -1. Afterwards an absent mark_out and
    // an explicit 0 are both 0, and only hasMarkOut tells them apart.
    if (markOut == -1) {
        markOut = 0;
        hasMarkOut = false;
    }
    bool failed = target == kNoPlayer;
    if (!failed) {
        if (!IsFilePosition(markIn)) {
            wrong = "mark_in";
        } else if (!IsFilePosition(markOut)) {
            wrong = "mark_out";
        } else if (markOut != 0 && markOut < markIn) {
            // Reached for marks in the wrong order, such as mark_in 50000000 with mark_out
            // 40000000; the refusal names mark_in. Equal marks pass, and a mark_out of 0 is not
            // compared at all.
            wrong = "mark_in";
        } else if (!IsTransitionDuration(inDuration)) {
            wrong = "in_transition_duration";
        } else if (!IsTransitionDuration(outDuration)) {
            wrong = "out_transition_duration";
        } else if (HasNulByte(mediaId)) {
            // A std::string can hold a NUL byte, but system calls end a file name there, so the
            // file opened would not be the one the id spells out.
            wrong = "media_id";
        } else if (HasNulByte(subtitleId)) {
            wrong = "subtitle_id";
        }
        failed = !wrong.empty() || inKind == kTransitionInvalid || outKind == kTransitionInvalid;
    }
    if (failed) {
        parse.RefuseWrong(wrong.empty() ? "transition type" : wrong);
        return;
    }

    auto command = std::make_unique<CPlayerCommand_CueFile>(clientId, id, target);
    command->m_strMediaId = mediaId;
    command->m_strSubtitleId = subtitleId;
    command->m_pathMedia[0] = MoviePath(context.pathMedia[0], mediaId);
    // The second media folder is optional. Without it m_pathMedia[1] keeps its default, and
    // calling MoviePath on an empty path would produce a bare relative file name instead.
    if (!context.pathMedia[1].empty()) {
        command->m_pathMedia[1] = MoviePath(context.pathMedia[1], mediaId);
    }
    command->m_nMarkIn = markIn;
    command->m_nMarkOut = markOut;
    command->m_bHasMarkOut = hasMarkOut;
    command->m_nInTransition = inKind;
    command->m_nInTransitionDuration = inDuration;
    command->m_nOutTransition = outKind;
    command->m_nOutTransitionDuration = outDuration;
    parse.Accept(std::move(command), eLogLevel_Log);
}

CPlayerCommand_Play::CPlayerCommand_Play(int clientId, std::string id, int target)
    : CPlayerCommand(clientId, eCmd_Player_Play, std::move(id), target) {}

void CPlayerCommand_Play::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "Player_Play");
    sPlayerAddress address;
    int64_t time = 0;
    if (!(address.Read(params) && UpdateJsonUInt64(params, "time", time, true))) {
        parse.RefuseMissing("port_id, head_id, time");
        return;
    }
    // Normal speed is the starting value, and the result of the read is ignored, so a request
    // without "speed" is not refused.
    double speed = 1.0;
    UpdateJsonDouble(params, "speed", speed, true);
    // Runs before the port is resolved, so it also happens for a request that is refused just
    // below.
    parse.AlignTime(time, HeadLabel("Player_Play", address.port, address.head));

    std::string wrong;
    const int target = PortIndexFromName(address.port, address.head, wrong);
    if (target == kNoPlayer) {
        parse.RefuseWrong(wrong);
        return;
    }
    auto command = std::make_unique<CPlayerCommand_Play>(clientId, id, target);
    command->m_dSpeed = speed;
    command->m_nStartTime = time;
    parse.Accept(std::move(command), eLogLevel_Log);
}

CPlayerCommand_SetOutParams::CPlayerCommand_SetOutParams(int clientId, std::string id, int target)
    : CPlayerCommand(clientId, eCmd_Player_SetOutParams, std::move(id), target) {}

void CPlayerCommand_SetOutParams::Parse(CommandSlot& slot, int clientId, const std::string& id,
                                        const json& params, const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "Player_SetOutParams");
    sPlayerAddress address;
    int64_t markOut = 0, outDuration = 0;
    std::string outType;
    if (!(address.Read(params) && UpdateJsonUInt64(params, "mark_out", markOut, true) &&
          UpdateJsonString(params, "out_transition_type", outType, true) &&
          UpdateJsonUInt64(params, "out_transition_duration", outDuration, true))) {
        parse.RefuseMissing("port_id, head_id, mark_out, out_transition_type, out_transition_duration");
        return;
    }
    std::string wrong;
    const int target = PortIndexFromName(address.port, address.head, wrong);
    const int outKind = TransitionTypeFromName(outType);
    bool failed = target == kNoPlayer;
    if (!failed) {
        // The same lower limit as in CueLive: -1 and 0 have meanings of their own, and anything
        // below -1 is refused.
        if (markOut < -1) {
            wrong = "mark_out";
        } else if (!IsTransitionDuration(outDuration)) {
            wrong = "out_transition_duration";
        }
        failed = !wrong.empty() || outKind == kTransitionInvalid;
    }
    if (failed) {
        parse.RefuseWrong(wrong.empty() ? "transition type" : wrong);
        return;
    }

    // Points into address.port, which must stay unchanged while the log calls below use it.
    const char* port = address.port.c_str();
    // Four readings of mark_out: -1 cancels the mark, 0 changes the transition only, a value under
    // 24 hours is a duration, and a larger one is a clock time that goes through AlignTime. In
    // contrast to CueLive, -1 is stored as it is and there is no flag, so the handler has to
    // recognise -1 and 0 by value.
    if (markOut == -1) {
        LogPrint(context.pLogger, eLogLevel_Trace, "Player_SetOutParams[%s/%d] with MarkOut cancel.\n", port,
                 address.head);
    } else if (markOut == 0) {
        LogPrint(context.pLogger, eLogLevel_Trace, "Player_SetOutParams[%s/%d] with transition type only.\n",
                 port, address.head);
    } else if (markOut < kMaxFilePosition) {
        // 10000000 units make a second, so 125000000 is logged as 12 sec. The fraction is lost in
        // the log only, and the branch limit keeps the number below 86400, well within an int.
        LogPrint(context.pLogger, eLogLevel_Trace, "Player_SetOutParams[%s/%d] with duration %d sec.\n", port,
                 address.head, static_cast<int>(markOut / 10000000));
    } else {
        parse.AlignTime(markOut, HeadLabel("Player_SetOutParams", address.port, address.head));
    }
    auto command = std::make_unique<CPlayerCommand_SetOutParams>(clientId, id, target);
    command->m_nMarkOut = markOut;
    command->m_nOutTransition = outKind;
    command->m_nOutTransitionDuration = outDuration;
    parse.Accept(std::move(command), eLogLevel_Log);
}

CPlayerCommand_GoTo::CPlayerCommand_GoTo(int clientId, std::string id, int target)
    : CPlayerCommand(clientId, eCmd_Player_GoTo, std::move(id), target) {}

void CPlayerCommand_GoTo::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                const sCommandContext& context) {
    CCommandParse parse(slot, clientId, id, params, context, "Player_GoTo");
    sPlayerAddress address;
    int64_t position = 0;
    if (!(address.Read(params) && UpdateJsonUInt64(params, "position", position, true))) {
        parse.RefuseMissing("port_id, head_id, position");
        return;
    }
    std::string wrong;
    const int target = PortIndexFromName(address.port, address.head, wrong);
    // Checked only for a known player, so that the address error in wrong survives. A position of
    // 864000000000 passes and one unit more is refused.
    if (target != kNoPlayer && !IsFilePosition(position)) {
        wrong = "position";
    }
    if (target == kNoPlayer || !wrong.empty()) {
        parse.RefuseWrong(wrong);
        return;
    }
    auto command = std::make_unique<CPlayerCommand_GoTo>(clientId, id, target);
    command->m_nPosition = position;
    parse.Accept(std::move(command), eLogLevel_Log);
}

CPlayerCommand_Stop::CPlayerCommand_Stop(int clientId, std::string id, int target)
    : CPlayerCommand(clientId, eCmd_Player_Stop, std::move(id), target) {}

void CPlayerCommand_Stop::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                const sCommandContext& context) {
    ParseAddressOnly<CPlayerCommand_Stop>(slot, clientId, id, params, context, "Player_Stop", eLogLevel_Log);
}

CPlayerCommand_Eject::CPlayerCommand_Eject(int clientId, std::string id, int target)
    : CPlayerCommand(clientId, eCmd_Player_Eject, std::move(id), target) {}

void CPlayerCommand_Eject::Parse(CommandSlot& slot, int clientId, const std::string& id, const json& params,
                                 const sCommandContext& context) {
    ParseAddressOnly<CPlayerCommand_Eject>(slot, clientId, id, params, context, "Player_Eject",
                                           eLogLevel_Log);
}

CPlayerCommand_GetStatus::CPlayerCommand_GetStatus(int clientId, std::string id, int target)
    : CPlayerCommand(clientId, eCmd_Player_GetStatus, std::move(id), target) {}

void CPlayerCommand_GetStatus::Parse(CommandSlot& slot, int clientId, const std::string& id,
                                     const json& params, const sCommandContext& context) {
    // Passes 0 as the level for an accepted request, where Stop and Eject pass eLogLevel_Log.
    ParseAddressOnly<CPlayerCommand_GetStatus>(slot, clientId, id, params, context, "Player_GetStatus", 0);
}

namespace {

// An index outside the table reads as "Idle". The bound 5 is written out by hand, so a new name
// needs it raised too.
const char* PlayerStatusName(int index) {
    static constexpr const char* kNames[] = {"Idle", "Cued", "CuedPlay", "Play", "Stop"};
    return index >= 0 && index < 5 ? kNames[index] : "Idle";
}

// The movie's name as clients cue it: no folder, no extension, nothing from a ':' on.
std::string MediaIdOfPath(const std::filesystem::path& path) {
    // The colon is cut before the extension: "/media/clip.mxf:2" gives "clip.mxf:2", then
    // "clip.mxf", then "clip". Without a colon find returns npos and substr keeps the whole name.
    std::string name = path.filename().string();
    name = name.substr(0, name.find(':'));
    return std::filesystem::path(name).stem().string();
}

}  // namespace

// The data object is attached whatever the command's status, so an Error answer carries it too,
// with defaults where the handler set nothing.
json CPlayerCommand_GetStatus::ToJson() const {
    json answer = BaseAnswer();
    json data = json::object();
    // A live source takes precedence over a movie path. With neither, only a zero position is
    // sent, and the media keys are absent rather than empty.
    if (m_nLiveSource != 0) {
        data["source"] = static_cast<unsigned>(m_nLiveSource);
        // For a live source the position is a board time and is moved to the 1970 epoch. In the
        // movie branch it is sent unshifted, next to the marks.
        data["position"] = m_nPosition - kFileTimeEpochOffset;
    } else if (!m_pathMedia.empty()) {
        data["media_id"] = MediaIdOfPath(m_pathMedia);
        data["media_path"] = m_pathMedia.string();
        data["media_folder_name"] = m_bMedia2 ? "media2" : "media";
        data["mark_in"] = static_cast<uint64_t>(m_nMarkIn);
        data["mark_out"] = static_cast<uint64_t>(m_nMarkOut);
        data["position"] = m_nPosition;
    } else {
        data["position"] = 0;
    }
    data["speed"] = m_dSpeed;
    // Not the "status" of the answer itself, which tells how the command went: this one is the
    // player's state, carried in m_nProgress. Its initial 0 reads as "Idle".
    data["status"] = PlayerStatusName(m_nProgress);
    // A start time of 0 goes out as 0, so clients can tell it from a real time.
    data["play_start"] = BoardTimeToClient(m_nPlayStart);
    answer["data"] = std::move(data);
    return answer;
}
