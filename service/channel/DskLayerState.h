#pragma once
// What the work loop keeps per DSK head between passes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

enum eDskState : int32_t {
    eDsk_Idle = 0,
    eDsk_Loading = 2,
    eDsk_Loaded = 3,
    eDsk_WaitStart = 4,
    eDsk_Starting = 5,
    eDsk_Playing = 6,
    eDsk_WaitContinue = 7,
    eDsk_WaitStop = 8,
    eDsk_Stopping = 9,
    eDsk_Stopped = 10,
    eDsk_Ejecting = 11,
    eDsk_Error = 12,  // never stored: answered while the engine link is not alive
};

// Layer L head H sits at 2 x L + H.
constexpr int kDskHeadCount = 100;

struct sDskLayerState {
    int64_t nAwaitedCommand = -1;  // serial of the command that drives the head
    int32_t nAwaitedType = 35;
    std::string strGraphicsId;
    std::filesystem::path pathGraphics;
    int32_t nState = eDsk_Idle;
    int64_t nStartTime = 0;
    int64_t nStopTime = 0;
    std::vector<std::pair<std::string, std::string>> dskData;
    bool bAudio = false;
    int64_t nPlayStart = 0;  // kept by Reset
    std::string strTriggerId;
    int64_t nContinueTime = 0;

    void Reset();
};
