// Whether the writer of a recording without footer is still at work on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace Reelkit {

// A recorder that stops without writing its footer leaves a file that looks as if it were still being
// written. Its writer has stopped once the ".wrec" marker that stood beside the file is gone or has not been
// refreshed for the wait a reader gives a growing file (its recorder was killed), or, without a marker, once
// the file has not been written to for that wait.
class RecordingWriterWatch {
public:
    using Clock = std::function<std::filesystem::file_time_type()>;

    RecordingWriterWatch(
        std::filesystem::path file, std::chrono::milliseconds quiet_limit,
        Clock now = [] { return std::filesystem::file_time_type::clock::now(); });

    // True once the writer is known to have stopped; it stays true.
    bool WriterStopped();
    // Why it counts as stopped (empty while it does not).
    const std::string& Reason() const { return reason_; }

private:
    std::filesystem::path file_;
    std::filesystem::path marker_;
    std::chrono::milliseconds quietLimit_;
    Clock now_;
    bool markerSeen_ = false;
    bool stopped_ = false;
    std::string reason_;
};

}  // namespace Reelkit
