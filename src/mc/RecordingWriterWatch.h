// Whether the writer of a recording without footer is still at work on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace Reelkit {

// A recorder that stops without writing its footer leaves a file that looks as if it were still being
// written. Its writer has stopped once the ".wrec" marker that stood beside the file is gone, or once the
// file and its marker have stood still, as this reader sees them across its own waits, for the wait a reader
// gives a growing file (its recorder was killed, or stopped without a marker).
//
// The file times alone prove nothing: a recording on shared storage is stamped by its writer's machine,
// whose clock may be behind this one. They shorten the watch only once the reader itself has seen the file
// and its marker stand still for a while longer than a recorder at work leaves them.
//
// Shared storage caches what it tells of a file: NFS answers a stat from attributes up to a minute old, but
// checks them with the server on every open. Each look therefore opens the file and the marker and asks the
// open file. A file that changes after the watch took its writer for stopped proves the writer at work again,
// and the watch says so.
//
// Each look asks for the marker before the file. A recorder writes its last bytes and closes the file before
// it removes its marker, so a marker seen gone is followed by a look at the file as its recorder left it.
//
// Storage that keeps failing a look (EIO on a soft NFS mount, EACCES on the marker, EMFILE) proves nothing,
// and while it fails the file's stillness does not count. During play the reader's own wait on a file that
// brings no new data ends that; at open the look ends at the quiet limit, as long as that wait, counted from
// the watch's first look: the recording is then opened as the stopped one its file times say it is.
class RecordingWriterWatch {
public:
    using FileTime = std::filesystem::file_time_type;

    // What one look at a file tells.
    struct Attributes {
        // ENOENT: the file is not there. Any other error: it could not be looked at, which proves nothing.
        std::error_code error;
        int64_t size = -1;
        FileTime written{};
    };

    // How the watch sees time and files; tests step the clock and play storage that answers late.
    struct Senses {
        std::function<FileTime()> now = [] { return FileTime::clock::now(); };
        std::function<Attributes(const std::filesystem::path&)> look = &LookByOpening;
        // Where the watch tells of a file it could not look at and of a writer it finds at work again.
        std::function<void(const std::string&)> log;
    };

    RecordingWriterWatch(std::filesystem::path file, std::chrono::milliseconds quiet_limit);
    RecordingWriterWatch(std::filesystem::path file, std::chrono::milliseconds quiet_limit, Senses senses);

    // The reader waited this long since it last asked: the time across which a standing file counts.
    void Waited(std::chrono::milliseconds waited) {
        unchangedFor_ += waited;
        watchedFor_ += waited;
    }
    // Looks at the file and its marker again; true while the writer is known to have stopped. It turns false
    // again when the file or its marker changes after that.
    bool WriterStopped();
    // Looks until the writer's stop is known or not to be seen yet, waiting through `wait` a `step` at a time
    // while the file times say the writer stopped but the reader has not watched the file long enough to
    // believe them. A file that changes, or a fresh one, is answered at once. Looks that keep failing are
    // given up at the quiet limit after the first look: the file times of the last look that saw the file
    // are then believed, and the reason names the failure.
    bool WriterStoppedAfterALook(const std::function<void(std::chrono::milliseconds)>& wait,
                                 std::chrono::milliseconds step);
    // Why it counts as stopped (empty while it does not).
    const std::string& Reason() const { return reason_; }

    // Opens the file and asks the open file, so that storage that caches attributes checks them first.
    static Attributes LookByOpening(const std::filesystem::path& path);

    // How long the reader watches a file standing still before it believes that file times older than the
    // quiet limit mean a stopped writer: longer than a recorder at work leaves its file and its marker
    // unchanged as the storage shows them. The recorder refreshes its marker a little over a second apart and
    // syncs it; a look by opening sees that at once where the storage checks attributes at open, and storage
    // that answers from its attribute cache instead (NFS without close-to-open keeps a changing file's
    // attributes 3 s) still shows a change within 5 s.
    static constexpr std::chrono::milliseconds kStillBeforeTimesCount{6000};

private:
    // What the reader can see change of the file and its marker.
    struct Look {
        bool fileSeen = false;
        int64_t fileSize = -1;
        FileTime fileWritten{};
        bool markerSeen = false;
        FileTime markerWritten{};
        bool operator==(const Look&) const = default;
    };
    // The look; a file that could not be looked at keeps what was seen of it before, and `sure` turns false.
    Look LookNow(bool& sure);
    // Whether the file times say the writer stopped: how long ago the marker, or else the file, was written.
    std::chrono::milliseconds AgeByFileTimes(const Look& look) const;
    bool TimesSayStopped(const Look& look) const {
        return look.fileSeen && AgeByFileTimes(look) >= quietLimit_;
    }
    // What the file times say of the writer, for a look whose times say it stopped.
    std::string TimesReason(const Look& look) const;
    // How long the reader has watched since the first look, by its clock or by its waits, whichever says
    // more: a clock that does not move does not hold the open.
    std::chrono::milliseconds WatchedFor() const;
    void Stop(std::string reason);
    void Log(const std::string& line) const;

    std::filesystem::path file_;
    std::filesystem::path marker_;
    std::chrono::milliseconds quietLimit_;
    Senses senses_;
    bool looked_ = false;
    Look last_;
    // Waited since the file or its marker last changed in the reader's eyes.
    std::chrono::milliseconds unchangedFor_{0};
    // When the first look was made, and waited since.
    FileTime firstLookAt_{};
    std::chrono::milliseconds watchedFor_{0};
    bool changeSeen_ = false;
    bool markerEverSeen_ = false;
    bool stopped_ = false;
    std::string reason_;
    // The last failed look told in the log, so that a lasting failure is told once.
    std::string lastTrouble_;
    // What the last look that failed could not see, kept after looks succeed again.
    std::string lastFailure_;
};

}  // namespace Reelkit
