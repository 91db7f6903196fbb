#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "protocol/SystemClock.h"

class ILogger;

// What the channel hands the command reader for one read of one client: its folders, the
// board's times from its main player, its clock offset and frame rate, and its logger.
struct sCommandContext {
    std::array<std::filesystem::path, 2> pathMedia;  // the configured media and media2 values
    std::filesystem::path pathDsk;
    std::filesystem::path pathRec;
    int64_t nRenderTime = 0;  // 100-ns units since 1601, board clock
    int64_t nShowTime = 0;
    int nTimeOffset = 0;  // 100-ns units
    double dFps = 25.0;
    std::shared_ptr<ILogger> pLogger;
    FileTimeSource fnSystemTime = SystemFileTime;
};
