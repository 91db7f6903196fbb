#pragma once
// The test options a test's virtual board is made with. VIRTUAL_BOARD_HOLD_MS=n in the environment
// of a test run holds every worker of every test's board n ms at each of its board calls, so that
// a suite can be run with its workers behind. Only tests read the variable: the board library
// reads no environment, so a service left with it set runs as it should.

#include <chrono>
#include <cstdlib>

#include "hbsdk/VirtualBoard.h"

namespace testboard {

inline hbsdk::BoardTestOptions OptionsFromEnvironment() {
    hbsdk::BoardTestOptions options;
    if (const char* hold = std::getenv("VIRTUAL_BOARD_HOLD_MS"); hold && std::atoi(hold) > 0) {
        options.holdOtherThreads = std::chrono::milliseconds(std::atoi(hold));
    }
    return options;
}

}  // namespace testboard
