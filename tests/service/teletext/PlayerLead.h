#pragma once
// What a test waits for once it has moved the board's clock with the teletext output player
// running: the player has written every frame it may write by then, up to its lead beyond the
// show frame, so that each frame the board renders next carries the data meant for it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "WaitUntil.h"
#include "hbsdk/VirtualBoard.h"

namespace teletexttest {

// The sequence of the last call the board logged: the calls after it see the board as it is now.
inline uint64_t LastCall(const hbsdk::VirtualBoard& board) {
    const std::vector<hbsdk::CallRecord> calls = board.Calls();
    return calls.empty() ? 0 : calls.back().sequence;
}

// Whether the player, after call `since`, found nothing left to write: it read the board's frames
// twice with nothing but the region's status between. With a frame to write it takes a shot
// buffer or writes its data first.
inline bool WroteUpToItsLead(const hbsdk::VirtualBoard& board, uint64_t since) {
    bool read = false;
    for (const hbsdk::CallRecord& call : board.Calls()) {
        if (call.sequence <= since || call.method == "GetStatus") {
            continue;
        }
        const bool reads = call.method == "GetCurrentFrames" && call.result == 0;
        if (reads && read) {
            return true;
        }
        read = reads;
    }
    return false;
}

inline ::testing::AssertionResult WaitForTheLead(const hbsdk::VirtualBoard& board, uint64_t since) {
    return testwait::Until([&] { return WroteUpToItsLead(board, since); },
                           "the teletext player to write up to its lead");
}

// Steps a board on the stepped clock `frames` frames, each time waiting until the player has
// written what it may by then, as a player that keeps up with the board does, then doing `after`.
inline ::testing::AssertionResult StepWithThePlayer(hbsdk::VirtualBoard& board, int frames,
                                                    const std::function<void()>& after = {}) {
    for (int step = 0; step < frames; ++step) {
        board.StepFrames(1);
        ::testing::AssertionResult written = WaitForTheLead(board, LastCall(board));
        if (!written) {
            return written << " after step " << step + 1;
        }
        if (after) {
            after();
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace teletexttest
