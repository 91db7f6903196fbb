/*
 * Reads a growing file one edit unit at a time: Poll makes one attempt and sorts a failed one by
 * whether the file can still grow, and ReadNext repeats it with sleeps until the answer is final.
 */
#include "mc/GrowingFileFollower.h"

#include "mxfl/Reader.h"

namespace Reelkit {

GrowingFileFollower::GrowingFileFollower(mxfl::MXFFileReader& reader, GrowthWait wait)
    : reader_(reader), wait_(std::move(wait)), lastGrowth_(wait_.now()) {}

FollowStatus GrowingFileFollower::Poll() {
    message_.clear();
    if (reader_.Read(1) == 1)
        return FollowStatus::Read;
    if (!reader_.IsGrowing()) {
        if (reader_.ReadError()) {
            message_ = "read error: " + reader_.ReadErrorMessage();
            return FollowStatus::Failed;
        }
        message_ = "end of the file";
        return FollowStatus::End;
    }
    const auto now = wait_.now();
    const int64_t size = reader_.GetFile() ? reader_.GetFile()->size() : -1;
    // Any change of size, even a shrink, restarts the wait. With the default budget of 15,000 ms,
    // a file last seen to change at 2,000 ms is given up at the first failed attempt from 17,000
    // ms on.
    if (size != lastSize_) {
        lastSize_ = size;
        lastGrowth_ = now;
        return FollowStatus::NotReady;
    }
    const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastGrowth_);
    if (still >= wait_.budget) {
        message_ = "the file stopped growing: no new data for " + std::to_string(still.count()) +
                   " ms and no footer; reading ends at edit unit " + std::to_string(reader_.GetPosition());
        return FollowStatus::End;
    }
    return FollowStatus::NotReady;
}

FollowStatus GrowingFileFollower::ReadNext() {
    for (;;) {
        const FollowStatus status = Poll();
        if (status != FollowStatus::NotReady)
            return status;
        wait_.sleep(wait_.interval);
    }
}

}  // namespace Reelkit
