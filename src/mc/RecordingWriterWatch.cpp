#include "mc/RecordingWriterWatch.h"

#include <fmt/format.h>

#include <system_error>

namespace Reelkit {

RecordingWriterWatch::RecordingWriterWatch(std::filesystem::path file, std::chrono::milliseconds quiet_limit,
                                           Clock now)
    : file_(std::move(file)), quietLimit_(quiet_limit), now_(std::move(now)) {
    marker_ = file_;
    marker_ += ".wrec";
    std::error_code error;
    markerSeen_ = std::filesystem::exists(marker_, error);
}

bool RecordingWriterWatch::WriterStopped() {
    if (stopped_) {
        return true;
    }
    std::error_code error;
    if (std::filesystem::exists(marker_, error)) {
        // A recorder holds its marker while it writes and refreshes it every second: the file's quiet spells
        // do not count then. A recorder that was killed leaves its marker behind, unrefreshed.
        markerSeen_ = true;
        const std::filesystem::file_time_type refreshed = std::filesystem::last_write_time(marker_, error);
        if (error) {
            return false;
        }
        const auto unrefreshed = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - refreshed);
        if (unrefreshed < quietLimit_) {
            return false;
        }
        stopped_ = true;
        reason_ = fmt::format("its recorder's marker {} has not been refreshed for {} ms",
                              marker_.filename().string(), unrefreshed.count());
        return true;
    }
    if (markerSeen_) {
        stopped_ = true;
        reason_ = "its recorder's marker " + marker_.filename().string() + " is gone";
        return true;
    }
    const std::filesystem::file_time_type written = std::filesystem::last_write_time(file_, error);
    if (error) {
        return false;
    }
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - written);
    if (quiet >= quietLimit_) {
        stopped_ = true;
        reason_ = fmt::format("it has not been written to for {} ms", quiet.count());
    }
    return stopped_;
}

}  // namespace Reelkit
