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
    markerEverSeen_ = std::filesystem::exists(marker_, error);
}

RecordingWriterWatch::Look RecordingWriterWatch::LookNow() const {
    Look look;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file_, error);
    if (!error) {
        look.fileWritten = std::filesystem::last_write_time(file_, error);
        look.fileSeen = !error;
        look.fileSize = static_cast<int64_t>(size);
    }
    look.markerWritten = std::filesystem::last_write_time(marker_, error);
    look.markerSeen = !error;
    return look;
}

std::chrono::milliseconds RecordingWriterWatch::AgeByFileTimes(const Look& look) const {
    // A recorder refreshes its marker while it writes: the file's own quiet spells do not count then.
    const std::filesystem::file_time_type written = look.markerSeen ? look.markerWritten : look.fileWritten;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_() - written);
}

void RecordingWriterWatch::Stop(std::string reason) {
    stopped_ = true;
    reason_ = std::move(reason);
}

bool RecordingWriterWatch::WriterStopped() {
    if (stopped_) {
        return true;
    }
    const Look look = LookNow();
    if (!looked_) {
        // Waits before the first look saw nothing stand still.
        unchangedFor_ = std::chrono::milliseconds(0);
    } else if (!(look == last_)) {
        changeSeen_ = true;
        unchangedFor_ = std::chrono::milliseconds(0);
    }
    looked_ = true;
    last_ = look;
    markerEverSeen_ = markerEverSeen_ || look.markerSeen;
    const std::string marker = marker_.filename().string();
    if (!look.markerSeen && markerEverSeen_) {
        Stop("its recorder's marker " + marker + " is gone");
    } else if (!look.fileSeen) {
        return false;
    } else if (unchangedFor_ >= quietLimit_) {
        Stop(fmt::format(
            "{} not changed for {} ms while watched",
            look.markerSeen ? "neither it nor its recorder's marker " + marker + " has" : "it has",
            unchangedFor_.count()));
    } else if (unchangedFor_ >= kStillBeforeTimesCount && TimesSayStopped(look)) {
        const std::chrono::milliseconds age = AgeByFileTimes(look);
        Stop(look.markerSeen ? fmt::format("its recorder's marker {} has not been refreshed for {} ms",
                                           marker, age.count())
                             : fmt::format("it has not been written to for {} ms", age.count()));
    }
    return stopped_;
}

bool RecordingWriterWatch::WriterStoppedAfterALook(const std::function<void(std::chrono::milliseconds)>& wait,
                                                   std::chrono::milliseconds step) {
    while (!WriterStopped() && !changeSeen_ && TimesSayStopped(last_) && step.count() > 0) {
        wait(step);
        Waited(step);
    }
    return stopped_;
}

}  // namespace Reelkit
