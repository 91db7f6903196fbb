#include "mc/RecordingWriterWatch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Reelkit {

namespace {

// A file's stamp in the file clock's time.
std::filesystem::file_time_type FileTimeOf(const timespec& stamp) {
    const auto since_epoch = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
    const auto system = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    return std::filesystem::file_time_type::clock::from_sys(system);
}

}  // namespace

RecordingWriterWatch::RecordingWriterWatch(std::filesystem::path file, std::chrono::milliseconds quiet_limit)
    : RecordingWriterWatch(std::move(file), quiet_limit, Senses{}) {}

RecordingWriterWatch::RecordingWriterWatch(std::filesystem::path file, std::chrono::milliseconds quiet_limit,
                                           Senses senses)
    : file_(std::move(file)), quietLimit_(quiet_limit), senses_(std::move(senses)) {
    marker_ = file_;
    marker_ += ".wrec";
    firstLookAt_ = senses_.now();
    markerEverSeen_ = !senses_.look(marker_).error;
}

RecordingWriterWatch::Attributes RecordingWriterWatch::LookByOpening(const std::filesystem::path& path) {
    Attributes attributes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        attributes.error = std::error_code(errno, std::generic_category());
        return attributes;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        attributes.error = std::error_code(errno, std::generic_category());
    } else {
        attributes.size = static_cast<int64_t>(status.st_size);
        attributes.written = FileTimeOf(status.st_mtim);
    }
    ::close(fd);
    return attributes;
}

void RecordingWriterWatch::Log(const std::string& line) const {
    if (senses_.log) {
        senses_.log(line);
    }
}

RecordingWriterWatch::Look RecordingWriterWatch::LookNow(bool& sure) {
    Look look = last_;
    sure = true;
    std::string trouble;
    // Absence is an answer; any other failure leaves the file as it was last seen.
    const auto seen = [&](const std::filesystem::path& path, bool& present, int64_t* size,
                          FileTime& written) {
        const Attributes attributes = senses_.look(path);
        if (attributes.error == std::errc::no_such_file_or_directory) {
            present = false;
            return;
        }
        if (attributes.error) {
            sure = false;
            trouble += fmt::format("{}'{}' cannot be looked at: {}", trouble.empty() ? "" : "; ",
                                   path.string(), attributes.error.message());
            return;
        }
        present = true;
        if (size) {
            *size = attributes.size;
        }
        written = attributes.written;
    };
    // The marker first: once it is seen gone, the file is seen as its recorder closed it.
    seen(marker_, look.markerSeen, nullptr, look.markerWritten);
    seen(file_, look.fileSeen, &look.fileSize, look.fileWritten);
    if (!look.fileSeen) {
        look.fileSize = -1;
        look.fileWritten = {};
    }
    if (!look.markerSeen) {
        look.markerWritten = {};
    }
    if (trouble != lastTrouble_ && !trouble.empty()) {
        Log("Reelkit::RecordingWriterWatch: " + trouble + "; this look proves nothing of its writer");
    }
    if (!trouble.empty()) {
        lastFailure_ = trouble;
    }
    lastTrouble_ = trouble;
    return look;
}

std::chrono::milliseconds RecordingWriterWatch::AgeByFileTimes(const Look& look) const {
    // A recorder refreshes its marker while it writes: the file's own quiet spells do not count then.
    const FileTime written = look.markerSeen ? look.markerWritten : look.fileWritten;
    return std::chrono::duration_cast<std::chrono::milliseconds>(senses_.now() - written);
}

std::string RecordingWriterWatch::TimesReason(const Look& look) const {
    const std::chrono::milliseconds age = AgeByFileTimes(look);
    return look.markerSeen ? fmt::format("its recorder's marker {} has not been refreshed for {} ms",
                                         marker_.filename().string(), age.count())
                           : fmt::format("it has not been written to for {} ms", age.count());
}

std::chrono::milliseconds RecordingWriterWatch::WatchedFor() const {
    const auto byClock = std::chrono::duration_cast<std::chrono::milliseconds>(senses_.now() - firstLookAt_);
    return std::max(byClock, watchedFor_);
}

void RecordingWriterWatch::Stop(std::string reason) {
    stopped_ = true;
    reason_ = std::move(reason);
}

bool RecordingWriterWatch::WriterStopped() {
    bool sure = true;
    const Look look = LookNow(sure);
    const bool changed = looked_ && !(look == last_);
    // Waits before the first look saw nothing stand still, and a look that failed saw nothing either.
    if (!looked_ || changed || !sure) {
        unchangedFor_ = std::chrono::milliseconds(0);
    }
    changeSeen_ = changeSeen_ || changed;
    looked_ = true;
    last_ = look;
    if (stopped_ && changed) {
        // Whatever made the writer look stopped, a file that changes has a writer; its marker counts again
        // only once it is seen again.
        Log(fmt::format(
            "Reelkit::RecordingWriterWatch: '{}' changed after its writer was taken for stopped ({}); "
            "it is followed on",
            file_.string(), reason_));
        stopped_ = false;
        reason_.clear();
        markerEverSeen_ = look.markerSeen;
        return false;
    }
    if (stopped_) {
        return true;
    }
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
        Stop(TimesReason(look));
    }
    return stopped_;
}

bool RecordingWriterWatch::WriterStoppedAfterALook(const std::function<void(std::chrono::milliseconds)>& wait,
                                                   std::chrono::milliseconds step) {
    while (!WriterStopped() && !changeSeen_ && TimesSayStopped(last_) && step.count() > 0) {
        const std::chrono::milliseconds watched = WatchedFor();
        if (watched >= quietLimit_) {
            // Looks that keep failing never let the file's stillness count. During play the reader takes a
            // file that brings no new data for this long for stopped; an open that waited on would hold its
            // caller for as long as the storage fails.
            Stop(lastFailure_.empty()
                     ? fmt::format("{}, and it did not change in {} ms of watching", TimesReason(last_),
                                   watched.count())
                     : fmt::format("{}, and looks that failed kept that from being confirmed for {} ms ({})",
                                   TimesReason(last_), watched.count(), lastFailure_));
            break;
        }
        wait(step);
        Waited(step);
    }
    return stopped_;
}

}  // namespace Reelkit
