// Whether the writer of a recording without footer is still at work on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace Reelkit {

// A recorder that stops without writing its footer leaves a file that looks as if it were still being
// written. Its writer has stopped once the ".wrec" marker that stood beside the file is gone, or once the
// file and its marker have stood still, as this reader sees them across its own waits, for the wait a reader
// gives a growing file (its recorder was killed, or stopped without a marker).
//
// The file times alone prove nothing: a recording on shared storage is stamped by its writer's machine,
// whose clock may be behind this one. They shorten the watch only once the reader itself has seen the file
// and its marker stand still for a while longer than a recorder at work leaves them.
class RecordingWriterWatch {
public:
    using Clock = std::function<std::filesystem::file_time_type()>;

    RecordingWriterWatch(
        std::filesystem::path file, std::chrono::milliseconds quiet_limit,
        Clock now = [] { return std::filesystem::file_time_type::clock::now(); });

    // The reader waited this long since it last asked: the time across which a standing file counts.
    void Waited(std::chrono::milliseconds waited) { unchangedFor_ += waited; }
    // Looks at the file and its marker again; true once the writer is known to have stopped (it stays true).
    bool WriterStopped();
    // Looks until the writer's stop is known or not to be seen yet, waiting through `wait` a `step` at a time
    // while the file times say the writer stopped but the reader has not watched the file long enough to
    // believe them. A file that changes, or a fresh one, is answered at once.
    bool WriterStoppedAfterALook(const std::function<void(std::chrono::milliseconds)>& wait,
                                 std::chrono::milliseconds step);
    // Why it counts as stopped (empty while it does not).
    const std::string& Reason() const { return reason_; }

    // How long the reader watches a file standing still before it believes that file times older than the
    // quiet limit mean a stopped writer: longer than a recorder at work leaves its file and its marker
    // (which it refreshes a little over a second apart) unchanged.
    static constexpr std::chrono::milliseconds kStillBeforeTimesCount{2000};

private:
    // What the reader can see change of the file and its marker.
    struct Look {
        bool fileSeen = false;
        int64_t fileSize = -1;
        std::filesystem::file_time_type fileWritten{};
        bool markerSeen = false;
        std::filesystem::file_time_type markerWritten{};
        bool operator==(const Look&) const = default;
    };
    Look LookNow() const;
    // Whether the file times say the writer stopped: how long ago the marker, or else the file, was written.
    std::chrono::milliseconds AgeByFileTimes(const Look& look) const;
    bool TimesSayStopped(const Look& look) const {
        return look.fileSeen && AgeByFileTimes(look) >= quietLimit_;
    }
    void Stop(std::string reason);

    std::filesystem::path file_;
    std::filesystem::path marker_;
    std::chrono::milliseconds quietLimit_;
    Clock now_;
    bool looked_ = false;
    Look last_;
    // Waited since the file or its marker last changed in the reader's eyes.
    std::chrono::milliseconds unchangedFor_{0};
    bool changeSeen_ = false;
    bool markerEverSeen_ = false;
    bool stopped_ = false;
    std::string reason_;
};

}  // namespace Reelkit
