#pragma once
#include "protocol/CommandContext.h"
#include "protocol/CommandFramer.h"
#include "protocol/PlayerCommand.h"

// Turns the bytes one read of one client delivered into commands at the end of the channel's
// pending list: one command per recognised request, an error command (already answerable) for
// each request that cannot be carried out. framer is the client's own, so that a request split
// across reads is joined. A request that cannot even be attributed (a non-text "_id", "type" or
// "Command") is logged and skipped; the requests around it are still read. True when at least
// one command was appended.
bool ParseCommands(int clientId, const char* buffer, int length, CommandList& pending,
                   const sCommandContext& context, CCommandFramer& framer);
