// Reading a file that may still be growing, one edit unit at a time, with a budget for waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace mxfl {
class MXFFileReader;
}

namespace Reelkit {

// How long to wait for a growing file: the clock and the sleep are injected so that tests step time.
struct GrowthWait {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    Clock now = [] { return std::chrono::steady_clock::now(); };
    Sleep sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    std::chrono::milliseconds interval{150};
    // The file counts as stopped for good once it has not grown for this long.
    std::chrono::milliseconds budget{100 * 150};
};

// The outcome of one attempt; the numbers are the reader's frame status codes.
enum class FollowStatus : int32_t {
    Read = 0,       // one edit unit was read into the track readers' frame buffers
    End = 1,        // the file is finished and read to its end, or it stopped growing (see the message)
    Failed = 2,     // a read error in a finished file
    NotReady = 32,  // the unit is not written yet; ask again
};

// Reads one edit unit after the other from a file reader, telling "not written yet" from "finished" and
// from "stopped growing": a file that has not grown for the wait budget counts as stopped for good.
class GrowingFileFollower {
public:
    GrowingFileFollower(mxfl::MXFFileReader& reader, GrowthWait wait = {});

    // One attempt, without waiting.
    FollowStatus Poll();
    // Attempts, sleeping the wait interval between them, until one answers anything but NotReady.
    FollowStatus ReadNext();
    // Why the last attempt ended the file (empty for Read and NotReady).
    const std::string& Message() const { return message_; }

private:
    mxfl::MXFFileReader& reader_;
    GrowthWait wait_;
    int64_t lastSize_ = -1;
    std::chrono::steady_clock::time_point lastGrowth_;
    std::string message_;
};

}  // namespace Reelkit
