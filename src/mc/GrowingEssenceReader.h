// The essence reader of a file that is still being written.
#pragma once

#include <cstdint>

#include "mxfl/Reader.h"

namespace Reelkit {

class GrowingMXFFile;

// Follows the file as it grows: before every read it checks the file's size and, when the file grew enough
// (or the last read came up short), finds the partitions written since, reads only their index segments
// and extends the essence chunk index and the read end. A footer ends the growth for good.
class GrowingEssenceReader : public mxfl::EssenceReader {
public:
    GrowingEssenceReader(mxfl::MXFFileReader* file_reader, bool file_is_complete);

    void UpdateFileSize() override;

    int32_t GetTryCount() const { return mTryCnt; }
    int32_t GetMaxTryCount() const { return mMaxTryCnt; }
    int64_t GetMaxPartitionSize() const { return mMaxPartitionSize; }
    int64_t GetLastFileSize() const { return mLastFileSize; }
    bool IsUpdateForced() const { return mForceUpdate; }
    // Updates that ran (whether or not they found a partition), and those that failed and were undone.
    int64_t GetUpdateCount() const { return updates_; }
    int64_t GetFailedUpdateCount() const { return failedUpdates_; }

    // The most edit units per new partition that the throttle waits calls for.
    static constexpr int32_t kMaxTryCountLimit = 100000;

private:
    // The refresh of the partitions, index and chunk index; answers false when it was undone.
    bool Refresh(int64_t file_size);
    void Commit(int64_t file_size, size_t old_count, size_t kept, int64_t old_duration);

    GrowingMXFFile* growingFile_;
    int64_t updates_ = 0;
    int64_t failedUpdates_ = 0;
};

// The file reader that follows growing files: its essence reader is a GrowingEssenceReader, and it counts
// as complete once its duration, index and essence chunks are known for the partitions read so far (a
// growing file can be complete in that sense; IsGrowing tells whether the footer is there).
class GrowingMXFFileReader : public mxfl::MXFFileReader {
public:
    // Opens files through a GrowingMXFFileFactory over disk files; SetFileFactory may replace it by another
    // factory that hands out GrowingMXFFile objects.
    GrowingMXFFileReader();

    bool IsComplete() const override;
    GrowingEssenceReader* GetGrowingEssenceReader();

protected:
    std::unique_ptr<mxfl::EssenceReader> CreateEssenceReader(bool file_is_complete) override;
};

}  // namespace Reelkit
