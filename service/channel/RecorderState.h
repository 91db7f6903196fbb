#pragma once
// What the work loop keeps per recorder object between passes.

#include <cstdint>
#include <filesystem>
#include <string>

enum eRecorderState : int32_t {
    eRec_None = 0,
    eRec_Idle = 1,
    eRec_Cueing = 2,
    eRec_Prepare = 3,
    eRec_WaitStart = 4,
    eRec_Starting = 5,
    eRec_WaitSplit = 6,
    eRec_Splitting = 7,
    eRec_Recording = 8,
    eRec_WaitStop = 9,
    eRec_Stopping = 10,
    eRec_Stopped = 11,
    eRec_Error = 12,
};

constexpr int kRecorderCount = 2;
// Target 1 (the second head of the recording port) is the second recorder object.
constexpr int RecorderOfTarget(int target) {
    return target == 1 ? 1 : 0;
}

struct sRecorderState {
    int64_t nAwaitedCommand = -1;
    int32_t nAwaitedType = 35;
    std::string strMediaId;
    std::filesystem::path pathFile;
    int64_t nDuration = 0;  // 100 ns; 0 = open end
    bool bVitcMode = false;
    int32_t nState = eRec_None;
    int64_t nStartTimeOfDay = 0;
    int64_t nStartTime = 0;
    int64_t nLastPosition = 0;
    int64_t nLastProgress = 0;  // ns of a steady clock
    bool bStalled = false;
    int64_t nStopDeadline = 0;
    int64_t nRecordStart = 0;

    void Reset() { *this = sRecorderState{}; }
};
