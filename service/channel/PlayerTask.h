#pragma once
// What the work loop keeps per player head between passes, and the states a head (and a
// player) goes through.

#include <cstdint>
#include <filesystem>
#include <string>

enum ePlayerState : int32_t {
    eChBox_None = 0,  // no such player
    eChBox_Idle = 1,
    eChBox_Preparing = 2,
    eChBox_Cued = 3,
    eChBox_Skipping = 4,
    eChBox_Wait4Starting = 5,
    eChBox_Starting = 6,
    eChBox_Playing = 7,
    eChBox_Paused = 8,
    eChBox_Stopping = 9,
    eChBox_Stopped = 10,
    eChBox_CuedNext = 11,
    eChBox_CuedPlay = 12,
};

// Index of the status a state is reported as, in "Idle", "Cued", "CuedPlay", "Play", "Stop".
int PlayerStatusIndex(int state);

// Records: 0 Player1, 1 Player2, 2 PlayerS head 1, 3 PlayerS head 2.
constexpr int kPlayerTaskCount = 4;
constexpr int kPlayerCount = 3;
// The player a record belongs to.
int PlayerOfTask(int record);
// The record a start can hand over to.
int PartnerTask(int record);
// The player whose source goes off air when the record's head starts.
int PartnerPlayer(int record);
// The head of its player the record drives.
inline int HeadOfTask(int record) {
    return record == 3 ? 1 : 0;
}
// A speed this close to 0 holds the picture.
constexpr bool IsStill(double speed) {
    return speed > -0.001 && speed < 0.001;
}

struct sPlayerTask {
    int64_t nOwnerSerial = -1;  // the command that owns the head
    std::string strPlayId;      // "_id" of the Player_Play that scheduled the start
    int32_t nTaskKind = 35;     // 35 none, 1 Player_CueLive, 2 Player_CueFile, 3 Player_Play
    int32_t nTaskState = eChBox_Idle;
    std::string strSubtitleId;
    std::filesystem::path pathMedia;  // empty for a live input
    int32_t nMediaFolderIndex = 0;    // 0 media, 1 media2
    int64_t nMarkIn = 0;              // 100 ns
    int64_t nMarkOut = 0;             // a file position, or the duration of a live input; 0 none
    double dMarkInSec = 0.0;
    double dStartTimecodeSec = 0.0;
    uint8_t nLiveSource = 0;  // from 1; 0 for a file
    int32_t nInTransitionKind = 0;
    int64_t nInTransitionDuration = 0;
    int32_t nOutTransitionKind = 0;
    int64_t nOutTransitionDuration = 0;
    int64_t nFadeOutLead = 0;
    int64_t nStartTime = 0;  // board time
    int64_t nEndTime = 0;    // board time; start + 24 hours when open
    int64_t nStartedAt = 0;  // kept by Reset
    int64_t nRequestedTime = 0;
    double dRequestedSpeed = 1.0;
    double dSpeedFactor = 1.0;  // 0.0 frozen, 1.0 running

    void Reset();
};
