#pragma once
#include <cstdint>
#include <string>

// The command kinds: the index of each name in the table of command names; eCmd_Unknown for
// any other name.
enum eCommandType : int {
    eCmd_System_GetInfo = 0,
    eCmd_Player_CueLive = 1,
    eCmd_Player_CueFile = 2,
    eCmd_Player_Play = 3,
    eCmd_Player_SetOutParams = 4,
    eCmd_Player_GoTo = 5,
    eCmd_Player_Stop = 6,
    eCmd_Player_Eject = 7,
    eCmd_Player_GetStatus = 8,
    eCmd_Recorder_GetTime = 9,
    eCmd_Recorder_SetMode = 10,
    eCmd_Recorder_Cue = 11,
    eCmd_Recorder_Start = 12,
    eCmd_Recorder_Stop = 13,
    eCmd_Recorder_Cancel = 14,
    eCmd_Recorder_SetDuration = 15,
    eCmd_Recorder_GetStatus = 16,
    eCmd_DSK_Cue = 17,
    eCmd_DSK_Play = 18,
    eCmd_DSK_Continue = 19,
    eCmd_DSK_Stop = 20,
    eCmd_DSK_Eject = 21,
    eCmd_DSK_Reset = 22,
    eCmd_ZETA_DSK_TEST = 23,
    eCmd_DSK_GetStatus = 24,
    eCmd_ExitLayer = 25,
    eCmd_DskScript = 26,
    eCmd_Audio_SetNormProfile = 27,
    eCmd_Audio_SetRouteProfile = 28,
    eCmd_Audio_SetAC3Profile = 29,
    eCmd_SCTE_SetMessage = 30,
    eCmd_GetStatus = 31,
    eCmd_SetSubtitle = 32,
    eCmd_Teletext_Unknown = 33,
    eCmd_Cancel = 34,
    eCmd_Unknown = 35,
};

// The life of a command; it is answered once it reaches Ok, Error or Cancelled.
enum eCommandStatus : int {
    eCmdStatus_New = 0,
    eCmdStatus_Accepted = 1,
    eCmdStatus_Ok = 2,
    eCmdStatus_Error = 3,
    eCmdStatus_Cancelled = 4,
};

// The families of kinds the channel routes as one.
constexpr bool IsPlayerCommandType(int type) {
    return type >= eCmd_Player_CueLive && type <= eCmd_Player_GetStatus;
}
constexpr bool IsRecorderCommandType(int type) {
    return type >= eCmd_Recorder_GetTime && type <= eCmd_Recorder_GetStatus;
}
constexpr bool IsDskCommandType(int type) {
    return type >= eCmd_DSK_Cue && type <= eCmd_DSK_GetStatus;
}
constexpr bool IsTimedMessageType(int type) {
    return type >= eCmd_Audio_SetNormProfile && type <= eCmd_SCTE_SetMessage;
}

// Exact, case-sensitive lookup; eCmd_Unknown when the text is none of the names.
eCommandType CommandTypeFromName(const char* name);
eCommandType CommandTypeFromName(const std::string& name);
// The name of types 0 to 34, "Unknown Command" for any other value.
std::string CommandTypeName(int type);
// The names of the timed messages (27 to 30), "ERROR" for any other type.
const char* TimedCommandName(int type);

// The player a port and head address: 0 Player1, 1 Player2, 2 and 3 the heads of PlayerS; 4
// for none, with the name of the parameter to blame ("port_id" or "head_id") in wrongParam.
constexpr int kNoPlayer = 4;
int PortIndexFromName(const std::string& portName, uint8_t head, std::string& wrongParam);

// "Cut" 0, "Fade" 1, "Mix" 2 (any case); any other name 3.
constexpr int kTransitionInvalid = 3;
int TransitionTypeFromName(const std::string& name);
