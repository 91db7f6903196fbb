/*
 * Translates the text names in client requests to numbers and back. Command names live in one
 * table whose positions are the eCommandType values, so the lookup by name and the lookup by
 * number both read it and cannot disagree. Port and transition names are compared without regard
 * to case, command names exactly.
 */
#include "protocol/CommandNames.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "common/TextCase.h"

namespace {

// The order is the contract: the name at position i must belong to the enum value i, as the cast
// in LookUp relies on it. Too many names do not compile, but too few leave empty entries at the
// end, and a name left out in the middle shifts all behind it.
constexpr std::array<std::string_view, eCmd_Unknown> kCommandNames = {
    "System_GetInfo",
    "Player_CueLive",
    "Player_CueFile",
    "Player_Play",
    "Player_SetOutParams",
    "Player_GoTo",
    "Player_Stop",
    "Player_Eject",
    "Player_GetStatus",
    "Recorder_GetTime",
    "Recorder_SetMode",
    "Recorder_Cue",
    "Recorder_Start",
    "Recorder_Stop",
    "Recorder_Cancel",
    "Recorder_SetDuration",
    "Recorder_GetStatus",
    "DSK_Cue",
    "DSK_Play",
    "DSK_Continue",
    "DSK_Stop",
    "DSK_Eject",
    "DSK_Reset",
    "ZETA_DSK_TEST",
    "DSK_GetStatus",
    "ExitLayer",
    "DskScript",
    "Audio_SetNormProfile",
    "Audio_SetRouteProfile",
    "Audio_SetAC3Profile",
    "SCTE_SetMessage",
    "GetStatus",
    "SetSubtitle",
    "Teletext_Unknown",
    "Cancel",
};

eCommandType LookUp(std::string_view name) {
    for (size_t i = 0; i < kCommandNames.size(); ++i) {
        if (kCommandNames[i] == name) {
            return static_cast<eCommandType>(i);
        }
    }
    return eCmd_Unknown;
}

}  // namespace

eCommandType CommandTypeFromName(const char* name) {
    // A null pointer must not reach LookUp, as building a string_view from it is undefined.
    return name ? LookUp(name) : eCmd_Unknown;
}

eCommandType CommandTypeFromName(const std::string& name) {
    return LookUp(name);
}

std::string CommandTypeName(int type) {
    // The range is checked while the value is still signed; -1 cast to size_t would index far
    // outside the table.
    if (type < 0 || type >= eCmd_Unknown) {
        return "Unknown Command";
    }
    return std::string(kCommandNames[static_cast<size_t>(type)]);
}

const char* TimedCommandName(int type) {
    switch (type) {
        case eCmd_Audio_SetNormProfile:
            return "Audio_SetNormProfile";
        case eCmd_Audio_SetRouteProfile:
            return "Audio_SetRouteProfile";
        case eCmd_Audio_SetAC3Profile:
            return "Audio_SetAC3Profile";
        case eCmd_SCTE_SetMessage:
            return "SCTE_SetMessage";
        default:
            return "ERROR";
    }
}

int PortIndexFromName(const std::string& portName, uint8_t head, std::string& wrongParam) {
    // Only the character behind "Player" tells the ports apart; whatever follows it is not read.
    if (portName.size() < 7 || !StartsWithNoCase(portName, "Player")) {
        wrongParam = "port_id";
        return kNoPlayer;
    }
    // A known port with a wrong head leaves the switch by break and blames head_id, an unknown
    // port returns at once: Player1 with head 2 gives head_id, Player3 gives port_id, PlayerS with
    // head 2 gives 3.
    switch (portName[6]) {
        case '1':
            if (head == 1) {
                return 0;
            }
            break;
        case '2':
            if (head == 1) {
                return 1;
            }
            break;
        case 'S':
        case 's':
            if (head == 1) {
                return 2;
            }
            if (head == 2) {
                return 3;
            }
            break;
        default:
            wrongParam = "port_id";
            return kNoPlayer;
    }
    wrongParam = "head_id";
    return kNoPlayer;
}

int TransitionTypeFromName(const std::string& name) {
    if (EqualsNoCase(name, "Cut")) {
        return 0;
    }
    if (EqualsNoCase(name, "Fade")) {
        return 1;
    }
    if (EqualsNoCase(name, "Mix")) {
        return 2;
    }
    return kTransitionInvalid;
}
