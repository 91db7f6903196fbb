/*
 * Turns numeric command error codes into the protocol's texts and sets them as a command's error.
 */
#include "channel/CommandErrors.h"

#include <array>

#include "protocol/PlayerCommand.h"

std::string GetCommandErrorText(int32_t code) {
    // The spellings are part of the protocol: clients compare these texts.
    static constexpr std::array<const char*, 14> kTexts = {
        "",
        "Unknown Error",
        "Speified time already finished",
        "Specified time in the future",
        "Invalid media ID",
        "Wrong mark_in value",
        "Wrong mark out value",
        "Invalid input ID",
        "Movie file already exist",
        "Invalid param",
        "Unexpected command",
        "Internal Error",
        "Glyphon was not connected",
        "Wrong speed",
    };
    // Handlers also pass on raw results of calls such as Show(), so a code like -1 or 14 must stop
    // here before it indexes the table.
    if (code < 0 || code >= static_cast<int32_t>(kTexts.size())) {
        return "Internal error";
    }
    // The code is the position, so 9 gives "Invalid param"; entries must keep the order of
    // eCommandError.
    return kTexts[code];
}

void Refuse(CPlayerCommand& command, int32_t code) {
    command.SetError(GetCommandErrorText(code));
}
