#pragma once
// The channel's subtitle and teletext handling: it follows the players' starts, pauses and
// ends, and serves the teletext commands.

#include <cstdint>
#include <string>

#include "protocol/PlayerCommand.h"

class CChannelBox;

// What the subtitle check keeps from one pass to the next: the last file a teletext client
// asked for, and when.
struct sSubtitleRequest {
    std::string strFileName;
    int64_t nRequestTime = 0;  // ns of the channel's steady clock
    int64_t nRequestCount = 0;
};

class Subtitle {
public:
    // Serves the teletext commands; true when it did work.
    static bool Check(CChannelBox& channel, sSubtitleRequest& request, CommandList& pending);
    // A player's head starts (or starts frozen) at startTime with that subtitle.
    static void LoadFile(CChannelBox& channel, const std::string& subtitleId, double startTimecodeSec,
                         double markInSec, int64_t startTime, int player, bool frozen);
    // The player's subtitle ends at endTime.
    static void Clear(CChannelBox& channel, int64_t endTime, int player);
    // The subtitle clock stops (pause) or runs on at time from position seconds.
    static void Pause(CChannelBox& channel, double positionSec, int64_t time, bool pause);
};

// The handler of the teletext clients' SetSubtitle.
class TeletextInserter {
public:
    static void SetNewFile(CChannelBox& channel, CPlayerCommand& command, sSubtitleRequest& request,
                           CommandList& pending);
};
