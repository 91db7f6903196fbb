#pragma once
// The texts of the command error codes that handlers and components return.

#include <cstdint>
#include <string>

enum eCommandError : int32_t {
    eCmdErr_None = 0,
    eCmdErr_Unknown = 1,
    eCmdErr_TimeFinished = 2,
    eCmdErr_TimeInFuture = 3,
    eCmdErr_InvalidMedia = 4,
    eCmdErr_WrongMarkIn = 5,
    eCmdErr_WrongMarkOut = 6,
    eCmdErr_InvalidInput = 7,
    eCmdErr_FileExists = 8,
    eCmdErr_InvalidParam = 9,
    eCmdErr_UnexpectedCommand = 10,
    eCmdErr_Internal = 11,
    eCmdErr_GlyphonNotConnected = 12,
    eCmdErr_WrongSpeed = 13,
};

class CPlayerCommand;

// "Internal error" for a code outside 0 to 13.
std::string GetCommandErrorText(int32_t code);

// Answers the command with the text of code as its error.
void Refuse(CPlayerCommand& command, int32_t code);
