/*
 * Keeps an open reader in step with a file that is still being written. UpdateFileSize is the
 * throttle: it compares the file's size with the one last accepted and lets Refresh run only when
 * enough calls, bytes or distance have added up. Refresh has the file look for new partitions and
 * hands the result to Commit, which extends the index, the essence chunks, the read limits and the
 * duration. A standard exception on that path ends in Refresh, which restores the partition list
 * and forces the next attempt. The sizes and counts that a successful update stores decide when
 * the next one runs.
 */
#include "mc/GrowingEssenceReader.h"

#include <algorithm>

#include "mc/GrowingMXFFile.h"
#include "mxfl/Exceptions.h"
#include "mxfl/Log.h"

namespace Reelkit {
namespace {

constexpr const char* kUpdateFileSize = "Reelkit::GrowingEssenceReader::UpdateFileSize";
// Bytes beyond a partition's header metadata, index and largest span after which an update runs anyway.
constexpr int64_t kPartitionSlack = 1048576 + 120;

// Meant for sizes and offsets that are not negative: an overflow in either direction gives
// INT64_MAX. A sum that wrapped to a negative number would make the comparisons in UpdateFileSize
// start an update on every call.
int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

// Inside Commit the exception is the way out of an update: Refresh catches it and restores the
// partitions.
void Check(bool condition, const char* what) {
    if (!condition) {
        MXFL_ERROR("'%s' check failed\n", what);
        throw mxfl::BMXException(std::string("'") + what + "' check failed");
    }
}

}  // namespace

// The cast is done once, here, so the reader's file must already be set. For another kind of file
// it gives null, and UpdateFileSize then leaves the work to the base class.
GrowingEssenceReader::GrowingEssenceReader(mxfl::MXFFileReader* file_reader, bool file_is_complete)
    : EssenceReader(file_reader, file_is_complete),
      growingFile_(dynamic_cast<GrowingMXFFile*>(file_reader->GetFile())) {}

void GrowingEssenceReader::UpdateFileSize() {
    if (mHaveFooter)
        return;
    if (!growingFile_) {
        EssenceReader::UpdateFileSize();
        return;
    }
    const int64_t file_size = growingFile_->size();
    // With a largest span of 4,000,000 bytes the threshold is 3,000,000, so a file last accepted
    // at 10,000,000 bytes is examined again from 13,000,000 on. Before a span has been measured,
    // mSizeThreshold is used.
    const int64_t threshold = mMaxPartitionSize > 0 ? 3 * mMaxPartitionSize / 4 : mSizeThreshold;
    int64_t last_offset = 0;
    int64_t distance = 0;
    const auto& partitions = growingFile_->getPartitions();
    // With fewer than three partitions the distance stays 0, which switches the past_partition
    // test off. Otherwise, with 16,384 header bytes, 1,000 index bytes and a largest span of
    // 4,000,000, it comes to 17,384 + 4,000,000 + 1,048,696 + 32 = 5,066,112.
    if (partitions.size() >= 3) {
        const mxfl::Partition& last = *partitions.back();
        last_offset = static_cast<int64_t>(std::min<uint64_t>(last.thisPartition, INT64_MAX));
        const auto count = [](uint64_t bytes) {
            return static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX));
        };
        distance = SaturatingAdd(count(last.headerByteCount), count(last.indexByteCount));
        distance = SaturatingAdd(distance, SaturatingAdd(mMaxPartitionSize, kPartitionSlack));
        distance = SaturatingAdd(distance, (last.headerByteCount ? 16 : 0) + (last.indexByteCount ? 16 : 0));
    }
    // This comes before the force flag and the counter: even a forced update needs a changed size,
    // and mTryCnt counts only calls that saw one.
    if (file_size == mLastFileSize)
        return;
    if (!mForceUpdate) {
        ++mTryCnt;
        const bool enough_calls = mTryCnt >= mMaxTryCnt;
        const bool grew_enough = file_size >= SaturatingAdd(mLastFileSize, threshold);
        const bool past_partition = distance > 0 && mTryCnt > 5 && file_size - last_offset >= distance;
        if (!enough_calls && !grew_enough && !past_partition)
            return;
    }
    Refresh(file_size);
}

bool GrowingEssenceReader::Refresh(int64_t file_size) {
    ++updates_;
    mxfl::File& file = *growingFile_;
    auto& partitions = file.getPartitions();
    const int64_t old_duration = mIndexTableHelper.GetDuration();
    // The count has to be taken now, because partitions refers to the live list that
    // readPartitions changes.
    const size_t old_count = partitions.size();
    try {
        {
            mxfl::LogSilencer silence;
            // The search size matters only when the file falls back on the backward search; a
            // largest span of 3,000,000 gives 4,000,000.
            growingFile_->readPartitions(mIndexTableHelper.GetConstantEditUnitSize() != 0,
                                         static_cast<uint64_t>(4 * mMaxPartitionSize / 3));
        }
        Check(partitions.size() >= old_count, "mFile->getPartitions().size() >= oldPartitions.size()");
        const size_t kept = growingFile_->keptPartitions();
        // A list that began with one partition goes on to Commit even if nothing was added. So
        // does a list of equal length whose tail changed, for example four partitions of which
        // three were kept.
        if (partitions.size() == old_count && old_count != 1 && kept == old_count) {
            // Nothing new: the newest partition is still being filled.
            mLastFileSize = file_size;
            mTryCnt = 0;
            return true;
        }
        Commit(file_size, old_count, kept, old_duration);
        return true;
    } catch (const std::exception& error) {
        MXFL_ERROR("\nERROR: %s Failed to update partitions - restore...\n", kUpdateFileSize);
        MXFL_ERROR("%s\n", error.what());
        growingFile_->restorePartitions();
        ClearPendingKL();
        // mLastFileSize and mTryCnt keep their values, so the next call still sees a changed size
        // and, being forced, skips the throttle.
        mForceUpdate = true;
        ++failedUpdates_;
        return false;
    }
}

// Needs a list that is not empty and a kept count no larger than the list. The index is updated in
// place, while the chunk index is built on a copy that replaces the member only after the checks
// have passed.
void GrowingEssenceReader::Commit(int64_t file_size, size_t old_count, size_t kept, int64_t old_duration) {
    mxfl::File& file = *growingFile_;
    auto& partitions = file.getPartitions();
    const uint32_t index_sid = mFileReader->GetIndexSID();
    if (index_sid != 0) {
        try {
            // With no partition in common with the old list, or with edit units of constant size,
            // the index is built again from the whole list.
            if (kept == 0 || mIndexTableHelper.GetConstantEditUnitSize() != 0) {
                mIndexTableHelper.Clear();
                mIndexTableHelper.ExtractIndexTable(file, partitions, index_sid);
            } else {
                // Only the partitions written since the last update carry index segments not read yet.
                for (size_t i = kept; i < partitions.size(); ++i) {
                    if (partitions[i]->indexSID == index_sid)
                        mIndexTableHelper.ReadPartitionIndex(file, *partitions[i], index_sid);
                }
            }
        } catch (const std::exception&) {
            MXFL_ERROR(
                "\nERROR: %s Failed to update index table - restore partitions and try "
                "ExtractIndexTable...\n",
                kUpdateFileSize);
            // The old list must be back before the index is extracted from it. The rethrow then
            // takes Refresh through its failure path, where a second restorePartitions changes
            // nothing.
            growingFile_->restorePartitions();
            mIndexTableHelper.Clear();
            mIndexTableHelper.ExtractIndexTable(file, file.getPartitions(), index_sid);
            throw;
        }
    }
    // The essence of the last partition known before ran to the old end of the file; find it again from
    // there.
    mxfl::EssenceChunkHelper chunks = mEssenceChunkHelper;
    mxfl::WrappingType wrapping = mFileReader->GetWrappingType();
    // Steps back one partition, guarding the unsigned subtraction: five old partitions, all kept,
    // give 4, and none kept gives 0.
    const size_t first_changed = std::min(kept, old_count) > 0 ? std::min(kept, old_count) - 1 : 0;
    chunks.UpdateEssenceChunkIndex(file, partitions, first_changed, mFileReader->GetBodySID(),
                                   mIndexTableHelper.GetEditUnitZeroSize(), &wrapping);
    // A recording just started has partitions but neither essence nor index yet; an index without essence
    // is what cannot be.
    Check(chunks.IsComplete() || !mIndexTableHelper.IsComplete(), "essenceChunkHelper.IsComplete()");
    if (mIndexTableHelper.GetDuration() < old_duration && chunks.GetEssenceDataSize() == 0)
        throw mxfl::BMXException("Missing essence data for index table");
    Check(wrapping != mxfl::WrappingType::Unknown, "mFileReader->mWrappingType != MXF_UNKNOWN_WRAPPING_TYPE");
    if (mIndexTableHelper.IsComplete() && wrapping == mxfl::WrappingType::Frame) {
        Check(mIndexTableHelper.GetEditRate() == mFileReader->GetEditRate(),
              "mIndexTableHelper.GetEditRate() == mFileReader->GetEditRate()");
    }
    mIndexTableHelper.SetEssenceDataSize(chunks.GetEssenceDataSize());
    const int64_t duration = mIndexTableHelper.GetDuration();
    mxfl::EditUnitInfo last;
    // The last unit must end inside the essence found so far. With 100 units, unit 99 at offset
    // 9,900,000 and 100,000 bytes long needs 10,000,000 bytes of essence; one byte less fails the
    // update, and it is tried again later.
    if (duration > 0 && mIndexTableHelper.GetEditUnit(duration - 1, &last) && last.size > 0 &&
        last.streamOffset + last.size > chunks.GetEssenceDataSize()) {
        throw mxfl::BMXException("Last edit unit (offset " + std::to_string(last.streamOffset) + ", size " +
                                 std::to_string(last.size) + ") not available in essence container (size " +
                                 std::to_string(chunks.GetEssenceDataSize()) + ")");
    }
    // A dropped corrupt segment can make the index shorter than before; such an update is undone like a
    // failed one rather than ending the read.
    Check(duration >= old_duration && (chunks.GetEssenceDataSize() > 0 || duration == 0),
          "mIndexTableHelper.GetDuration() >= oldDuration && essenceChunkHelper.GetEssenceDataSize() > 0");

    // The checks are over, so the results can replace the reader's state.
    mEssenceChunkHelper = std::move(chunks);
    mFileReader->SetWrappingType(wrapping);
    mHaveFooter = partitions.back()->isFooter();
    mFileIsComplete = mFileIsComplete && mHaveFooter;
    // The first partition has no predecessor to measure from, and the comparison keeps the
    // unsigned difference from wrapping. Offsets 2,000,000 and 5,000,000 give a span of 3,000,000,
    // which makes the next growth threshold 2,250,000. The maximum never shrinks.
    for (size_t i = std::max<size_t>(kept, 1); i < partitions.size(); ++i) {
        const mxfl::Partition& partition = *partitions[i];
        if (partition.thisPartition > partition.previousPartition) {
            mMaxPartitionSize = std::max(
                mMaxPartitionSize, static_cast<int64_t>(std::min<uint64_t>(
                                       partition.thisPartition - partition.previousPartition, INT64_MAX)));
        }
    }
    // Packages found by walking them are indexed now; the index finds those.
    mScannedPackages.erase(mScannedPackages.begin(),
                           mScannedPackages.lower_bound(std::max<int64_t>(0, duration - 1)));
    if (mHaveFooter)
        CountUnindexedPackages();

    // A reader at the edge of the data forces an update at nearly every frame, so even the forced one is
    // a debug line: a warning per frame would flood the log.
    if (mForceUpdate) {
        MXFL_DEBUG("%s:tryCnt:%d, diff:%lld, newDuration:%lld(%lld), maxSize:%lld error\n", "UpdateFileSize",
                   mTryCnt, static_cast<long long>(file_size - mLastFileSize),
                   static_cast<long long>(duration), static_cast<long long>(duration - old_duration),
                   static_cast<long long>(mMaxPartitionSize));
    } else {
        MXFL_DEBUG("%s:tryCnt:%d, diff:%lld, newDuration:%lld(%lld), maxSize:%lld ", "UpdateFileSize",
                   mTryCnt, static_cast<long long>(file_size - mLastFileSize),
                   static_cast<long long>(duration), static_cast<long long>(duration - old_duration),
                   static_cast<long long>(mMaxPartitionSize));
    }
    const bool index_known = mIndexTableHelper.IsComplete() || mScannedDuration >= 0;
    // The read end stays open until the footer is there and the index or a scan gives a duration.
    SetReadLimits(0, index_known && mHaveFooter ? GetIndexedDuration() : INT64_MAX);
    mFileReader->UpdateDuration();
    // Both conditions keep the quotient positive and the divisor above zero. Growth from 100 to
    // 350 units over two new partitions gives 125 calls; the limit is only ever raised, and by
    // this step to no more than kMaxTryCountLimit.
    if (duration > old_duration && partitions.size() > old_count) {
        // Wait about one partition's worth of calls before the next update that growth alone would not start.
        const int64_t per_partition =
            (duration - old_duration) / static_cast<int64_t>(partitions.size() - old_count);
        mMaxTryCnt = std::max<int32_t>(
            mMaxTryCnt, static_cast<int32_t>(std::min<int64_t>(per_partition, kMaxTryCountLimit)));
    }
    // Stored last, since the debug lines above still need the old size and count.
    mLastFileSize = file_size;
    mTryCnt = 0;
}

// The factory matters to the essence reader: without GrowingMXFFile objects its cast gives null
// and growth is not followed by stepping forward.
GrowingMXFFileReader::GrowingMXFFileReader() {
    SetFileFactory(new GrowingMXFFileFactory(), true);
}

// A scan that counted at least one unit stands in for a complete index.
bool GrowingMXFFileReader::IsComplete() const {
    if (!mEssenceReader || mDuration < 0)
        return false;
    const bool index =
        mEssenceReader->GetIndexTableHelper().IsComplete() || mEssenceReader->GetScannedDuration() > 0;
    return index && mEssenceReader->GetEssenceChunkHelper().IsComplete();
}

// Null when there is no essence reader or it is of another class.
GrowingEssenceReader* GrowingMXFFileReader::GetGrowingEssenceReader() {
    return dynamic_cast<GrowingEssenceReader*>(GetEssenceReader());
}

std::unique_ptr<mxfl::EssenceReader> GrowingMXFFileReader::CreateEssenceReader(bool file_is_complete) {
    return std::make_unique<GrowingEssenceReader>(this, file_is_complete);
}

}  // namespace Reelkit
